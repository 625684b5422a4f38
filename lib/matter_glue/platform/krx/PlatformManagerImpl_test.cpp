// The platform manager, system layer, clock and log sink on the simulated kernel.
#include "krx/PlatformManagerImpl.h"

#include <gtest/gtest.h>

#include "glue_test_support.h"
#include "krx/SystemLayerImplTeko.h"
#include "matter/support/logging/CHIPLogging.h"
#include "matter/system/SystemClock.h"
#include "teko/core/thread.h"

namespace {

using chip::DeviceLayer::PlatformMgr;
using chip::System::SystemLayerImpl;
using namespace chip::System::Clock;

// Tick at which on_timer last ran. It is written on the MatterLoop thread and read by the test
// body after its delay.
uint32_t g_fired_at = 0;
// Number of times on_timer has run; the test that checks it resets it first.
int g_fired = 0;

// Shared callback for every timer here. Timers are matched by their callback and state pointer, so
// the timers started in TimerPoolHoldsThirtyTwo stay distinct only through their &state arguments.
void on_timer(chip::System::Layer* /*layer*/, void* /*state*/) {
    g_fired_at = teko_get_tick();
    ++g_fired;
}

// Setting real time to 0 clears it: SetClock_RealTime stores a boot offset of 0 when the given
// time is not past the monotonic clock, and GetClock_RealTimeMS treats 0 as unset. After start-up,
// real time is the value set at start-up plus the time since.
TEST(MatterPlatform, RealTimeIsUnsetUntilStartUp) {
    auto run = krx_test::run_with_records([] {
        SetClock_RealTime(Microseconds64(0));
        Milliseconds64 now{};
        EXPECT_EQ(GetClock_RealTimeMS(now), CHIP_ERROR_REAL_TIME_NOT_SYNCED);
        Microseconds64 now_us{};
        EXPECT_EQ(GetClock_RealTime(now_us), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);

        teko_delay_ms(1500);
        const uint64_t started_ms = GetMonotonicMilliseconds64().count();
        krx_test::start_matter_thread();
        teko_delay_ms(2000);
        ASSERT_EQ(GetClock_RealTimeMS(now), CHIP_NO_ERROR);
        // 2000-01-01 at start-up, then the time since.
        const uint64_t since_start_ms = GetMonotonicMilliseconds64().count() - started_ms;
        // The lower bound has 5 ms of slack because started_ms is read before start_matter_thread,
        // so the clock is set slightly later than started_ms, and the value is also truncated to
        // milliseconds.
        EXPECT_GE(now.count(), 946684800000ull + since_start_ms - 5);
        EXPECT_LE(now.count(), 946684800000ull + since_start_ms);
    });
    EXPECT_EQ(run.halt_message, "") << run.log;
}

TEST(MatterPlatform, SecondEventLoopIsRefused) {
    auto run = krx_test::run_with_records([] {
        krx_test::start_matter_thread();
        // This call is made on the test thread while MatterLoop already runs the loop, so it must
        // log the refusal that the test looks for below.
        PlatformMgr().RunEventLoop();  // returns at once: the loop runs on MatterLoop
    });
    EXPECT_EQ(run.halt_message, "") << run.log;
    EXPECT_NE(run.log.find("Error trying to run the event loop while it is already running"),
              std::string::npos)
        << run.log;
}

TEST(MatterPlatform, TimerStartedFromAnotherThreadWakesTheLoop) {
    g_fired = 0;
    auto run = krx_test::run_with_records([] {
        krx_test::start_matter_thread();
        teko_delay_ms(10);  // the loop waits on its queue
        PlatformMgr().LockChipStack();
        const uint32_t started = teko_get_tick();
        // Trace: the deadline is first started+50. The second StartTimer cancels that node before
        // adding one at started+120, so exactly one fire is expected between ticks started+119 and
        // started+122.
        EXPECT_EQ(SystemLayerImpl().StartTimer(Timeout(50), on_timer, nullptr), CHIP_NO_ERROR);
        // Restarting the same timer keeps one, with the later deadline.
        EXPECT_EQ(SystemLayerImpl().StartTimer(Timeout(120), on_timer, nullptr), CHIP_NO_ERROR);
        PlatformMgr().UnlockChipStack();
        teko_delay_ms(300);
        EXPECT_EQ(g_fired, 1);
        EXPECT_GE(g_fired_at, started + 119);
        EXPECT_LE(g_fired_at, started + 122);
    });
    EXPECT_EQ(run.halt_message, "") << run.log;
}

// The pool has 32 nodes, and ScheduleWork takes its nodes from the same pool as the timers.
TEST(MatterPlatform, TimerPoolHoldsThirtyTwo) {
    auto run = krx_test::run_with_records([] {
        krx_test::start_matter_thread();
        PlatformMgr().LockChipStack();
        static int states[40];
        CHIP_ERROR last = CHIP_NO_ERROR;
        size_t started = 0;
        for (int& state : states) {
            last = SystemLayerImpl().StartTimer(Timeout(60000), on_timer, &state);
            if (last != CHIP_NO_ERROR) {
                break;
            }
            ++started;
        }
        // The operational-hours timer holds one node already.
        EXPECT_EQ(started, 31u);
        EXPECT_EQ(last.AsInteger(), 0x0Bu);
        EXPECT_EQ(SystemLayerImpl().TimerStatistics().inUse, 32u);
        EXPECT_EQ(SystemLayerImpl().ScheduleWork(on_timer, nullptr), CHIP_ERROR_NO_MEMORY);
        // Freeing one timer node is enough for ScheduleWork to succeed; that work then runs later
        // on the loop, which releases its node.
        SystemLayerImpl().CancelTimer(on_timer, &states[0]);
        EXPECT_EQ(SystemLayerImpl().ScheduleWork(on_timer, nullptr), CHIP_NO_ERROR);
        // This also cancels states[0] again, which does nothing because no node matches it any
        // more.
        for (int& state : states) {
            SystemLayerImpl().CancelTimer(on_timer, &state);
        }
        PlatformMgr().UnlockChipStack();
    });
    EXPECT_EQ(run.halt_message, "") << run.log;
}

// Text containing % characters, passed as an argument, must appear verbatim. The test also checks
// the level prefixes and that a "\b[" sequence appears in the output.
TEST(MatterPlatform, LogTextIsNotAFormat) {
    auto run = krx_test::run_with_records([] {
        ChipLogError(DeviceLayer, "%s", "100% sure, %s %d");
        ChipLogDetail(Zcl, "detail %u", 7u);
    });
    EXPECT_EQ(run.halt_message, "") << run.log;
    EXPECT_NE(run.log.find("[E][Matter]"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("100% sure, %s %d"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("[D][Matter]"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("\b["), std::string::npos) << run.log;
}

}  // namespace
