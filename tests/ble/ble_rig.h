// The firmware of system_applications.list on the simulated device, with the main processor's end
// of the Ble channel and the centrals on the air.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble_central.h"
#include "ble_controller.h"
#include "device/device.h"
#include "kernel/sim.h"
#include "ostrel/link/ble_client.h"
#include "ostrel/link/chip_transport.h"
#include "test_support/temp_dir.h"

namespace ble_test {

inline constexpr sim::Nanoseconds kMs = sim::kNsPerMs;

namespace ble = ostrel::ble;

using test_support::TempDir;

// Values for every characteristic of the six services, as a main processor would start them.
std::map<uint16_t, std::map<uint16_t, std::vector<uint8_t>>> initial_values();
std::vector<uint8_t> bytes(const std::string& text);

class BleRig {
  public:
    // The NWP's stores live in `state_dir` (empty: nothing persists).
    explicit BleRig(const std::string& state_dir = "");
    ~BleRig();

    // Boots and runs until the Ble channel is open on both sides and the object store is up.
    void boot();
    // Runs until `condition` or `wait` has passed; the condition's last value.
    bool run_until(const std::function<bool()>& condition, sim::Nanoseconds wait = 5000 * kMs);
    void run_for(sim::Nanoseconds duration);

    // Sends a system command and returns the first system frame that comes back within `wait`.
    std::optional<ble::Frame> command(ble::SystemCommand command,
                                      sim::Nanoseconds wait = 3000 * kMs);
    // The next system frame within `wait` (a response or a status report).
    std::optional<ble::Frame> next_system_frame(sim::Nanoseconds wait = 3000 * kMs);
    // Init, then every service initialised with initial_values(), all answered.
    void init_all();
    // Enable answered; the status byte it carried.
    uint8_t enable();
    // The central connects and pairs (or encrypts with its bond); the main processor is told.
    void connect_and_secure(nwp::BleCentral& central, bool with_bond = false);
    // Runs `request` on a firmware thread and waits for it to return.
    void on_firmware(std::function<void()> request, sim::Nanoseconds wait = 10'000 * kMs);

    nwp::BleCentral& central(size_t index = 0) { return controller().central(index); }
    nwp::BleController& controller();
    // A characteristic named by UUID or well-known name, as the central discovered it.
    std::optional<nwp::BleDiscoveredCharacteristic> characteristic(const std::string& name);
    uint16_t value_handle(const std::string& name);
    uint16_t cccd_handle(const std::string& name);
    bool log_has(const std::string& text, size_t from = 0) const;
    std::string log() const { return device.log(); }
    bool halted() const { return simulation.halted(); }

    sim::Simulation simulation;
    device::Device device;
    ostrel::link::ChipLink host;
    ble::BleClient client{host.link};

  private:
    std::unique_ptr<nwp::BleController> own_controller_;
};

}  // namespace ble_test
