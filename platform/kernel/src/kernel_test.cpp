// Scheduling, time, notifications, interrupts, halt and determinism of the simulated kernel.
#include <gmock/gmock.h>

#include <array>

#include "kernel_test_support.h"

namespace sim::testing {
namespace {

using ::testing::ElementsAre;

using SchedulerTest = KernelTest;

// Task C at priority 7 runs first. A and B share priority 5 and run in the order they were
// spawned. Once every body has returned and nothing is scheduled, run() reports kIdle.
TEST_F(SchedulerTest, RunsByPriorityThenFirstComeAmongEquals) {
    boot([this] {
        spawn("A", 5, [this] { note("A"); });
        spawn("B", 5, [this] { note("B"); });
        spawn("C", 7, [this] { note("C"); });
    });
    EXPECT_EQ(run(), StopReason::kIdle);
    EXPECT_THAT(log(), ElementsAre("C", "A", "B"));
}

// High, at priority 10, runs first and blocks on the binary semaphore, which starts empty. When
// Low gives it, High preempts inside the give call, so High's note lands between Low's two notes.
TEST_F(SchedulerTest, GiveToMoreUrgentTaskSwitchesAtOnce) {
    // Static so the block stays at one address after the boot lambda returns, while both tasks
    // still use it.
    static KernelSemaphore block;
    boot([this] {
        KernelSemaphore* sem = kernel_semaphore_create_binary_static(&block);
        spawn("High", 10, [this, sem] {
            kernel_semaphore_take(sem, kKernelWaitForever);
            note("high woke");
        });
        spawn("Low", 5, [this, sem] {
            note("low gives");
            kernel_semaphore_give(sem);
            note("low continues");
        });
    });
    run();
    EXPECT_THAT(log(), ElementsAre("low gives", "high woke", "low continues"));
}

// Each yield puts the caller behind the other ready task of equal priority, so A and B alternate:
// A0, B0, A1, B1.
TEST_F(SchedulerTest, YieldRotatesAmongEquals) {
    boot([this] {
        for (const char* name : {"A", "B"}) {
            spawn(name, 5, [this, name] {
                for (int i = 0; i < 2; ++i) {
                    note(std::string(name) + std::to_string(i));
                    kernel_task_yield();
                }
            });
        }
    });
    run();
    EXPECT_THAT(log(), ElementsAre("A0", "B0", "A1", "B1"));
}

// One tick is kNsPerMs of virtual time. With nothing else to run, the 120000-tick delay is
// expected to end exactly at tick 120005, the clock jumping ahead rather than stepping.
TEST_F(SchedulerTest, DelaysWakeOnTickBoundariesAndTimeJumps) {
    boot([this] {
        spawn("Sleeper", 5, [this] {
            kernel_task_delay(5);
            note_at("woke");
            kernel_task_delay(120'000);
            note_at("woke");
        });
    });
    EXPECT_EQ(run(), StopReason::kIdle);
    EXPECT_THAT(log(), ElementsAre("woke@5", "woke@120005"));
    EXPECT_EQ(simulation_.now(), 120'005 * kNsPerMs);
}

// Waiter, at priority 6, runs first and waits on notification index 1, asking to clear bit 0x1 on
// exit. Notifier ORs in 0x3. The waiter receives 0x3, and after the exit clear 0x2 is left, which
// the clear call with mask 0 reads back.
TEST_F(SchedulerTest, NotificationBitsAndClearOnExit) {
    static KernelTask* waiter;
    static uint32_t seen, left;
    boot([this] {
        waiter = spawn("Waiter", 6, [] {
            kernel_notify_wait(1, 0, 0x1, &seen, kKernelWaitForever);
            left = kernel_notify_value_clear(nullptr, 1, 0);
        });
        spawn("Notifier", 5, [] {
            // Starts at 0xFFFF so the check below proves the call wrote the previous value, which
            // was 0.
            uint32_t previous = 0xFFFF;
            kernel_notify(waiter, 1, 0x3, KernelNotifyActionSetBits, &previous);
            EXPECT_EQ(previous, 0u);
        });
    });
    run();
    EXPECT_EQ(seen, 0x3u);
    EXPECT_EQ(left, 0x2u);
}

// A wait with timeout 10 and nothing sent fails at tick 10. A notification sent with Overwrite
// before any wait is kept. The later NoOverwrite send then fails because one is still pending, and
// a zero-timeout wait returns the stored 7.
TEST_F(SchedulerTest, NotificationBeforeWaitIsNotLostAndTimeoutReportsNothing) {
    boot([this] {
        spawn("Self", 5, [this] {
            uint32_t value = 0;
            EXPECT_FALSE(kernel_notify_wait(0, 0, 0, &value, 10));
            note_at("timeout");
            kernel_notify(kernel_task_current(), 0, 7, KernelNotifyActionOverwrite, nullptr);
            EXPECT_FALSE(
                kernel_notify(kernel_task_current(), 0, 8, KernelNotifyActionNoOverwrite, nullptr));
            EXPECT_TRUE(kernel_notify_wait(0, 0, 0, &value, 0));
            EXPECT_EQ(value, 7u);
        });
    });
    run();
    EXPECT_THAT(log(), ElementsAre("timeout@10"));
}

// While the scheduler is suspended, giving readies the waiting High task but Low keeps running.
// resume_all makes the deferred switch and returns true. A second suspend and resume with nothing
// pending returns false.
TEST_F(SchedulerTest, SuspendAllDefersTheSwitchUntilResume) {
    static KernelSemaphore block;
    boot([this] {
        KernelSemaphore* sem = kernel_semaphore_create_binary_static(&block);
        spawn("High", 10, [this, sem] {
            kernel_semaphore_take(sem, kKernelWaitForever);
            note("high");
        });
        spawn("Low", 5, [this, sem] {
            kernel_suspend_all();
            EXPECT_EQ(kernel_scheduler_state(), KernelSchedulerStateSuspended);
            kernel_semaphore_give(sem);
            note("low still running");
            EXPECT_TRUE(kernel_resume_all());
            note("low after resume");
            kernel_suspend_all();
            EXPECT_FALSE(kernel_resume_all());
        });
    });
    run();
    EXPECT_THAT(log(), ElementsAre("low still running", "high", "low after resume"));
}

// A nullptr handle suspends the calling task. Waker wakes at tick 3, sees Sleeper suspended and
// resumes it. Sleeper at priority 6 outranks Waker, so it runs at once and notes tick 3.
TEST_F(SchedulerTest, SuspendAndResumeTask) {
    static KernelTask* sleeper;
    boot([this] {
        sleeper = spawn("Sleeper", 6, [this] {
            kernel_task_suspend(nullptr);
            note_at("resumed");
        });
        spawn("Waker", 5, [] {
            kernel_task_delay(3);
            EXPECT_EQ(kernel_task_state(sleeper), KernelTaskStateSuspended);
            kernel_task_resume(sleeper);
        });
    });
    run();
    EXPECT_THAT(log(), ElementsAre("resumed@3"));
}

// Three tasks exist while Worker runs: Worker, the idle task and the timer service. A two-entry
// array is too small, so kernel_system_state returns 0, while eight entries report 3.
TEST_F(SchedulerTest, TaskListAndLocalStorage) {
    static std::array<KernelTaskStatus, 8> records;
    static uint32_t count;
    boot([this] {
        spawn("Worker", 5, [] {
            // TLS slot 2 is per task, so the idle task's slot 2 stays null.
            kernel_tls_set(nullptr, 2, &records);
            EXPECT_EQ(kernel_tls_get(nullptr, 2), &records);
            EXPECT_EQ(kernel_tls_get(kernel_task_idle_handle(), 2), nullptr);
            EXPECT_STREQ(kernel_task_name(nullptr), "Worker");
            EXPECT_STREQ(kernel_task_name(kernel_task_idle_handle()), "(-_-)");
            EXPECT_STREQ(kernel_task_name(kernel_task_timer_service_handle()), "TimersSrv");
            EXPECT_EQ(kernel_task_priority(kernel_task_timer_service_handle()), 30u);
            EXPECT_EQ(kernel_system_state(records.data(), 2, nullptr), 0u);
            count = kernel_system_state(records.data(), records.size(), nullptr);
            EXPECT_LE(kernel_task_stack_high_water(nullptr), 256u);  // host figures vary
        });
    });
    run();
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(records[0].name, "Worker");
    EXPECT_EQ(records[0].state, KernelTaskStateRunning);
    // spawn gives every task a 256-word stack, and the record's stack_end and stack_base are
    // expected to differ by 255.
    EXPECT_EQ(records[0].stack_end - records[0].stack_base, 255);
}

// ---- interrupts ----

class InterruptTest : public KernelTest {
  protected:
    // The interrupt line all these tests use; the handler logs its exception number, which the
    // tests expect to be 23.
    static constexpr uint32_t kIrq = 7;
    // handler is a plain function pointer with no context argument, so it reaches the running
    // fixture through this static, which SetUp sets.
    static InterruptTest* self;
    static KernelSemaphore sem_block;
    static KernelSemaphore* sem;
    // Logs the exception number and whether it runs in interrupt context, gives the semaphore,
    // then asks for a switch at handler exit only if the give woke a more urgent task.
    static void handler() {
        self->note("isr " + std::to_string(cpu_exception_number()) +
                   (cpu_in_interrupt() ? " in-isr" : ""));
        bool woken = false;
        kernel_semaphore_give_from_isr(sem, &woken);
        kernel_yield_from_isr(woken);
    }
    void SetUp() override { self = this; }
};
InterruptTest* InterruptTest::self;
KernelSemaphore InterruptTest::sem_block;
KernelSemaphore* InterruptTest::sem;

// Low pends the enabled line and the handler runs at once inside cpu_irq_set_pending. Because the
// give woke High, the switch happens as the handler returns, before Low's next note.
TEST_F(InterruptTest, SoftwarePendRunsHandlerAndSwitchesAtItsExit) {
    boot([this] {
        sem = kernel_semaphore_create_binary_static(&sem_block);
        cpu_irq_set_handler(kIrq, handler);
        cpu_irq_set_priority(kIrq, 0x40);
        cpu_irq_enable(kIrq);
        spawn("High", 10, [this] {
            kernel_semaphore_take(sem, kKernelWaitForever);
            note("high woke");
        });
        spawn("Low", 5, [this] {
            EXPECT_FALSE(cpu_in_interrupt());
            cpu_irq_set_pending(kIrq);
            note("low continues");
        });
    });
    run();
    EXPECT_THAT(log(), ElementsAre("isr 23 in-isr", "high woke", "low continues"));
}

// A pending interrupt is held off while the critical section is open and runs at
// kernel_critical_exit. cpu_interrupts_disable holds it the same way until cpu_interrupts_enable.
TEST_F(InterruptTest, CriticalSectionHoldsInterruptsOffUntilExit) {
    boot([this] {
        sem = kernel_semaphore_create_binary_static(&sem_block);
        cpu_irq_set_handler(kIrq, handler);
        cpu_irq_set_priority(kIrq, 0x40);
        cpu_irq_enable(kIrq);
        spawn("Task", 5, [this] {
            kernel_critical_enter();
            cpu_irq_set_pending(kIrq);
            note("inside");
            kernel_critical_exit();
            note("outside");
            cpu_interrupts_disable();
            cpu_irq_set_pending(kIrq);
            note("masked");
            cpu_interrupts_enable();
        });
    });
    run();
    EXPECT_THAT(log(),
                ElementsAre("inside", "isr 23 in-isr", "outside", "masked", "isr 23 in-isr"));
}

// The controller pends the line at 42 ms plus 500 ns of virtual time. The woken task logs tick 42
// because ticks count whole milliseconds.
TEST_F(InterruptTest, PeripheralEventRaisesInterruptAtItsVirtualTime) {
    boot([this] {
        sem = kernel_semaphore_create_binary_static(&sem_block);
        cpu_irq_set_handler(kIrq, handler);
        cpu_irq_enable(kIrq);
        spawn("Waiter", 5, [this] {
            EXPECT_TRUE(kernel_semaphore_take(sem, kKernelWaitForever));
            note_at("got it");
        });
    });
    simulation_.schedule_at(42 * kNsPerMs + 500, [] { cpu_irq_set_pending(kIrq); });
    run();
    EXPECT_THAT(log(), ElementsAre("isr 23 in-isr", "got it@42"));
}

// Spinning with cpu_busy_wait_step lets virtual time pass, so the pend scheduled at 100000 ns
// arrives. The cycles spun divided by kCpuCyclesPerMicrosecond give the 100 us logged.
TEST_F(InterruptTest, BusyWaitingLetsTimeAndInterruptsHappen) {
    boot([this] {
        sem = kernel_semaphore_create_binary_static(&sem_block);
        cpu_irq_set_handler(kIrq, handler);
        cpu_irq_enable(kIrq);
        spawn("Spinner", 5, [this] {
            uint32_t start = cpu_cycle_count();
            while (kernel_semaphore_count(sem) == 0) {
                cpu_busy_wait_step();
            }
            uint32_t cycles = cpu_cycle_count() - start;
            note("spun " + std::to_string(cycles / kCpuCyclesPerMicrosecond) + " us");
        });
    });
    simulation_.schedule_at(100'000, [] { cpu_irq_set_pending(kIrq); });
    run();
    EXPECT_THAT(log(), ElementsAre("isr 23 in-isr", "spun 100 us"));
}

// The system tick: every tick while the CPU is busy, once after an idle stretch, held off by a
// critical section like any interrupt at its priority.
TEST_F(InterruptTest, SystemTickIsTakenOncePerTickThatPassedOnTheCpu) {
    // Statics, because the systick handler is captureless and cannot reach locals.
    static uint32_t ticks;
    static uint32_t exception;
    ticks = 0;
    // Busy-waits on the CPU until the tick count has advanced by count, each step moving virtual
    // time forward.
    auto spin_ticks = [](uint32_t count) {
        const uint32_t until = kernel_tick_count() + count;
        while (kernel_tick_count() < until) {
            cpu_busy_wait_step();
        }
    };
    boot([this, spin_ticks] {
        cpu_systick_set_handler([] {
            ++ticks;
            exception = cpu_exception_number();
        });
        cpu_systick_set_priority(0xF0);
        cpu_systick_set_enabled(true);
        // Expected counts: 5 handler runs for 5 busy ticks, then one more for the whole 1000-tick
        // delay (6), none while the critical section masks it (still 6), and one at exit for the
        // two masked ticks (7), since pending is a single flag.
        spawn("Task", 5, [this, spin_ticks] {
            spin_ticks(5);
            note("busy " + std::to_string(ticks));
            kernel_task_delay(1000);
            note("idle " + std::to_string(ticks));
            kernel_critical_enter();
            spin_ticks(2);
            note("masked " + std::to_string(ticks));
            kernel_critical_exit();
            note("unmasked " + std::to_string(ticks));
        });
    });
    run();
    EXPECT_THAT(log(), ElementsAre("busy 5", "idle 6", "masked 6", "unmasked 7"));
    EXPECT_EQ(exception, kCpuSysTickException);
}

// ---- run control ----

TEST_F(SchedulerTest, HaltFreezesEverythingAndReportsTheMessage) {
    // Crasher halts at tick 2, before Other's 5-tick delay ends, so Other never logs. A halted
    // simulation stays halted: a second run returns kHalted at once, with the tick still 2.
    boot([this] {
        spawn("Other", 4, [this] {
            kernel_task_delay(5);
            note("never");
        });
        spawn("Crasher", 5, [] {
            kernel_task_delay(2);
            cpu_halt("boom");
        });
    });
    EXPECT_EQ(run(), StopReason::kHalted);
    EXPECT_TRUE(simulation_.halted());
    EXPECT_EQ(simulation_.halt_message(), "boom");
    EXPECT_EQ(simulation_.tick(), 2u);
    EXPECT_EQ(run(), StopReason::kHalted);
    EXPECT_TRUE(log().empty());
}

// Beat counts once every 10 ticks. run_for(35 ms) stops at the deadline after beats at 10, 20 and
// 30. run_until resumes from there and stops when the 7th beat, at tick 70, meets the condition.
TEST_F(SchedulerTest, RunStopsAtDeadlineAndConditionThenResumes) {
    static int beats = 0;
    boot([this] {
        spawn("Beat", 5, [] {
            for (;;) {
                kernel_task_delay(10);
                ++beats;
            }
        });
    });
    EXPECT_EQ(simulation_.run_for(35 * kNsPerMs), StopReason::kDeadline);
    EXPECT_EQ(simulation_.now(), 35 * kNsPerMs);
    EXPECT_EQ(beats, 3);
    EXPECT_EQ(simulation_.run_until([] { return beats == 7; }), StopReason::kCondition);
    EXPECT_EQ(simulation_.tick(), 70u);
}

// Delaying inside a critical section is misuse. The kernel assertion halts the run with a message
// containing that text.
TEST_F(SchedulerTest, KernelMisuseHaltsThroughTheAssertionHook) {
    boot([this] {
        spawn("Bad", 5, [] {
            kernel_critical_enter();
            kernel_task_delay(1);
        });
    });
    EXPECT_EQ(run(), StopReason::kHalted);
    EXPECT_THAT(simulation_.halt_message(), ::testing::HasSubstr("kernel assertion failed"));
}

// Builds its own fixture outside a gtest test, overriding TestBody so the class can be
// instantiated, runs a busy workload and returns the run's trace hash.
uint64_t run_busy_scenario() {
    struct Scenario : KernelTest {
        void TestBody() override {}
    } scenario;
    static KernelQueue queue_block;
    // Sixteen bytes hold four items of four bytes, matching the queue created below.
    static std::array<uint8_t, 4 * 4> storage;
    scenario.boot([&scenario] {
        KernelQueue* queue = kernel_queue_create_static(&queue_block, 4, 4, storage.data());
        // Producers at priorities 5, 6 and 7 each send 50 values p*1000+i, with delays cycling
        // through 1 to 3 ticks. The consumer at priority 6 takes all 150 and busy-steps after
        // each, mixing blocking, preemption and time.
        for (uint32_t p = 0; p < 3; ++p) {
            scenario.spawn("Producer", 5 + p, [queue, p] {
                for (uint32_t i = 0; i < 50; ++i) {
                    uint32_t value = p * 1000 + i;
                    kernel_queue_send(queue, &value, kKernelWaitForever);
                    kernel_task_delay(1 + (i % 3));
                }
            });
        }
        scenario.spawn("Consumer", 6, [queue] {
            for (uint32_t i = 0; i < 150; ++i) {
                uint32_t value;
                kernel_queue_receive(queue, &value, kKernelWaitForever);
                cpu_busy_wait_step();
            }
        });
    });
    // The scenario also has a controller event with an empty action at 7 ms.
    scenario.simulation_.schedule_at(7 * kNsPerMs, [] {});
    scenario.run();
    return scenario.simulation_.trace_hash();
}

// Two separate runs of the same scenario must give the same trace hash.
TEST(DeterminismTest, SameScenarioGivesTheSameTrace) {
    uint64_t first = run_busy_scenario();
    uint64_t second = run_busy_scenario();
    EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace sim::testing
