// A simulated device running the core runtime, the HAL, the Intercom service, the command line
// over the link and the system commands, with the main processor's end of the link on USART0 and
// a command-line session on its Cli channel. Tests type as a person would and read the screen.
#pragma once

#include <functional>
#include <string>

#include "chip/chip.h"
#include "cli/registry.h"
#include "kernel/sim.h"
#include "ostrel/link/chip_transport.h"
#include "shell_session.h"

namespace cli_test {

inline constexpr sim::Nanoseconds kMs = sim::kNsPerMs;

class CliRig {
  public:
    CliRig();
    ~CliRig();

    // Boots the device and runs until the firmware announced its Cli channel.
    void boot();
    // Asks for a session and returns its welcome text, up to the first prompt.
    std::string spawn();
    // Types `keys` and returns what the firmware printed until it was quiet for `quiet`.
    std::string press(const std::string& keys, sim::Nanoseconds quiet = 50 * kMs);
    // What the firmware printed until it was quiet for `quiet`.
    std::string drain(sim::Nanoseconds quiet = 50 * kMs);
    bool run_until(const std::function<bool()>& condition, sim::Nanoseconds duration);
    void run_for(sim::Nanoseconds duration) { simulation.run_for(duration); }
    bool log_contains(const std::string& text) const { return log.find(text) != std::string::npos; }

    // Called at start-up with the system registry, before any session can start: commands that
    // only the tests need.
    std::function<void(CliRegistry*)> add_commands;

    sim::Simulation simulation;
    chip::Chip chip{simulation};
    ostrel::link::ChipLink host;
    ostrel::shell::ShellSession session{host.link};
    std::string log;
    // Every Cli message the firmware sent, as it was on the wire.
    std::vector<std::vector<uint8_t>> messages_from_firmware;

  private:
    static void capture_log(const uint8_t* data, size_t size, void* context);
    static int32_t init_thread(void* context);
    static int32_t hook_thread(void* context);
};

}  // namespace cli_test
