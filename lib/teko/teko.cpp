#include "teko/teko.h"

#include "kernel/kernel.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/record.h"
#include "teko/core/thread.h"

namespace {

// Only the single start-up context exists before the scheduler runs; anything else calling in
// here is a mistake.
void check_start_up_context() {
    teko_check(!teko_kernel_is_irq_or_masked());
    teko_check(kernel_scheduler_state() == KernelSchedulerStateNotStarted);
}

}  // namespace

void teko_init() {
    check_start_up_context();
    teko_thread_init();
    teko_log_init();
    teko_record_init();
}

void teko_run() {
    check_start_up_context();
    kernel_scheduler_start();
}

void teko_background() {
    teko_thread_scrub();
}
