// The firmware of system_applications.list on the simulated device, with the main processor's end
// of the link (the Matter channel and a command-line session) and a simulated commissioner that
// acts through the `mctl` command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "kernel/sim.h"
#include "ostrel/link/chip_transport.h"
#include "ostrel/link/matter_client.h"
#include "shell_session.h"
#include "test_support/temp_dir.h"

namespace matter_test {

inline constexpr sim::Nanoseconds kMs = sim::kNsPerMs;

using test_support::TempDir;

class MatterRig {
  public:
    // The NWP's stores live in `state_dir` (empty: nothing persists); the default world
    // provisions the Matter factory data.
    explicit MatterRig(const std::string& state_dir = "");

    // Boots and runs until the firmware announced its Matter and Cli channels.
    void boot();
    // Boots and sends the Initialization frame; runs until BackendReady came.
    void boot_and_initialize();
    // Sends a frame and runs for `wait`.
    void send(const ostrel::matter::Frame& frame, sim::Nanoseconds wait = 200 * kMs);
    void send_raw(const std::vector<uint8_t>& bytes, sim::Nanoseconds wait = 200 * kMs);
    // Runs until an event of `type` arrived (or `wait` passed); every event taken so far is kept
    // in `events`.
    std::optional<ostrel::matter::Event> wait_for(ostrel::matter::FrameType type,
                                                  sim::Nanoseconds wait = 2000 * kMs);
    // Events that arrived and were not taken yet.
    std::vector<ostrel::matter::Event> drain();
    // The commissioner: "mctl <words>", returns the reply line.
    std::string commissioner(const std::string& words);
    void run_for(sim::Nanoseconds duration);
    std::string log() const { return device.log(); }

    sim::Simulation simulation;
    device::Device device;
    ostrel::link::ChipLink host;
    ostrel::shell::ShellSession session{host.link};
    ostrel::matter::MatterClient matter{host.link};

  private:
    std::string output_;
    bool spawned_ = false;
};

}  // namespace matter_test
