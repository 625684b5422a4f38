// Runs firmware code in a fresh simulation, for unit tests of firmware modules.
#pragma once

#include <functional>
#include <string>

#include "kernel/sim.h"

namespace teko::testing {

struct FirmwareRun {
    sim::StopReason reason;
    std::string halt_message;  // the crash message when the firmware halted
    std::string log;           // every byte the log handlers received
};

// Boots a fresh simulation: teko_init(), log level Debug, a log handler capturing into `log`,
// then a TekoThread "Test" (stack 4096, normal priority) that runs `body`; returns when `body`
// returns, the firmware halts, or `deadline` of virtual time has passed.
//
// The simulated device is what the firmware finds before its own start-up: the chip model, a
// fresh heap, and the early hardware start-up that `main` runs (teko_hal_init_early, so the
// cycle counter runs); the rest of the HAL's start-up (teko_hal_init) is left to the tests that
// want it. Like the firmware's own initial thread, a thread "Init" reaps finished threads, so
// that `teko_thread_join` and state callbacks work as on the device.
FirmwareRun run_in_thread(const std::function<void()>& body,
                          sim::Nanoseconds deadline = 3600 * sim::kNsPerSecond);

}  // namespace teko::testing
