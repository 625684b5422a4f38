/*
 * Tests the thread API on the simulated kernel. Each test body runs inside run_in_thread as the
 * "Test" thread and passes results out through captured variables. These are checked after the run
 * against its stop reason, halt message or log. Extra threads are built from Worker, whose
 * std::function body runs through run_worker. The tests cover the lifecycle and reaping,
 * application ids, configuration checks, heap accounting, thread flags, and buffered standard
 * output and input.
 */
#include "teko/core/thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/cpu.h"
#include "kernel/kernel.h"
#include "teko/core/log.h"
#include "teko/core/memmgr.h"
#include "teko/core/string.h"
#include "teko/testing/harness.h"
#include "teko_hal/memory.h"

namespace {

using teko::testing::run_in_thread;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A thread running a host function, for tests that need more than the "Test" thread.
struct Worker {
    std::function<int32_t()> body;
};

// Only the Worker's address is passed as context, so each test joins the thread before the Worker
// leaves scope, or makes the Worker static.
int32_t run_worker(void* context) {
    return static_cast<Worker*>(context)->body();
}

TekoThread* alloc_worker(const char* name, Worker* worker, size_t stack = 2048) {
    return teko_thread_alloc_ex(name, stack, run_worker, worker);
}

// The run must stop halted with exactly this message. Test code after the halting call is never
// reached.
void expect_crash(const std::function<void()>& body, const char* message) {
    const auto run = run_in_thread(body);
    EXPECT_EQ(run.reason, sim::StopReason::kHalted);
    EXPECT_EQ(run.halt_message, message);
}

// ---- lifecycle ----

struct StateRecord {
    TekoThreadState state;
    std::string seen_from;
};

// Records the task the callback ran in (kernel_task_name(nullptr) names the current one), showing
// which thread reports each change.
void record_state(TekoThread* /*thread*/, TekoThreadState state, void* context) {
    static_cast<std::vector<StateRecord>*>(context)->push_back({state, kernel_task_name(nullptr)});
}

TEST(ThreadTest, LifecycleEndsInTheReaper) {
    std::vector<StateRecord> states;
    int32_t ret = 0;
    const auto run = run_in_thread([&] {
        Worker worker{[] { return 42; }};
        TekoThread* thread = alloc_worker("Worker", &worker);
        teko_thread_set_state_callback(thread, record_state, &states);
        // A freshly allocated thread is Stopped before it is ever started.
        EXPECT_EQ(teko_thread_get_state(thread), TekoThreadStateStopped);
        teko_thread_start(thread);
        EXPECT_TRUE(teko_thread_join(thread));
        EXPECT_EQ(teko_thread_get_state(thread), TekoThreadStateStopped);
        ret = teko_thread_get_return_code(thread);
        teko_thread_free(thread);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_EQ(ret, 42);
    // Starting, Running, Stopping and Stopped, in that order, each exactly once.
    ASSERT_EQ(states.size(), 4u);
    EXPECT_EQ(states[0].state, TekoThreadStateStarting);
    EXPECT_EQ(states[0].seen_from, "Test");
    EXPECT_EQ(states[1].state, TekoThreadStateRunning);
    EXPECT_EQ(states[1].seen_from, "Worker");
    EXPECT_EQ(states[2].state, TekoThreadStateStopping);
    EXPECT_EQ(states[2].seen_from, "Worker");
    EXPECT_EQ(states[3].state, TekoThreadStateStopped);
    EXPECT_EQ(states[3].seen_from, "Init");  // the reaper, once the task is gone
}

TEST(ThreadTest, StoppedThreadRestartsWithItsStackAndName) {
    int runs = 0;
    const auto run = run_in_thread([&] {
        Worker worker{[&] {
            EXPECT_STREQ(kernel_task_name(nullptr), "Again");
            return ++runs;
        }};
        TekoThread* thread = alloc_worker("Again", &worker);
        // Kept to check that each restart reuses this stack buffer instead of allocating a new
        // one.
        uint32_t* stack = thread->stack_buffer;
        for (int i = 1; i <= 3; ++i) {
            // The return code equals the run count, so each round is a fresh run of the same
            // object.
            teko_thread_start(thread);
            teko_thread_join(thread);
            EXPECT_EQ(teko_thread_get_return_code(thread), i);
            EXPECT_EQ(thread->stack_buffer, stack);
        }
        teko_thread_free(thread);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_EQ(runs, 3);
}

TEST(ThreadTest, IdIsTheObjectAndCurrentIsFoundFromTheTask) {
    const auto run = run_in_thread([] {
        TekoThread* self = teko_thread_get_current();
        ASSERT_NE(self, nullptr);
        // The id is the TekoThread pointer itself.
        EXPECT_EQ(teko_thread_get_id(self), static_cast<TekoThreadId>(self));
        EXPECT_EQ(teko_thread_get_current_id(), static_cast<TekoThreadId>(self));
        EXPECT_STREQ(teko_thread_get_name(self), "Test");
    });
    EXPECT_EQ(run.reason, sim::StopReason::kCondition);
}

// ---- application ids ----

TEST(ThreadTest, AppidIsInheritedFromTheCreator) {
    std::string before_scheduler, from_app, from_nameless, idle, null_id;
    const auto run = run_in_thread([&] {
        // The "Test" thread set up by the harness carries "driver".
        before_scheduler = teko_thread_get_appid(teko_thread_get_current_id());

        // The child writes into whichever string seen points at, so one Worker serves both runs.
        std::string* seen = &from_app;
        Worker child{[&] {
            // A thread allocated inside the child takes the child's appid at allocation.
            TekoThread* thread = teko_thread_alloc();
            *seen = thread->appid;
            teko_thread_free(thread);
            return 0;
        }};
        TekoThread* thread = alloc_worker("Child", &child);
        teko_thread_set_appid(thread, "lights");
        teko_thread_start(thread);
        teko_thread_join(thread);

        seen = &from_nameless;
        // With its appid cleared, the child passes on "unknown".
        teko_thread_set_appid(thread, nullptr);
        teko_thread_start(thread);
        teko_thread_join(thread);
        teko_thread_free(thread);

        idle = teko_thread_get_appid(kernel_task_idle_handle());
        // Both the idle task and a null handle read as "system".
        null_id = teko_thread_get_appid(nullptr);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_EQ(before_scheduler, "driver");
    EXPECT_EQ(from_app, "lights");
    EXPECT_EQ(from_nameless, "unknown");
    EXPECT_EQ(idle, "system");
    EXPECT_EQ(null_id, "system");
}

// An interrupt handler asks for the appid of the thread it interrupted.
std::string appid_in_isr;
void appid_isr() {
    // The handle here is the interrupted task, yet the result is "system", not its own appid.
    appid_in_isr = teko_thread_get_appid(kernel_task_current());
}

TEST(ThreadTest, AppidInAnInterruptIsSystem) {
    appid_in_isr.clear();
    const auto run = run_in_thread([] {
        cpu_irq_set_priority(7, 0x20);  // may use the kernel
        cpu_irq_set_handler(7, appid_isr);
        cpu_irq_enable(7);
        // The pending line runs the handler as soon as its priority allows, within the run.
        cpu_irq_set_pending(7);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_EQ(appid_in_isr, "system");
}

// ---- configuration checks ----

struct StackSizeCase {
    size_t size;
    const char* halt;  // empty: accepted
};

TEST(ThreadTest, StackSizeMustBeAWordMultipleUpToTheKernelLimit) {
    // Sizes must be nonzero multiples of 4 below 262144. 1022 is not a multiple of 4, and 262140
    // is the largest that passes.
    const StackSizeCase cases[] = {
        {4, ""},
        {1024, ""},
        {0, "teko_check failed"},
        {1022, "teko_check failed"},
        {262144, "teko_check failed"},
        // The largest size passes the check; this heap just cannot hold it.
        {262140, "out of memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto run = run_in_thread([&] {
            TekoThread* thread = teko_thread_alloc();
            teko_thread_set_stack_size(thread, c.size);
            EXPECT_EQ(thread->stack_size, c.size);
            teko_thread_free(thread);
        });
        // A rejected size halts inside teko_thread_set_stack_size, so the field check above runs
        // only for accepted sizes.
        EXPECT_EQ(run.halt_message, c.halt);
    }
}

TEST(ThreadTest, MisuseFailsACheck) {
    // Never returns, so threads running it stay running and trigger the running-thread checks. It
    // is static so it outlives each halted run.
    static Worker forever{[] {
        for (;;) {
            teko_delay_tick(1000);
        }
        return 0;
    }};
    // Each entry halts at its first misuse, so none needs cleanup.
    const std::function<void()> misuses[] = {
        // a setter on a running thread
        [] {
            TekoThread* thread = alloc_worker("Busy", &forever);
            teko_thread_start(thread);
            teko_thread_set_name(thread, "Renamed");
        },
        // freeing a running thread
        [] {
            TekoThread* thread = alloc_worker("Busy", &forever);
            teko_thread_start(thread);
            teko_thread_free(thread);
        },
        // starting without a callback
        [] { teko_thread_start(teko_thread_alloc()); },
        // priority above the kernel's 31
        [] { teko_thread_set_priority(teko_thread_alloc(), static_cast<TekoThreadPriority>(32)); },
        // joining oneself
        [] { teko_thread_join(teko_thread_get_current()); },
        // service threads are never freed, joined or resized
        [] { teko_thread_free(teko_thread_alloc_service("Svc", 1024, run_worker, &forever)); },
        [] { teko_thread_join(teko_thread_alloc_service("Svc", 1024, run_worker, &forever)); },
        [] {
            teko_thread_set_stack_size(teko_thread_alloc_service("Svc", 1024, run_worker, &forever),
                                       2048);
        },
        // a null thread
        [] { teko_thread_get_state(nullptr); },
        [] { teko_thread_suspend(nullptr); },
    };
    // Each misuse gets its own run, since a halt ends the run.
    for (size_t i = 0; i < std::size(misuses); ++i) {
        SCOPED_TRACE(i);
        expect_crash(misuses[i], "teko_check failed");
    }
}

TEST(ThreadTest, HighestPriorityIsAccepted) {
    const auto run = run_in_thread([] {
        Worker worker{[] { return static_cast<int32_t>(kernel_task_priority(nullptr)); }};
        TekoThread* thread = alloc_worker("Urgent", &worker);
        // TekoThreadPriorityIsr maps to kernel priority 31, which the worker returns as its code.
        teko_thread_set_priority(thread, TekoThreadPriorityIsr);
        teko_thread_start(thread);
        teko_thread_join(thread);
        EXPECT_EQ(teko_thread_get_return_code(thread), 31);
        teko_thread_free(thread);
    });
    EXPECT_EQ(run.reason, sim::StopReason::kCondition);
}

TEST(ThreadTest, ServiceThreadThatReturnsStopsTheSystem) {
    expect_crash(
        [] {
            // Static, because the halted run never finishes the lambda.
            static Worker returns{[] { return 0; }};
            TekoThread* thread = teko_thread_alloc_service("Svc", 1024, run_worker, &returns);
            EXPECT_TRUE(thread->is_service);
            teko_thread_start(thread);
            // The wait gives the service thread time to return and halt the system.
            teko_delay_tick(10);
        },
        "Service threads MUST NOT return");
}

TEST(ThreadTest, SignalGoesToTheSignalCallback) {
    const auto run = run_in_thread([] {
        TekoThread* thread = teko_thread_alloc();
        // With no signal callback set, the signal is not handled and the call returns false.
        EXPECT_FALSE(teko_thread_signal(thread, TekoSignalExit, nullptr));
        auto consume_exit = [](uint32_t signal, void* arg, void* context) {
            *static_cast<void**>(context) = arg;
            return signal == TekoSignalExit;
        };
        void* seen = nullptr;
        int marker = 0;
        teko_thread_set_signal_callback(thread, consume_exit, &seen);
        EXPECT_EQ(teko_thread_get_signal_callback(thread), consume_exit);
        EXPECT_TRUE(teko_thread_signal(thread, TekoSignalExit, &marker));
        EXPECT_EQ(seen, &marker);
        // The callback's result is passed back, and it consumes only TekoSignalExit.
        EXPECT_FALSE(teko_thread_signal(thread, TekoSignalCustom, nullptr));
        teko_thread_free(thread);

        // The running thread may change its own.
        teko_thread_set_signal_callback(teko_thread_get_current(), consume_exit, &seen);
    });
    EXPECT_EQ(run.reason, sim::StopReason::kCondition);
}

// ---- heap accounting ----

struct HeapTraceCase {
    TekoHalMemoryHeapTrackMode mode;
    size_t leaked;
    const char* expected;  // null: no balance line at all
};

TEST(ThreadTest, TracedThreadLogsItsHeapBalanceWhenItEnds) {
    // In All mode the balance is logged at info level when zero and at error level otherwise. None
    // and Main modes log nothing for this worker and leave heap_size at 0.
    const HeapTraceCase cases[] = {
        {TekoHalMemoryHeapTrackModeAll, 0,
         "\x1b[0;32m[I][TekoThread] \x1b[0mTraced allocation balance: 0\r\n"},
        {TekoHalMemoryHeapTrackModeAll, 10,
         "\x1b[0;31m[E][TekoThread] \x1b[0mTraced allocation balance: 10\r\n"},
        {TekoHalMemoryHeapTrackModeNone, 10, nullptr},
        {TekoHalMemoryHeapTrackModeMain, 10, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto run = run_in_thread([&] {
            teko_hal_memory_set_heap_track_mode(c.mode);
            Worker worker{[&] {
                // The 100-byte block is freed at once and nets to zero, so only the leaked bytes
                // remain in the balance.
                vPortFree(pvPortMalloc(100));
                if (c.leaked != 0) {
                    pvPortMalloc(c.leaked);
                }
                return 0;
            }};
            TekoThread* thread = alloc_worker("Traced", &worker);
            teko_thread_start(thread);
            teko_thread_join(thread);
            // heap_size holds the leak only when the thread was traced.
            EXPECT_EQ(thread->heap_size, c.expected != nullptr ? c.leaked : 0);
            teko_thread_free(thread);
            // Restores None so tracking does not carry into the rest of the run.
            teko_hal_memory_set_heap_track_mode(TekoHalMemoryHeapTrackModeNone);
        });
        ASSERT_EQ(run.reason, sim::StopReason::kCondition);
        if (c.expected != nullptr) {
            EXPECT_THAT(run.log, HasSubstr(c.expected));
        } else {
            EXPECT_THAT(run.log, Not(HasSubstr("allocation balance")));
        }
    }
}

TEST(ThreadTest, TreeModeFollowsTheCreator) {
    bool traced_by_traced = false;
    bool traced_by_untraced = true;
    const auto run = run_in_thread([&] {
        // In Tree mode a new thread is traced exactly when its creator is.
        teko_hal_memory_set_heap_track_mode(TekoHalMemoryHeapTrackModeTree);
        Worker traced_parent{[&] {
            TekoThread* thread = teko_thread_alloc();
            traced_by_traced = thread->heap_trace_enabled;
            teko_thread_free(thread);
            return 0;
        }};
        TekoThread* parent = alloc_worker("Parent", &traced_parent);
        // Set by hand before start, so the thread it allocates inherits tracing.
        parent->heap_trace_enabled = true;  // as if its own creator had been traced
        teko_thread_start(parent);
        teko_thread_join(parent);
        teko_thread_free(parent);

        TekoThread* thread = teko_thread_alloc();  // "Test" itself is not traced
        traced_by_untraced = thread->heap_trace_enabled;
        teko_thread_free(thread);
        teko_hal_memory_set_heap_track_mode(TekoHalMemoryHeapTrackModeNone);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_TRUE(traced_by_traced);
    EXPECT_FALSE(traced_by_untraced);
}

// ---- thread flags ----

TEST(ThreadTest, FlagsWaitWithoutTimeoutIsAResourceError) {
    uint32_t immediate = 0, timed = 0;
    uint32_t waited_ticks = 0;
    const auto run = run_in_thread([&] {
        // A timeout of 0 polls, and with nothing pending it reports a resource error rather than a
        // timeout.
        immediate = teko_thread_flags_wait(1, TekoFlagWaitAny, 0);
        const uint32_t start = teko_get_tick();
        // A nonzero timeout waits the full 5 ticks and then reports a timeout.
        timed = teko_thread_flags_wait(1, TekoFlagWaitAny, 5);
        waited_ticks = teko_get_tick() - start;
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_EQ(immediate, TekoFlagErrorResource);
    EXPECT_EQ(timed, TekoFlagErrorTimeout);
    EXPECT_EQ(waited_ticks, 5u);
}

TEST(ThreadTest, FlagsSetReturnsTheValueAfterTheChange) {
    const auto run = run_in_thread([] {
        TekoThreadId self = teko_thread_get_current_id();
        // set returns the flags after the change: 0x1, then 0x1 | 0x4 = 0x5.
        EXPECT_EQ(teko_thread_flags_set(self, 0x1), 0x1u);
        EXPECT_EQ(teko_thread_flags_set(self, 0x4), 0x5u);
        EXPECT_EQ(teko_thread_flags_set(nullptr, 0x1), TekoFlagErrorParameter);
        // The top bit is rejected as a parameter by both set and wait.
        EXPECT_EQ(teko_thread_flags_set(self, 0x80000000u), TekoFlagErrorParameter);
        EXPECT_EQ(teko_thread_flags_wait(0x80000000u, TekoFlagWaitAny, 0), TekoFlagErrorParameter);
        // Any: both pending bits come back; only the asked-for bit is cleared.
        EXPECT_EQ(teko_thread_flags_wait(0x1, TekoFlagWaitAny, 0), 0x5u);
        // NoClear returns the bit and leaves it pending, so the next wait still finds 0x4 and
        // clears it, and the one after finds nothing.
        EXPECT_EQ(teko_thread_flags_wait(0x4, TekoFlagWaitAny | TekoFlagNoClear, 0), 0x4u);
        EXPECT_EQ(teko_thread_flags_wait(0x4, TekoFlagWaitAny, 0), 0x4u);
        EXPECT_EQ(teko_thread_flags_wait(0x4, TekoFlagWaitAny, 0), TekoFlagErrorResource);
    });
    EXPECT_EQ(run.reason, sim::StopReason::kCondition);
}

TEST(ThreadTest, FlagsWaitAllGathersBitsFromSeveralSets) {
    uint32_t result = 0, woke_at = 0;
    const auto run = run_in_thread([&] {
        TekoThreadId waiter = teko_thread_get_current_id();
        Worker setter{[&] {
            teko_delay_tick(3);
            teko_thread_flags_set(waiter, 0x1);
            teko_delay_tick(3);
            teko_thread_flags_set(waiter, 0x8);  // not waited for
            teko_delay_tick(3);
            teko_thread_flags_set(waiter, 0x2);
            return 0;
        }};
        TekoThread* thread = alloc_worker("Setter", &setter);
        teko_thread_start(thread);
        // The setter posts 0x1 at tick 3, 0x8 at tick 6 and 0x2 at tick 9. Waiting for both 0x1
        // and 0x2 ends only at tick 9.
        result = teko_thread_flags_wait(0x3, TekoFlagWaitAll, 100);
        woke_at = teko_get_tick();
        teko_thread_join(thread);
        teko_thread_free(thread);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    // The result may also carry the unwanted 0x8, so only the awaited bits are compared.
    EXPECT_EQ(result & 0x3u, 0x3u);
    EXPECT_EQ(woke_at, 9u);
}

TEST(ThreadTest, FlagsWaitAllTimesOutAtTheOriginalDeadline) {
    uint32_t result = 0, woke_at = 0;
    const auto run = run_in_thread([&] {
        TekoThreadId waiter = teko_thread_get_current_id();
        Worker setter{[&] {
            for (int i = 0; i < 4; ++i) {
                teko_delay_tick(3);
                teko_thread_flags_set(waiter, 0x1);
            }
            return 0;
        }};
        TekoThread* thread = alloc_worker("Setter", &setter);
        teko_thread_start(thread);
        // Posts of 0x1 at ticks 3, 6 and 9 never complete 0x3. The deadline stays at tick 10
        // rather than restarting after each post.
        result = teko_thread_flags_wait(0x3, TekoFlagWaitAll, 10);
        woke_at = teko_get_tick();
        teko_thread_join(thread);
        teko_thread_free(thread);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_EQ(result, TekoFlagErrorTimeout);
    EXPECT_EQ(woke_at, 10u);
}

// A WaitAll that gives up must not swallow the bits it had gathered: the next waiter still sees
// them, whether they were pending before the wait or arrived during it.
TEST(ThreadTest, FlagsWaitAllThatFailsLeavesGatheredBitsSet) {
    uint32_t after_timeout = 0, after_poll = 0;
    const auto run = run_in_thread([&] {
        TekoThreadId self = teko_thread_get_current_id();
        teko_thread_flags_set(self, 0x4);
        Worker setter{[&] {
            teko_delay_tick(3);
            teko_thread_flags_set(self, 0x1);
            return 0;
        }};
        TekoThread* thread = alloc_worker("Setter", &setter);
        teko_thread_start(thread);
        // 0x4 was pending before and 0x1 arrives at tick 3, but 0x2 never does, so the wait for
        // 0x7 times out at tick 10.
        EXPECT_EQ(teko_thread_flags_wait(0x7, TekoFlagWaitAll, 10), TekoFlagErrorTimeout);
        after_timeout = teko_thread_flags_wait(0x5, TekoFlagWaitAny | TekoFlagNoClear, 0);
        EXPECT_EQ(teko_thread_flags_wait(0x5, TekoFlagWaitAll | TekoFlagNoClear, 0), 0x5u);
        // A failed poll for 0x3, with 0x2 missing, must also leave 0x5 in place; after_poll then
        // reads and clears it.
        EXPECT_EQ(teko_thread_flags_wait(0x3, TekoFlagWaitAll, 0), TekoFlagErrorResource);
        after_poll = teko_thread_flags_wait(0x7, TekoFlagWaitAny, 0);
        teko_thread_join(thread);
        teko_thread_free(thread);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_EQ(after_timeout, 0x5u);
    EXPECT_EQ(after_poll, 0x5u);
}

TekoThreadId isr_flag_target = nullptr;
uint32_t isr_flag_result = 0;
uint32_t isr_wait_result = 0;
void set_flag_isr() {
    // From an interrupt, set succeeds and returns the flags after the change, while waiting is
    // refused.
    isr_flag_result = teko_thread_flags_set(isr_flag_target, 0x10);
    isr_wait_result = teko_thread_flags_wait(0x10, TekoFlagWaitAny, 0);
}

TEST(ThreadTest, FlagsFromAnInterruptWakeTheWaiter) {
    uint32_t result = 0;
    const auto run = run_in_thread([&] {
        isr_flag_target = teko_thread_get_current_id();
        cpu_irq_set_priority(9, 0x20);  // may use the kernel
        cpu_irq_set_handler(9, set_flag_isr);
        cpu_irq_enable(9);
        Worker trigger{[] {
            teko_delay_tick(2);
            cpu_irq_set_pending(9);
            return 0;
        }};
        TekoThread* thread = alloc_worker("Trigger", &trigger);
        teko_thread_start(thread);
        // Blocks without a deadline, so only the interrupt raised by "Trigger" at tick 2 can end
        // it.
        result = teko_thread_flags_wait(0x10, TekoFlagWaitAny, TekoWaitForever);
        teko_thread_join(thread);
        teko_thread_free(thread);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_EQ(result, 0x10u);
    EXPECT_EQ(isr_flag_result, 0x10u);
    EXPECT_EQ(isr_wait_result, TekoFlagErrorISR);
}

// ---- standard output and input ----

struct Captured {
    std::vector<std::string> writes;
};

void capture_write(const char* data, size_t size, void* context) {
    static_cast<Captured*>(context)->writes.emplace_back(data, size);
}

TEST(ThreadTest, OutputIsBufferedUntilALineEnds) {
    Captured captured;
    const auto run = run_in_thread([&] {
        teko_thread_set_stdout_callback(capture_write, &captured);
        EXPECT_EQ(teko_thread_stdout_write("ab", 2), 2u);
        // "ab" and "c" go out as one write "abc\n", and "d" stays buffered.
        EXPECT_EQ(teko_thread_stdout_write("c\nd", 3), 3u);  // flushed at the line feed
        EXPECT_EQ(captured.writes.size(), 1u);
        // The buffered "d" is written on its own before the line.
        EXPECT_EQ(teko_thread_stdout_write("ef\n", 3), 3u);  // a whole line goes straight out
        EXPECT_EQ(teko_thread_stdout_write("gh", 2), 2u);
        // An explicit flush returns 0 and sends the buffered "gh".
        EXPECT_EQ(teko_thread_stdout_flush(), 0);
        EXPECT_EQ(teko_thread_stdout_write("ij", 2), 2u);
        EXPECT_EQ(teko_thread_stdout_write(nullptr, 5), 0u);  // only flushes
        EXPECT_EQ(teko_thread_stdout_write("kl", 2), 2u);
        teko_thread_set_stdout_callback(nullptr, nullptr);  // flushes into the old target
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    // One captured write per flush, in the order the flushes happened.
    EXPECT_THAT(captured.writes, ElementsAre("abc\n", "d", "ef\n", "gh", "ij", "kl"));
}

TEST(ThreadTest, DefaultOutputGoesToTheLogAndIsFlushedWhenTheThreadEnds) {
    const auto run = run_in_thread([] {
        Worker worker{[] {
            // No stdout callback is set, so output goes to the log. The partial line is flushed
            // when "Writer" ends, and "Test" then completes it.
            teko_thread_stdout_write("[partial", 8);
            return 0;
        }};
        TekoThread* thread = alloc_worker("Writer", &worker);
        teko_thread_start(thread);
        teko_thread_join(thread);
        teko_thread_free(thread);
        teko_thread_stdout_write("]\n", 2);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_THAT(run.log, HasSubstr("[partial]\n"));
}

struct Input {
    std::string text;
    TekoWait timeout_seen;
};

// Hands out up to size bytes from the front of text, removes them and records the timeout it was
// given.
size_t read_input(char* buffer, size_t size, TekoWait timeout, void* context) {
    auto* input = static_cast<Input*>(context);
    input->timeout_seen = timeout;
    const size_t n = std::min(size, input->text.size());
    memcpy(buffer, input->text.data(), n);
    input->text.erase(0, n);
    return n;
}

TEST(ThreadTest, InputTakesUnreadBytesFirst) {
    Input input{"xyz", TekoWaitForever};
    const auto run = run_in_thread([&] {
        char buffer[8] = {};
        EXPECT_EQ(teko_thread_stdin_read(buffer, sizeof(buffer), TekoWait{5}),
                  0u);  // nowhere to read from

        TekoThread* self = teko_thread_get_current();
        // Places two bytes in front of whatever the callback supplies.
        teko_string_set_str(self->input.unread_buffer, "ab");
        teko_thread_set_stdin_callback(read_input, &input);
        EXPECT_EQ(teko_thread_stdin_read(buffer, 1, TekoWait{5}), 1u);
        EXPECT_EQ(buffer[0], 'a');
        EXPECT_EQ(input.text, "xyz");  // the unread byte sufficed
        // Takes "b" from the unread buffer and the two missing bytes "xy" from the callback,
        // passing the timeout of 7 through.
        EXPECT_EQ(teko_thread_stdin_read(buffer, 3, TekoWait{7}), 3u);
        EXPECT_EQ(std::string(buffer, 3), "bxy");
        EXPECT_EQ(input.timeout_seen, 7u);
        EXPECT_TRUE(teko_string_empty(self->input.unread_buffer));
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    // Only "z" was never read.
    EXPECT_EQ(input.text, "z");
}

// A kernel task that is not a TekoThread.
KernelTask plain_task;
uint32_t plain_stack[256];
// Writing to standard output from a task without a TekoThread fails a check and halts.
void plain_task_body(void* /*parameter*/) {
    teko_thread_stdout_write("x", 1);
    kernel_task_delete(nullptr);
}

TEST(ThreadTest, StandardOutputNeedsATekoThread) {
    expect_crash(
        [] {
            // Lower than "Test", so that it runs only once "Test" waits.
            KernelTask* task = kernel_task_create_static(&plain_task, plain_task_body, "Plain", 256,
                                                         nullptr, 1, plain_stack);
            // The appid of a plain kernel task reads "system".
            EXPECT_EQ(teko_thread_get_appid(task), std::string("system"));
            // Waiting lets "Plain" run and reach its halting write.
            teko_delay_tick(1);
        },
        "teko_check failed");
}

}  // namespace
