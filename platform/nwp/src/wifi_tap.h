// The radio bridged to a Linux TAP interface, so that a real network stack sits on the access
// point's side: what the station sends appears on the interface, and what the host sends on the
// interface goes on the air for the station.
//
// Creating a TAP interface needs CAP_NET_ADMIN; tap_unavailable_reason() says why it cannot be
// done here.
#pragma once

#include <atomic>
#include <span>
#include <string>
#include <thread>

#include "kernel/sim.h"
#include "wifi_radio.h"

namespace nwp {

// Opens (creating it when needed) the TAP interface `name` and sets it up; returns the
// descriptor, or -1 with `error` set.
int tap_open(const std::string& name, std::string* error);
// Empty when this process can create TAP interfaces; otherwise why not.
std::string tap_unavailable_reason();

class TapRadioPeer final : public RadioPeer {
  public:
    // Attaches to `radio`; build before the simulation runs and destroy after its last run.
    TapRadioPeer(sim::Simulation& simulation, WifiRadio& radio, std::string name);
    ~TapRadioPeer() override;
    TapRadioPeer(const TapRadioPeer&) = delete;
    TapRadioPeer& operator=(const TapRadioPeer&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }
    uint64_t frames_dropped() const { return dropped_; }

    void on_radio_frame(std::span<const uint8_t> frame) override;

  private:
    void io_loop();

    sim::Simulation& simulation_;
    WifiRadio& radio_;
    std::string name_;
    std::string error_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<uint64_t> dropped_{0};
    std::thread io_thread_;
};

}  // namespace nwp
