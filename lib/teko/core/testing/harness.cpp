#include "teko/testing/harness.h"

#include <atomic>
#include <cstdint>

#include "chip/chip.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/memmgr.h"
#include "teko/core/thread.h"
#include "teko/teko.h"
#include "teko_hal/memory.h"
#include "teko_hal/platform.h"

namespace teko::testing {
namespace {

struct RunState {
    const std::function<void()>* body;
    std::string* log;
    std::atomic<bool> done{false};
};

void capture_log(const uint8_t* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

int32_t reaper_thread(void* /*context*/) {
    teko_background();
}

int32_t test_thread(void* context) {
    auto* state = static_cast<RunState*>(context);
    (*state->body)();
    state->done = true;
    return 0;
}

// The reset context of the simulated device: what `main` does, with a test thread in place of
// the firmware's start-up.
void boot(RunState* state) {
    teko_init();
    teko_log_set_level(TekoLogLevelDebug);
    teko_log_add_handler({capture_log, state->log});
    teko_hal_init_early();
    teko_thread_start(teko_thread_alloc_ex("Init", 1024, reaper_thread, nullptr));
    teko_thread_start(teko_thread_alloc_ex("Test", 4096, test_thread, state));
    teko_run();
    teko_crash("Kernel is Dead");
}

}  // namespace

FirmwareRun run_in_thread(const std::function<void()>& body, sim::Nanoseconds deadline) {
    FirmwareRun run{};
    RunState state{&body, &run.log};
    // Every run starts on a fresh device: nothing of an earlier run's heap or settings survives.
    memmgr_heap_reset();
    teko_hal_memory_set_heap_track_mode(TekoHalMemoryHeapTrackModeNone);
    sim::Simulation simulation;
    chip::Chip chip(simulation);
    simulation.boot([&state] { boot(&state); });
    run.reason = simulation.run_until([&state] { return state.done.load(); }, deadline);
    if (simulation.halted()) {
        run.halt_message = simulation.halt_message();
    }
    return run;
}

}  // namespace teko::testing
