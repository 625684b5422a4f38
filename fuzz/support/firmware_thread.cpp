/*
 * Keeps one simulated chip running a kernel whose "Fuzz" thread serves work handed over from the
 * host side. The constructor boots the kernel inside the simulation and waits through run(nullptr)
 * until that thread has run `setup`. Each later run() stores a pointer to the caller's work,
 * raises `busy`, and drives virtual time until the thread clears it. The thread and the host side
 * share only State; the log handler fills State::log for the message printed before an abort.
 */
#include "firmware_thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "chip/chip.h"
#include "kernel/sim.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/memmgr.h"
#include "teko/core/thread.h"
#include "teko/teko.h"
#include "teko_hal/platform.h"

namespace fuzz {

// Shared by the host side and the firmware thread: `busy` is the handshake, and `work` points at
// the caller's function, which stays alive because run() does not return until `busy` is cleared.
struct FirmwareThread::State {
    sim::Simulation simulation;
    chip::Chip chip{simulation};
    std::function<void()> setup;
    const std::function<void()>* work = nullptr;
    std::atomic<bool> busy{false};
    std::string log;
};

namespace {

constexpr size_t kLogKept = 32 * 1024;

// Trims only past 2 * kLogKept, down to the last kLogKept bytes: with 32 KiB kept, a 65 KiB log is
// cut to 32 KiB, so erasing is rare rather than on every append.
void capture_log(const uint8_t* data, size_t size, void* context) {
    auto* log = static_cast<std::string*>(context);
    log->append(reinterpret_cast<const char*>(data), size);
    if (log->size() > 2 * kLogKept) {
        log->erase(0, log->size() - kLogKept);
    }
}

int32_t reaper_thread(void* /*context*/) {
    teko_background();
}

// Polls for work in virtual time: a millisecond of virtual time costs nothing real.
int32_t worker_thread(void* context) {
    auto* state = static_cast<FirmwareThread::State*>(context);
    state->setup();
    // Clearing `busy` here is what lets the constructor's run(nullptr) return.
    state->busy = false;
    for (;;) {
        while (!state->busy) {
            teko_delay_ms(1);
        }
        (*state->work)();
        state->busy = false;
    }
}

void boot(FirmwareThread::State* state) {
    teko_init();
    teko_log_set_level(TekoLogLevelDebug);
    teko_log_add_handler({capture_log, &state->log});
    teko_hal_init_early();
    teko_thread_start(teko_thread_alloc_ex("Init", 1024, reaper_thread, nullptr));
    teko_thread_start(teko_thread_alloc_ex("Fuzz", 8192, worker_thread, state));
    teko_run();
    teko_crash("Kernel is Dead");
}

}  // namespace

FirmwareThread& FirmwareThread::get(const std::function<void()>& setup) {
    // Never destroyed: libFuzzer leaves through exit() while the simulation's threads exist.
    static FirmwareThread* thread = new FirmwareThread(setup);
    return *thread;
}

FirmwareThread::FirmwareThread(const std::function<void()>& setup) : state_(new State) {
    memmgr_heap_reset();
    state_->setup = setup;
    // Raised before boot so that run(nullptr) keeps the simulation going until setup has finished;
    // with it false, run_until would stop at once.
    state_->busy = true;
    state_->simulation.boot([this] { boot(state_); });
    run(nullptr);
}

void FirmwareThread::run(const std::function<void()>& work) {
    if (work) {
        state_->work = &work;
        state_->busy = true;
    }
    state_->simulation.run_until([this] { return !state_->busy.load(); });
    // `busy` still set means the simulation stopped before the work ended, so it is reported like
    // a halt.
    if (state_->simulation.halted() || state_->busy) {
        std::fprintf(stderr, "==== firmware log (tail) ====\n%s\n==== fuzz: halted: %s ====\n",
                     log_tail().c_str(), state_->simulation.halt_message().c_str());
        std::fflush(stderr);
        std::abort();
    }
}

std::string FirmwareThread::log_tail() const {
    const std::string& log = state_->log;
    return log.size() > 8192 ? log.substr(log.size() - 8192) : log;
}

}  // namespace fuzz
