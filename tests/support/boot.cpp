/*
 * Boots the simulated device and waits in virtual time: boot_and_wait starts the link before
 * booting, then run_until_ready waits and counts a success only if the firmware still runs and
 * `ready` holds at the end.
 */
#include "test_support/boot.h"

namespace test_support {

bool run_until_ready(sim::Simulation& simulation, const Ready& ready, sim::Nanoseconds timeout) {
    simulation.run_until(ready, simulation.now() + timeout);
    // A `ready` that turned true just as the firmware halted still counts as a failure.
    return !simulation.halted() && ready();
}

bool boot_and_wait(sim::Simulation& simulation, device::Device& device, ostrel::link::Link& link,
                   const Ready& ready, sim::Nanoseconds timeout) {
    link.start();
    device.boot();
    return run_until_ready(simulation, ready, timeout);
}

std::string stop_report(const sim::Simulation& simulation, const device::Device& device) {
    std::string report;
    if (simulation.halted()) {
        report = "halted: " + simulation.halt_message() + "\n";
    }
    return report + device.log();
}

}  // namespace test_support
