// Booting the simulated device with the main processor's end of the link, and waiting for what a
// rig needs before its tests may start: rigs differ in the channels and log lines they wait for.
#pragma once

#include <functional>
#include <string>

#include "device/device.h"
#include "kernel/sim.h"
#include "ostrel/link/link.h"

namespace test_support {

using Ready = std::function<bool()>;

// What the object store logs once it is open (other modules log "Init OK" too).
inline constexpr const char* kObjectStoreOpenLine = "[I][Nvm] \x1b[0mInit OK";

// Runs until `ready` holds, the firmware halts, or `timeout` of virtual time has passed; true when
// `ready` held and the firmware still runs. `ready` is asked once more at the end: its answer
// then is the one that counts.
bool run_until_ready(sim::Simulation& simulation, const Ready& ready, sim::Nanoseconds timeout);

// Starts `link` (the caller has opened its channels), boots `device` and waits as above.
bool boot_and_wait(sim::Simulation& simulation, device::Device& device, ostrel::link::Link& link,
                   const Ready& ready, sim::Nanoseconds timeout);

// Why a wait failed, for an assertion message: the halt message, if any, and the log.
std::string stop_report(const sim::Simulation& simulation, const device::Device& device);

}  // namespace test_support
