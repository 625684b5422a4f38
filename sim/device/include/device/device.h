// The simulated device: the chip model and its board, the firmware booted on it, and the log
// output the ULP UART carries. Tests, benchmarks and ostrel-sim build the same device.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "chip/chip.h"
#include "kernel/sim.h"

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

    // Boots the firmware's main on the next run of the simulation.
    void boot();

    sim::Simulation& simulation() { return simulation_; }
    chip::Chip& chip() { return *chip_; }
    chip::Board& board() { return chip_->board(); }
    // Everything the log port has carried so far (when keep_log is set).
    const std::string& log() const { return log_; }
    // Runs until `text` has appeared in the log after `from` (or the deadline); true when it did.
    bool run_until_log(const std::string& text, sim::Nanoseconds deadline, size_t from = 0);

private:
    class LogSink;

    sim::Simulation& simulation_;
    DeviceOptions options_;
    std::unique_ptr<chip::Chip> chip_;
    std::unique_ptr<LogSink> log_sink_;
    std::string log_;
};

}  // namespace device
