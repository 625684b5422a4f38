// The whole firmware of the device's tables on the simulated device, its stores in a state
// directory of its own, and the main processor's end of the link on USART0, every channel the
// firmware serves announced. For tests that attack the firmware from outside.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device/device.h"
#include "kernel/sim.h"
#include "ostrel/link/chip_transport.h"
#include "test_support/temp_dir.h"

namespace robustness {

inline constexpr sim::Nanoseconds kMs = sim::kNsPerMs;
inline constexpr sim::Nanoseconds kSecond = sim::kNsPerSecond;
// The channels the firmware serves. A new service adds its channel here.
inline constexpr uint8_t kServedChannels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
inline constexpr uint8_t kMatterChannel = 8;

using test_support::TempDir;

// Every file of a directory and its bytes: the persisted state of a device.
std::map<std::string, std::string> directory_contents(const std::string& path);

struct FirmwareFrame {
    sim::Nanoseconds at;
    uint8_t channel;
    std::vector<uint8_t> payload;
};

class Rig {
  public:
    // `world`: a world file (empty: the default world).
    explicit Rig(const std::string& state_dir, const std::string& world = "");

    // Boots and runs until every served channel is announced and the object store is open. The
    // Matter device gets its start-up data as soon as it announces its channel, as the main
    // processor does.
    // False (with the log in `error()`) when it did not come up.
    bool boot();
    // Replaces the main processor's end of the link by a fresh one that has not started.
    void restart_host();
    ostrel::link::Link& link() { return host_->link; }

    // The frames the firmware sent, in order.
    const std::vector<FirmwareFrame>& frames() const { return frames_; }
    // Whether a frame of `channel` arrived at or after `since`.
    bool firmware_sent_since(sim::Nanoseconds since) const;

    // Every message the firmware sends on a service channel goes here (when set) instead of
    // the link's queues.
    std::function<void(uint8_t channel, std::span<const uint8_t> payload)> on_message;
    // Keep every frame the firmware sent in frames() (for short tests).
    bool record_frames = true;
    // After the boot only warnings and errors reach the log port: every log byte costs the
    // busy-waiting log UART 43 us of simulated time, which long runs cannot afford.
    bool quiet_log = false;

    sim::Simulation simulation;
    device::Device device;

  private:
    void attach_host();
    std::unique_ptr<ostrel::link::ChipLink> host_;
    std::vector<FirmwareFrame> frames_;
};

}  // namespace robustness
