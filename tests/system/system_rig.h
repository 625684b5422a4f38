// The whole firmware (the build's own tables) on the simulated device with the default world,
// and the main processor's end of the link with a client on every channel. The system test and
// the system benchmark drive the device through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "kernel/sim.h"
#include "matter_sim/controller.h"
#include "ostrel/link/ble_client.h"
#include "ostrel/link/chip_transport.h"
#include "ostrel/link/input_client.h"
#include "ostrel/link/keys_client.h"
#include "ostrel/link/lights_client.h"
#include "ostrel/link/matter_client.h"
#include "ostrel/link/sl_info_client.h"
#include "ostrel/link/tls_client.h"
#include "ostrel/link/wifi_client.h"
#include "shell_session.h"
#include "test_support/temp_dir.h"

namespace system_test {

inline constexpr sim::Nanoseconds kMs = sim::kNsPerMs;
inline constexpr sim::Nanoseconds kSecond = sim::kNsPerSecond;
inline constexpr sim::Nanoseconds kHour = 3600 * kSecond;

using test_support::TempDir;

class SystemRig {
  public:
    // The device keeps its state in `state_dir`; the world is the default one.
    explicit SystemRig(const std::string& state_dir);

    // Starts the link and boots; true once the firmware announced its channels and started.
    bool boot();

    // Runs until `done` or `timeout` from now; false when it timed out or the firmware halted.
    // `done` may consume what it looks at: it is not asked again once it said yes.
    template <typename Done>
    bool run_until(Done done, sim::Nanoseconds timeout) {
        return simulation.run_until(done, simulation.now() + timeout) ==
               sim::StopReason::kCondition;
    }
    void run_for(sim::Nanoseconds duration) { simulation.run_for(duration); }
    bool halted() const { return simulation.halted(); }
    const std::string& log() const { return device.log(); }
    size_t log_count(const std::string& text, size_t from = 0) const;

    // Types `command` in the shell session (spawned on first use) and returns what the firmware
    // printed until the prompt came back; empty on a time-out.
    std::string shell(const std::string& command);

    // The next WifiControl message of `type` within `timeout`.
    std::optional<ostrel::wifi::Response> wifi_response(ostrel::wifi::RequestType type,
                                                        sim::Nanoseconds timeout);
    std::vector<ostrel::input::Event> input_events;
    std::vector<std::vector<uint8_t>> wifi_frames;

    // Waits for the Matter thread to run `operation`; its answer, or a failure on a time-out.
    matter_sim::Reply matter_controller(matter_sim::Controller::Operation operation);

    sim::Simulation simulation;
    // The commissioner hooks the Matter server's start-up, so it exists before the boot.
    matter_sim::Controller commissioner;
    device::Device device;
    ostrel::link::ChipLink host;
    ostrel::shell::ShellSession session{host.link};
    ostrel::wifi::WifiClient wifi{host.link};
    ostrel::wifi::WifiDataClient wifi_data{host.link};
    ostrel::lights::LightsClient lights{host.link};
    ostrel::input::InputClient input{
        host.link, [this](const ostrel::input::Event& e) { input_events.push_back(e); }};
    ostrel::keys::BackupClient backup{host.link};
    ostrel::tls::TlsClient tls{host.link};
    ostrel::ble::BleClient ble{host.link};
    ostrel::matter::MatterClient matter{host.link};
    ostrel::sl_info::SlInfoClient sl_info{host.link};

  private:
    bool channels_ready() const;

    std::string shell_output_;
    bool shell_spawned_ = false;
};

}  // namespace system_test
