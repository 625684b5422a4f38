// Task stacks: each task's own area, its watermark, overflow into the guard, and frames that
// unwind when a task is deleted or the simulation ends.
#include <gmock/gmock.h>

#include <cstring>

#include "kernel_test_support.h"

namespace sim::testing {
namespace {

using ::testing::HasSubstr;

using StackTest = KernelTest;

constexpr uint32_t kDepthWords = 256;

// Uses `bytes` of stack below the caller.
__attribute__((noinline)) void use_stack(size_t bytes) {
    volatile char frame[1024];
    std::memset(const_cast<char*>(frame), 0x5A, sizeof(frame));
    if (bytes > sizeof(frame)) {
        use_stack(bytes - sizeof(frame));
    }
    frame[0] = frame[1];
}

__attribute__((noinline)) size_t recurse_for_ever(size_t depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth > 100'000'000) {
        return 0;
    }
    return recurse_for_ever(depth + 1) + frame[0];
}

TEST_F(StackTest, WatermarkIsMeasuredOnEachTasksOwnStack) {
    uint32_t fresh = 0;
    uint32_t deep = 0;
    uint32_t shallow = 0;
    boot([&] {
        spawn("Deep", 5, [&] {
            fresh = kernel_task_stack_high_water(nullptr);
            use_stack(64 * 1024);
            deep = kernel_task_stack_high_water(nullptr);
        });
        spawn("Shallow", 4, [&] {
            use_stack(1024);
            shallow = kernel_task_stack_high_water(nullptr);
        });
    });
    EXPECT_EQ(run(), StopReason::kIdle);
    // Some of the stack is in use from the start, never all of it.
    EXPECT_GT(fresh, 0u);
    EXPECT_LT(fresh, kDepthWords);
    // Going deeper lowers the mark; another task's use does not.
    EXPECT_GT(deep, 0u);
    EXPECT_LT(deep, fresh);
    EXPECT_GT(shallow, deep);
}

TEST_F(StackTest, OverflowIsReportedThroughTheHookAndHalts) {
#if defined(__SANITIZE_THREAD__)
    // The report runs in the fault handler and records the halt message on the host heap, which
    // ThreadSanitizer reports as a signal-unsafe call.
    GTEST_SKIP() << "the overflow report allocates inside the fault handler";
#endif
    boot([this] {
        spawn("Calm", 4, [] { kernel_task_delay(1000); });
        spawn("Deep", 5, [] { recurse_for_ever(0); });
    });
    EXPECT_EQ(run(), StopReason::kHalted);
    EXPECT_THAT(simulation_.halt_message(), HasSubstr("stack overflow in task \"Deep\""));
    // The halt freezes every task: time no longer moves.
    EXPECT_EQ(run(), StopReason::kHalted);
    EXPECT_EQ(simulation_.tick(), 0u);
}

struct Flag {
    bool* raised;
    ~Flag() { *raised = true; }
};

TEST(StackUnwindTest, FramesOfDeletedAndRemainingTasksUnwind) {
    bool deleted_unwound = false;
    bool remaining_unwound = false;
    {
        struct Bodies {
            bool* deleted;
            bool* remaining;
        } bodies{&deleted_unwound, &remaining_unwound};
        Simulation simulation;
        static KernelTask victim;
        static KernelTask waiter;
        static uint32_t stacks[2][kDepthWords];
        simulation.boot([&] {
            kernel_task_create_static(
                &victim,
                [](void* p) {
                    Flag flag{static_cast<Bodies*>(p)->deleted};
                    kernel_task_suspend(nullptr);
                },
                "Victim", kDepthWords, &bodies, 3, stacks[0]);
            kernel_task_create_static(
                &waiter,
                [](void* p) {
                    kernel_task_delay(10);
                    kernel_task_delete(&victim);
                    Flag flag{static_cast<Bodies*>(p)->remaining};
                    kernel_task_suspend(nullptr);
                },
                "Waiter", kDepthWords, &bodies, 2, stacks[1]);
            kernel_scheduler_start();
        });
        EXPECT_EQ(simulation.run_until(nullptr), StopReason::kIdle);
        EXPECT_TRUE(deleted_unwound);
        EXPECT_FALSE(remaining_unwound);
    }
    EXPECT_TRUE(remaining_unwound);
}

}  // namespace
}  // namespace sim::testing
