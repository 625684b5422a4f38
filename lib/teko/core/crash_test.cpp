/*
 * Tests for the crash report. Each test makes code fail, inside run_in_thread or a bare
 * simulation, through teko_crash, teko_check, an assert, a libc hook or a kernel check. It then
 * checks that the simulation halted with the expected message and that the captured log holds or
 * ends with the report. The expected report is rebuilt from the helpers below: a [CRASH][context]
 * line, r0 to r11 and lr all reading 0, a stack watermark line for threads only, three heap
 * figures and the halt lines. Later tests crash inside log handlers and during the report itself,
 * and check that the next run starts with no crash message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "kernel/cpu.h"
#include "kernel/kernel.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/memmgr.h"
#include "teko/core/thread.h"
#include "teko/testing/harness.h"
#include "teko_hal/interrupt.h"

// Declared here so the cases below can enter the libc abort and assert-failure paths directly.
extern "C" [[noreturn]] void teko_libc_abort();
extern "C" [[noreturn]] void teko_libc_assert_fail(const char* assertion, const char* file,
                                                   unsigned int line, const char* function);

namespace {

using teko::testing::run_in_thread;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// The three figures of the report's heap section, in the order the report prints them.
struct HeapFigures {
    size_t total, free, minimum;
};

// Called in the crashing context just before the crash, so the figures match what the report
// prints; an allocation in between would make them differ.
HeapFigures heap_now() {
    return {memmgr_get_total_heap(), memmgr_get_free_heap(), memmgr_get_minimum_free_heap()};
}

// Builds the expected register block: r0 through r11, then lr, each on its own "\r\n\t" line with
// value 0; for example i = 0 adds "\r\n\tr0 : 0".
std::string registers() {
    std::string text;
    for (int i = 0; i < 12; ++i) {
        text += "\r\n\tr" + std::to_string(i) + " : 0";
    }
    return text + "\r\n\tlr : 0";
}

// Labels are padded so the colons line up, and the block ends with "\r\n\n" right before the halt
// lines.
std::string heap_lines(const HeapFigures& heap) {
    return "\r\n\t     heap total: " + std::to_string(heap.total) +
           "\r\n\t      heap free: " + std::to_string(heap.free) +
           "\r\n\t heap watermark: " + std::to_string(heap.minimum) + "\r\n\n";
}

// Every report ends with this text, so each test compares the tail of the log against it.
const char* const kHaltLines = "\r\nSystem halted. Connect debugger for more info\r\n\x1b[0m\r\n";

// A crash in a thread is reported with the context Test and has a stack watermark line between the
// registers and the heap figures.
TEST(CrashTest, ReportInAThread) {
    HeapFigures heap{};
    uint32_t watermark = 0;
    const auto run = run_in_thread([&] {
        heap = heap_now();
        watermark = teko_thread_get_stack_space(teko_thread_get_current_id());
        teko_crash("Boom");
    });
    // ASSERT stops the test here, because the checks after it only make sense on a halted run's
    // log.
    ASSERT_EQ(run.reason, sim::StopReason::kHalted);
    EXPECT_EQ(run.halt_message, "Boom");
    // The message is still readable after the run, from outside the crashed thread.
    EXPECT_STREQ(teko_crash_get_message(), "Boom");
    // The watermark is measured on the host's stack: only its place in the report is fixed.
    const std::regex watermark_figure("stack watermark: [0-9]+");
    EXPECT_THAT(std::regex_replace(run.log, watermark_figure, "stack watermark: N"),
                EndsWith("\r\n\x1b[0;31m[CRASH][Test] Boom" + registers() +
                         "\r\n\tstack watermark: N" + heap_lines(heap) + kHaltLines));
    EXPECT_LE(watermark, 4096u);
}

// Global because crash_isr is a plain handler pointer with no context to capture into.
HeapFigures isr_heap;
void crash_isr() {
    isr_heap = heap_now();
    teko_crash("In the handler");
}

// The handler is given a priority, enabled and made pending, so it runs and crashes in interrupt
// context; the report must go straight from the registers to the heap figures.
TEST(CrashTest, ReportInAnInterruptHandlerNamesTheInterruptAndHasNoStackLine) {
    constexpr uint32_t kIrq = 14;
    const auto run = run_in_thread([] {
        cpu_irq_set_priority(kIrq, 0x20);
        cpu_irq_set_handler(kIrq, crash_isr);
        cpu_irq_enable(kIrq);
        cpu_irq_set_pending(kIrq);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kHalted);
    EXPECT_EQ(run.halt_message, "In the handler");
    // The name lookup takes the exception number, not the IRQ number; with no name, the report
    // shows that number in decimal.
    const uint32_t exception = kCpuFirstExternalException + kIrq;
    const char* name = teko_hal_interrupt_get_name(exception);
    const std::string context = name != nullptr ? name : std::to_string(exception);
    EXPECT_THAT(run.log, EndsWith("\r\n\x1b[0;31m[CRASH][ISR " + context + "] In the handler" +
                                  registers() + heap_lines(isr_heap) + kHaltLines));
}

// boot runs the function before any thread exists, so the report names main and prints a stack
// watermark of 0.
TEST(CrashTest, ReportBeforeTheSchedulerIsFromMain) {
    sim::Simulation simulation;
    std::string log;
    simulation.boot([&log] {
        teko_log_init();
        // The handler gets raw bytes plus a size, with no terminator, and appends them to the
        // string passed as its context.
        teko_log_add_handler({[](const uint8_t* data, size_t size, void* context) {
                                  static_cast<std::string*>(context)->append(
                                      reinterpret_cast<const char*>(data), size);
                              },
                              &log});
        teko_check(false);
    });
    EXPECT_EQ(simulation.run_until(nullptr), sim::StopReason::kHalted);
    EXPECT_EQ(simulation.halt_message(), "teko_check failed");
    EXPECT_THAT(log, HasSubstr("[CRASH][main] teko_check failed\r\n\tr0 : 0"));
    EXPECT_THAT(log, HasSubstr("\tstack watermark: 0\r\n"));
}

// One fatal path and the halt message it must produce.
struct MessageCase {
    const char* name;
    std::function<void()> crash;
    const char* message;
};

// A null message falls back to "Fatal Error", libc abort gives "AbortHandler", and assert_fail
// uses the assertion text. Both the kernel hook and blocking inside a critical section produce the
// kernel's assert message.
TEST(CrashTest, EveryFatalPathEndsInTheReport) {
    const MessageCase cases[] = {
        {"check", [] { teko_check(1 == 2); }, "teko_check failed"},
        {"assert", [] { teko_assert(1 == 2); }, "teko_assert failed"},
        {"null message", [] { teko_crash(nullptr); }, "Fatal Error"},
        {"abort", [] { teko_libc_abort(); }, "AbortHandler"},
        {"assert_fail",
         [] { teko_libc_assert_fail("list != ((void *)0)", "file.c", 12, "function"); },
         "list != ((void *)0)"},
        {"kernel misuse", [] { kernel_hook_assert_failed("kernel.c", 1); }, "FreeRTOS Assert"},
        {"blocking in a critical section",
         [] {
             // Delaying while a critical section is held makes the kernel's own check fail.
             __teko_critical_enter();
             kernel_task_delay(1);
         },
         "FreeRTOS Assert"},
    };
    for (const auto& c : cases) {
        // All cases share one loop, so the case name is attached to any failure.
        SCOPED_TRACE(c.name);
        // Each case gets its own run; the last test shows that a run after a crash starts clean.
        const auto run = run_in_thread(c.crash);
        ASSERT_EQ(run.reason, sim::StopReason::kHalted);
        EXPECT_EQ(run.halt_message, c.message);
        EXPECT_THAT(run.log, HasSubstr(std::string("[CRASH][Test] ") + c.message + "\r\n"));
        EXPECT_THAT(run.log, EndsWith(kHaltLines));
    }
}

// A handler that fails while a line is being written: the crashing thread holds the logger.
void crash_on_trigger(const uint8_t* data, size_t size, void* /*context*/) {
    // Only a chunk equal to "trigger" crashes, so the crash happens while the logger is writing
    // that line.
    if (std::string(reinterpret_cast<const char*>(data), size) == "trigger") {
        teko_crash("Handler failed");
    }
}

// The report must still reach the log although the crashing thread is inside the logger.
TEST(CrashTest, ReportGetsOutWhileTheCrashingThreadHoldsTheLogger) {
    const auto run = run_in_thread([] {
        teko_log_add_handler({crash_on_trigger, nullptr});
        TEKO_LOG_I("Tag", "trigger");
    });
    ASSERT_EQ(run.reason, sim::StopReason::kHalted);
    EXPECT_EQ(run.halt_message, "Handler failed");
    EXPECT_THAT(run.log, HasSubstr("[CRASH][Test] Handler failed\r\n"));
    EXPECT_THAT(run.log, EndsWith(kHaltLines));
}

// A handler that fails on every byte of the report too.
void crash_on_report(const uint8_t* data, size_t size, void* /*context*/) {
    // Any chunk containing "CRASH" crashes again, so the first write of the report triggers a
    // second crash.
    if (std::string(reinterpret_cast<const char*>(data), size).find("CRASH") != std::string::npos) {
        teko_crash("Second");
    }
}

TEST(CrashTest, CrashInsideTheReportKeepsTheFirstMessage) {
    const auto run = run_in_thread([] {
        teko_log_add_handler({crash_on_report, nullptr});
        teko_crash("First");
    });
    ASSERT_EQ(run.reason, sim::StopReason::kHalted);
    // The second crash does not replace the first crash's message.
    EXPECT_EQ(run.halt_message, "First");
}

TEST(CrashTest, TheNextRunStartsClean) {
    EXPECT_EQ(run_in_thread([] { teko_crash("Once"); }).halt_message, "Once");
    const auto run = run_in_thread([] { TEKO_LOG_I("Tag", "still logging"); });
    // kCondition means the run ended normally instead of halting, so the previous crash left no
    // halted state behind.
    EXPECT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_THAT(run.log, HasSubstr("still logging"));
    // The crash message from the previous run has been cleared.
    EXPECT_STREQ(teko_crash_get_message(), "");
}

}  // namespace
