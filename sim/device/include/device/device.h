// The simulated device: the chip model and its board, the firmware booted on it, and the log
// output the ULP UART carries. Tests, benchmarks and ostrel-sim build the same device.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "chip/chip.h"
#include "kernel/sim.h"

namespace nwp {
class World;
class WifiRadio;
class BleController;
class BleCentral;
}  // namespace nwp

namespace device {

struct DeviceOptions {
    std::string state_dir;  // persisted state; empty: nothing persists
    std::string world;      // world file; empty: the default world
    FILE* log_output = nullptr;  // where the log port's bytes go as they arrive (may be null)
    bool keep_log = true;   // keep a copy of the log text for inspection
};

class Device {
public:
    Device(sim::Simulation& simulation, DeviceOptions options);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // False when the world could not be loaded; error() says why. Such a device must not boot.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Boots the firmware's main on the next run of the simulation.
    void boot();

    sim::Simulation& simulation() { return simulation_; }
    chip::Chip& chip() { return *chip_; }
    chip::Board& board() { return chip_->board(); }
    const nwp::World& world() const { return *world_; }
    nwp::WifiRadio& wifi_radio() { return *wifi_radio_; }
    // The NWP's Bluetooth LE controller and the centrals of the world's "ble" section.
    nwp::BleController& ble_controller() { return *ble_controller_; }
    // The first central (index 0) or another one; see nwp/src/ble_central.h.
    nwp::BleCentral& ble_central(size_t index = 0);
    nwp::BleCentral* ble_central(const std::string& name);
    // Everything the log port has carried so far (when keep_log is set).
    const std::string& log() const { return log_; }
    // Runs until `text` has appeared in the log after `from` (or the deadline); true when it did.
    bool run_until_log(const std::string& text, sim::Nanoseconds deadline, size_t from = 0);

private:
    class LogSink;
    void load_world();

    sim::Simulation& simulation_;
    DeviceOptions options_;
    std::unique_ptr<chip::Chip> chip_;
    std::unique_ptr<LogSink> log_sink_;
    std::unique_ptr<nwp::World> world_;
    std::unique_ptr<nwp::WifiRadio> wifi_radio_;
    std::unique_ptr<nwp::BleController> ble_controller_;
    std::string error_;
    std::string log_;
};

}  // namespace device
