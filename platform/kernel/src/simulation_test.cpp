// Run control of a simulation: event order, cancellation, external input and real-time pacing.
#include <gmock/gmock.h>

#include <thread>

#include "kernel_test_support.h"

namespace sim::testing {
namespace {

using ::testing::ElementsAre;

using SimulationTest = KernelTest;

// Three events at instant 5. The priority-1 event is scheduled first but runs last. The two
// priority-0 events run in the order they were scheduled. The event cancelled at 3 never runs.
TEST_F(SimulationTest, EventsAtOneInstantRunByPriorityThenInsertion) {
    boot([] {});
    simulation_.schedule_at(
        5, [this] { note("late"); }, 1);
    simulation_.schedule_at(
        5, [this] { note("first"); }, 0);
    simulation_.schedule_at(
        5, [this] { note("second"); }, 0);
    EventId cancelled = simulation_.schedule_at(3, [this] { note("cancelled"); });
    EXPECT_TRUE(simulation_.cancel(cancelled));
    // A second cancel of the same id reports false, since the event is already gone.
    EXPECT_FALSE(simulation_.cancel(cancelled));
    // Once the queue is empty and nothing has returned, the run ends idle.
    EXPECT_EQ(run(), StopReason::kIdle);
    EXPECT_THAT(log(), ElementsAre("first", "second", "late"));
}

// A run ends when the context given to boot returns. Running again reports kReturned and does not
// run that context a second time: "main" is logged once.
TEST_F(SimulationTest, ResetContextThatReturnsEndsTheRun) {
    simulation_.boot([this] { note("main"); });
    EXPECT_EQ(run(), StopReason::kReturned);
    EXPECT_EQ(run(), StopReason::kReturned);
    EXPECT_THAT(log(), ElementsAre("main"));
}

TEST_F(SimulationTest, RequestStopFromAnEventEndsTheRun) {
    boot([] {});
    simulation_.schedule_at(10 * kNsPerMs, [this] { simulation_.request_stop(); });
    simulation_.schedule_at(20 * kNsPerMs, [this] { note("after"); });
    // The stop takes effect right after the 10 ms event. The clock stays at that event's time, and
    // the 20 ms event is still queued.
    EXPECT_EQ(simulation_.run_until(nullptr), StopReason::kStopped);
    EXPECT_EQ(simulation_.now(), 10 * kNsPerMs);
    // A new run resumes from the stop, runs the remaining event, then idles.
    EXPECT_EQ(simulation_.run_until(nullptr), StopReason::kIdle);
    EXPECT_THAT(log(), ElementsAre("after"));
}

class RealtimeTest : public KernelTest {
  public:
    // Every test of this fixture runs the simulation in real-time mode.
    RealtimeTest() : KernelTest(Options{.mode = Mode::kRealtime}) {}
};

TEST_F(RealtimeTest, ExternalInputArrivesAsAnEventAtItsArrivalTime) {
    // Static so that the IRQ handler, a lambda without captures, can reach the semaphore.
    static KernelSemaphore block;
    static KernelSemaphore* sem;
    boot([this] {
        sem = kernel_semaphore_create_binary_static(&block);
        // IRQ 9's handler gives the semaphore from interrupt context, which wakes Waiter.
        cpu_irq_set_handler(9, [] { kernel_semaphore_give_from_isr(sem, nullptr); });
        cpu_irq_enable(9);
        spawn("Waiter", 5, [this] {
            kernel_semaphore_take(sem, kKernelWaitForever);
            note("woken by input");
            Simulation::current()->request_stop();
        });
    });
    // Another host thread injects the input; post_external turns it into an event that pends IRQ
    // 9.
    std::thread io([this] { simulation_.post_external([] { cpu_irq_set_pending(9); }); });
    // 60 s is only a bound. The stop comes from Waiter's request_stop, so the clock ends below it.
    EXPECT_EQ(simulation_.run_until(nullptr, 60 * kNsPerSecond), StopReason::kStopped);
    io.join();
    EXPECT_THAT(log(), ElementsAre("woken by input"));
    EXPECT_LT(simulation_.now(), 60 * kNsPerSecond);
}

}  // namespace
}  // namespace sim::testing
