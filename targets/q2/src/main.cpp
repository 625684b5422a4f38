/*
 * Boots the firmware: runtime and early hardware set-up here, then a thread "Init" for hardware,
 * services and background work.
 */
#include "q2/firmware.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/thread.h"
#include "teko/ostrel.h"
#include "teko/teko.h"
#include "teko_hal/platform.h"

namespace {

constexpr size_t kInitStackSize = 1024;

}  // namespace

int32_t init_task(void* /*context*/) {
    teko_hal_init();
    ostrel_init();
    teko_background();
}

int main() {
    teko_init();
    teko_log_set_level(TekoLogLevelDebug);
    teko_hal_init_early();
    teko_thread_start(teko_thread_alloc_ex("Init", kInitStackSize, init_task, nullptr));
    teko_run();
    // Reached only if the kernel's run loop returns.
    teko_crash("Kernel is Dead");
}
