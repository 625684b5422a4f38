// A simulated device running only the core runtime, the HAL and the Intercom service, with the
// main processor's end of the link (the host library) on its USART0. Tests drive both ends from
// the simulation's controller and, through `boot`'s body, from a firmware thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "intercom/intercom.h"
#include "kernel/sim.h"
#include "ostrel/link/chip_transport.h"

namespace link_test {

using ostrel::link::Direction;
using ostrel::link::FrameBytes;

struct SeenFrame {
    Direction direction;
    FrameBytes bytes;
    sim::Nanoseconds at;
    uint8_t channel() const { return bytes[0]; }
    size_t size() const { return bytes[1] | (bytes[2] << 8); }
};

class IntercomRig {
  public:
    explicit IntercomRig(ostrel::link::LinkOptions options = {},
                         sim::Options simulation_options = {});
    ~IntercomRig();

    // Boots the device; `body`, when given, runs in a firmware thread "Test" once the service has
    // been started.
    void boot(std::function<void()> body = {});
    // Runs until `condition` holds or `duration` of virtual time has passed; true when it held.
    bool run_until(const std::function<bool()>& condition, sim::Nanoseconds duration);
    void run_for(sim::Nanoseconds duration);
    bool body_done() const { return body_done_; }
    bool log_contains(const std::string& text) const { return log.find(text) != std::string::npos; }
    // The virtual time at which a log line containing `text` was written.
    std::optional<sim::Nanoseconds> log_time(const std::string& text) const;
    std::vector<SeenFrame> frames_from_firmware(uint8_t channel) const;

    IntercomStatus firmware_status() const {
        return statuses.empty() ? IntercomStatusUnknown : statuses.back().second;
    }

    sim::Simulation simulation;
    chip::Chip chip{simulation};
    ostrel::link::ChipLink host;
    std::string log;
    std::vector<SeenFrame> frames;
    // Every status the link went through, as its subscribers saw it.
    std::vector<std::pair<sim::Nanoseconds, IntercomStatus>> statuses;

  private:
    struct LogLine {
        sim::Nanoseconds at;
        size_t offset;
    };
    static void capture_log(const uint8_t* data, size_t size, void* context);
    static int32_t init_thread(void* context);
    static int32_t test_thread(void* context);
    static void record_status(const void* item, void* context);

    std::function<void()> body_;
    bool body_done_ = false;
    std::vector<LogLine> log_lines_;
};

// The link object, from a firmware thread.
Intercom* open_intercom();

}  // namespace link_test
