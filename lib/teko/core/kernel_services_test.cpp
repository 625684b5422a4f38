/*
 * Exercises the tick, delay, scheduler lock and critical section services inside the simulator.
 * Each case runs its body in a thread through run_in_thread, captures results by reference, and
 * checks them only after asserting that the run stopped with reason kCondition. The cases cover
 * the tick count of each delay form, yielding on a zero delay, spinning on the cycle counter while
 * interrupts are masked, failed checks on misuse, nested lock results, and interrupt handlers that
 * are pended on the simulated interrupt controller.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/cpu.h"
#include "kernel/kernel.h"
#include "kernel/sim.h"
#include "teko/core/thread.h"
#include "teko/testing/harness.h"
#include "teko_hal/cpu.h"

namespace {

using teko::testing::run_in_thread;

// ticks is the difference the delay must produce between the tick counts read before and after it
// inside the thread.
struct DelayCase {
    const char* name;
    std::function<void()> delay;
    uint32_t ticks;
};

TEST(KernelServicesTest, DelaysBlockForTheirTicks) {
    const DelayCase cases[] = {
        {"delay_tick(5)", [] { teko_delay_tick(5); }, 5},
        {"delay_ms(1)", [] { teko_delay_ms(1); }, 2},  // the current tick is partly gone
        {"delay_ms(10)", [] { teko_delay_ms(10); }, 11},
        {"delay_ms(0)", [] { teko_delay_ms(0); }, 0},
        {"delay_tick(0)", [] { teko_delay_tick(0); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t waited = 0;
        const auto run = run_in_thread([&] {
            const uint32_t start = teko_get_tick();
            c.delay();
            waited = teko_get_tick() - start;
        });
        ASSERT_EQ(run.reason, sim::StopReason::kCondition);
        EXPECT_EQ(waited, c.ticks);
    }
}

// Thread body that sets the bool passed as context, so the test sees whether the thread ran.
int32_t note_ran(void* context) {
    *static_cast<bool*>(context) = true;
    return 0;
}

TEST(KernelServicesTest, ZeroDelayYieldsToAnEqualPriorityThread) {
    bool other_ran = false;
    bool ran_before_yield = true;
    const auto run = run_in_thread([&] {
        TekoThread* other = teko_thread_alloc_ex("Other", 1024, note_ran, &other_ran);
        teko_thread_start(other);
        // Recorded right after start: false shows the new thread did not preempt the thread that
        // started it, so only the zero delay below lets it run.
        ran_before_yield = other_ran;
        teko_delay_ms(0);
        teko_thread_join(other);
        teko_thread_free(other);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_FALSE(ran_before_yield);
    EXPECT_TRUE(other_ran);
}

TEST(KernelServicesTest, DelaysSpinOnTheCycleCounterWhileInterruptsAreMasked) {
    uint32_t per_us = 0, spun_ms = 0, spun_us = 0;
    uint32_t ticks_before = 0, ticks_after = 0;
    const auto run = run_in_thread([&] {
        per_us = teko_hal_cpu_get_cycles_per_us();
        cpu_interrupts_disable();
        ticks_before = teko_get_tick();
        uint32_t start = teko_hal_cpu_get_cycle_count();
        // With interrupts disabled, teko_delay_ms takes its spin path, so the elapsed cycles can
        // be measured.
        teko_delay_ms(3);
        spun_ms = teko_hal_cpu_get_cycle_count() - start;
        start = teko_hal_cpu_get_cycle_count();
        teko_delay_us(250);
        spun_us = teko_hal_cpu_get_cycle_count() - start;
        ticks_after = teko_get_tick();
        cpu_interrupts_enable();
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    ASSERT_NE(per_us, 0u);
    // Allows less than one microsecond above the request: at 180 cycles per µs, 3 ms must spin
    // between 540000 and 540179 cycles.
    EXPECT_GE(spun_ms, 3000 * per_us);
    EXPECT_LT(spun_ms, 3000 * per_us + per_us);
    EXPECT_GE(spun_us, 250 * per_us);
    EXPECT_LT(spun_us, 251 * per_us);
    EXPECT_GT(ticks_after, ticks_before);  // time passed although nothing could be scheduled
}

TEST(KernelServicesTest, MisuseOfDelaysFailsACheck) {
    const std::function<void()> misuses[] = {
        [] {
            cpu_interrupts_disable();
            // Fails the check that forbids delays while interrupts are masked.
            teko_delay_tick(1);
        },
        [] { teko_delay_us(0xFFFFFFFFu / 180); },
    };
    // The second misuse breaks the overflow check of teko_delay_us whenever the rate is at least
    // 180 cycles per µs, because us then reaches the bound.
    for (const auto& misuse : misuses) {
        const auto run = run_in_thread(misuse);
        EXPECT_EQ(run.halt_message, "teko_check failed");
    }
}

TEST(KernelServicesTest, TickRateIsOneKilohertz) {
    EXPECT_EQ(teko_kernel_get_tick_frequency(), 1000u);
    EXPECT_EQ(teko_ms_to_ticks(1234), 1234u);
}

TEST(KernelServicesTest, LockReportsTheSchedulerState) {
    std::vector<int32_t> results;
    bool running_while_locked = true;
    const auto run = run_in_thread([&] {
        EXPECT_TRUE(teko_kernel_is_running());
        results.push_back(teko_kernel_lock());  // running: suspends
        running_while_locked = teko_kernel_is_running();
        results.push_back(teko_kernel_lock());           // already suspended
        results.push_back(teko_kernel_restore_lock(1));  // stays suspended
        results.push_back(teko_kernel_restore_lock(7));  // nonsense
        results.push_back(teko_kernel_restore_lock(0));  // undoes the second; still suspended
        results.push_back(teko_kernel_restore_lock(0));  // undoes the first: running again
        EXPECT_TRUE(teko_kernel_is_running());
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_FALSE(running_while_locked);
    // TekoStatusError shows as -1. The fifth result is an error because restore(1) added a
    // suspension, so one resume leaves the scheduler suspended.
    EXPECT_EQ(results, (std::vector<int32_t>{0, 1, 1, -1, -1, 0}));
}

// Filled in by the handler, which receives no context, hence the global instance.
struct IsrProbe {
    bool irq_or_masked;
    uint32_t base_priority_inside;
    uint32_t base_priority_after;
    uint32_t tick;
};
IsrProbe isr_probe;

void probe_isr() {
    isr_probe.irq_or_masked = teko_kernel_is_irq_or_masked();
    isr_probe.tick = teko_get_tick();
    // From a handler the section takes the from-interrupt path, so the base priority register
    // changes while the section is held.
    const __TekoCriticalInfo info = __teko_critical_enter();
    isr_probe.base_priority_inside = cpu_base_priority();
    __teko_critical_exit(info);
    isr_probe.base_priority_after = cpu_base_priority();
}

TEST(KernelServicesTest, InterruptContextIsRecognisedAndItsCriticalSectionMasksByPriority) {
    isr_probe = {};
    bool in_thread = true, masked = false;
    uint32_t tick = 0;
    const auto run = run_in_thread([&] {
        teko_delay_tick(4);
        in_thread = teko_kernel_is_irq_or_masked();
        cpu_interrupts_disable();
        masked = teko_kernel_is_irq_or_masked();
        cpu_interrupts_enable();
        cpu_irq_set_priority(11, 0x20);  // may use the kernel
        cpu_irq_set_handler(11, probe_isr);
        cpu_irq_enable(11);
        cpu_irq_set_pending(11);
        // Read after pending the interrupt: an equal value in the probe shows that the handler ran
        // within the same tick.
        tick = teko_get_tick();
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_FALSE(in_thread);
    EXPECT_TRUE(masked);
    EXPECT_TRUE(isr_probe.irq_or_masked);
    EXPECT_EQ(isr_probe.tick, tick);
    // Inside the section, a nonzero base priority masks interrupts by level; the exit restores 0.
    EXPECT_EQ(isr_probe.base_priority_inside, 0x14u);
    EXPECT_EQ(isr_probe.base_priority_after, 0u);
}

TEST(KernelServicesTest, CriticalSectionNestsInThreads) {
    bool pended_ran_inside = true;
    bool pended_ran_after = false;
    // static because the handler must be a captureless lambda that converts to a plain function
    // pointer.
    static bool pended_ran;
    pended_ran = false;
    const auto run = run_in_thread([&] {
        cpu_irq_set_priority(12, 0x20);  // may use the kernel
        cpu_irq_set_handler(12, [] { pended_ran = true; });
        cpu_irq_enable(12);
        {
            TekoCriticalSection outer;
            {
                TekoCriticalSection inner;
                // Pended inside both sections: the handler may run only after the outer section
                // ends, since the inner exit still leaves one level held.
                cpu_irq_set_pending(12);
            }
            pended_ran_inside = pended_ran;  // still inside the outer section
        }
        pended_ran_after = pended_ran;
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_FALSE(pended_ran_inside);
    EXPECT_TRUE(pended_ran_after);
}

}  // namespace
