// One booted firmware per fuzzing process: the simulated device with the firmware of
// fuzz_applications.list, the main processor's end of the link on its USART0, every channel
// announced from both sides. Inputs go in as frames through the link and the firmware runs in
// virtual time until it has taken them; the device is never reset between inputs.
//
// Anything the firmware must never do ends the process through abort(), so that libFuzzer (or
// the corpus replay) reports the input: a halt (failed check, crash report), a fatal link state,
// a corrupt frame from the firmware, or a link that stopped reading for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "device/device.h"
#include "kernel/sim.h"
#include "ostrel/link/chip_transport.h"

namespace fuzz {

class BootedFirmware {
  public:
    // The process's firmware, booted on first use.
    static BootedFirmware& get();

    // One message on a service channel (split into frames of at most 1019 bytes as the link does;
    // an empty message is one empty frame), then runs until the firmware has taken it.
    void send(uint8_t channel, std::span<const uint8_t> message);
    // One valid frame on any channel number, meta and unknown ones included.
    void send_frame(uint8_t channel, std::span<const uint8_t> payload);
    // Runs until every byte sent has been read by the firmware, then `extra` of virtual time.
    void settle(sim::Nanoseconds extra);
    // Lets the last input's effects play out (the firmware's timeouts included) and checks the
    // firmware's health once more.
    void finish();

    sim::Simulation& simulation() { return simulation_; }
    device::Device& device() { return device_; }
    ostrel::link::Link& link() { return host_.link; }
    // The last part of the firmware's log (for messages).
    std::string log_tail() const;

  private:
    BootedFirmware();
    void boot();
    void check_health(const char* after);
    [[noreturn]] void fail(const std::string& reason);
    void on_log(const char* data, size_t size);
    static ssize_t log_write(void* cookie, const char* data, size_t size);

    std::string log_;  // the tail of the log; trimmed as it grows
    FILE* log_stream_;
    sim::Simulation simulation_;
    device::Device device_;
    ostrel::link::ChipLink host_;
    uint64_t heartbeats_ = 0;
    sim::Nanoseconds last_heartbeat_at_ = 0;
    bool link_failed_ = false;
};

}  // namespace fuzz
