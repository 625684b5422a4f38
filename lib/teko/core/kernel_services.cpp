// Ticks, delays, the scheduler lock and the critical section.
#include "kernel/cpu.h"
#include "kernel/kernel.h"
#include "teko/core/check.h"
#include "teko/core/thread.h"
#include "teko_hal/cpu.h"

namespace {

constexpr uint32_t kUsPerMs = 1000;

KernelSchedulerState scheduler_state() {
    return kernel_scheduler_state();
}

bool scheduler_running() {
    return scheduler_state() == KernelSchedulerStateRunning;
}

}  // namespace

bool teko_kernel_is_irq_or_masked() {
    if (cpu_in_interrupt()) {
        return true;
    }
    // Before the scheduler starts, creating kernel objects leaves interrupts masked until the
    // start; that is still the start-up context, not an interrupt.
    return scheduler_state() != KernelSchedulerStateNotStarted && cpu_interrupts_masked();
}

bool teko_kernel_is_running() {
    return scheduler_running();
}

// Only the call that finds the scheduler running suspends it and returns 0. A call made while the
// scheduler is already suspended suspends nothing and returns 1.
int32_t teko_kernel_lock() {
    teko_check(!cpu_in_interrupt());
    switch (scheduler_state()) {
        case KernelSchedulerStateSuspended:
            return 1;
        case KernelSchedulerStateRunning:
            kernel_suspend_all();
            return 0;
        default:
            return TekoStatusError;
    }
}

// A 1 suspends again, which adds a level that a later 0 must undo. A 0 resumes one level and is an
// error while an outer suspension remains; for example lock, restore(1), restore(0) gives -1.
int32_t teko_kernel_restore_lock(int32_t lock) {
    teko_check(!cpu_in_interrupt());
    if (scheduler_state() == KernelSchedulerStateNotStarted) {
        return TekoStatusError;
    }
    switch (lock) {
        case 1:
            kernel_suspend_all();
            return 1;
        case 0:
            if (!kernel_resume_all() && !scheduler_running()) {
                return TekoStatusError;
            }
            return 0;
        default:
            return TekoStatusError;
    }
}

uint32_t teko_kernel_get_tick_frequency() {
    return kKernelTickRateHz;
}

// This identity matches ticks to milliseconds only while kKernelTickRateHz is 1000.
uint32_t teko_ms_to_ticks(uint32_t ms) {
    return ms;
}

uint32_t teko_get_tick() {
    if (teko_kernel_is_irq_or_masked()) {
        return kernel_tick_count_from_isr();
    }
    return kernel_tick_count();
}

void teko_delay_tick(uint32_t ticks) {
    teko_check(!teko_kernel_is_irq_or_masked());
    teko_check(kernel_task_current() != kernel_task_idle_handle());
    if (ticks == 0) {
        kernel_task_yield();
    } else {
        kernel_task_delay(ticks);
    }
}

void teko_delay_ms(uint32_t ms) {
    // Only a running scheduler with interrupts open can block the caller; in every other case the
    // loop below burns the time.
    if (!teko_kernel_is_irq_or_masked() && scheduler_running()) {
        if (ms == 0) {
            kernel_task_yield();
        } else if (ms <= 0xFFFFFFFDu) {
            // One more tick: the current one is already partly gone.
            kernel_task_delay(ms + 1);
        } else {
            // The two largest values skip the +1, which keeps the sum at most 0xFFFFFFFE.
            kernel_task_delay(ms);
        }
        return;
    }
    // Spins 1000 µs for each millisecond without yielding; an ms of 0 returns at once.
    for (uint32_t i = 0; i < ms; ++i) {
        teko_delay_us(kUsPerMs);
    }
}

void teko_delay_us(uint32_t us) {
    const uint32_t cycles_per_us = teko_hal_cpu_get_cycles_per_us();
    // Keeps us * cycles_per_us within 32 bits. At 180 cycles per µs, us must stay below 23860929,
    // which gives at most 4294967040 cycles.
    teko_check(us < 0xFFFFFFFFu / cycles_per_us);
    const uint32_t wanted = us * cycles_per_us;
    const uint32_t start = teko_hal_cpu_get_cycle_count();
    while (teko_hal_cpu_get_cycle_count() - start < wanted) {
    }
}

// ---- critical section ----

__TekoCriticalInfo __teko_critical_enter() {
    __TekoCriticalInfo info{};
    info.from_isr = teko_kernel_is_irq_or_masked();
    info.kernel_running = scheduler_running();
    // In a handler or with interrupts masked, the from-interrupt form saves and returns the mask.
    // In a running thread the kernel's nesting section is used. Before the scheduler starts,
    // interrupts are simply disabled.
    if (info.from_isr) {
        info.isrm = kernel_critical_enter_from_isr();
    } else if (info.kernel_running) {
        kernel_critical_enter();
    } else {
        cpu_interrupts_disable();
    }
    return info;
}

// Undoes exactly the path recorded at entry, so it depends on info coming from the matching enter.
void __teko_critical_exit(__TekoCriticalInfo info) {
    if (info.from_isr) {
        kernel_critical_exit_from_isr(info.isrm);
    } else if (info.kernel_running) {
        kernel_critical_exit();
    } else {
        cpu_interrupts_enable();
    }
}
