/*
 * Checks the logger from inside simulated threads: each test runs its body through run_in_thread
 * and then inspects the run's stop reason, halt message or captured log. Most tests register
 * append_to, which collects every piece handed to a handler, and compare the exact bytes, escape
 * codes included. The cases cover line layout, level filtering and styles, level names, handler
 * identity and order, raw number output, null checks, lines from an interrupt and the early store.
 */
#include "teko/core/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/cpu.h"
#include "teko/core/thread.h"
#include "teko/testing/harness.h"

namespace {

using teko::testing::run_in_thread;
using ::testing::HasSubstr;
using ::testing::Not;

void append_to(const uint8_t* data, size_t size, void* context) {
    // Appends by length, so embedded NUL bytes are kept.
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
}

TEST(LogTest, LineHasTickColourLevelTagAndCrLf) {
    std::string out;
    const auto run = run_in_thread([&] {
        teko_log_add_handler({append_to, &out});
        // Advances the tick to 42, which starts every line below.
        teko_delay_tick(42);
        TEKO_LOG_I("Tag", "hello %d %s", 5, "world");
        // An empty message still produces the header and CRLF.
        TEKO_LOG_E("Other", "%s", "");
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_EQ(out,
              "42 \x1b[0;32m[I][Tag] \x1b[0mhello 5 world\r\n"
              "42 \x1b[0;31m[E][Other] \x1b[0m\r\n");
}

struct LevelCase {
    TekoLogLevel level;
    const char* prefix;
    bool shown_at_warn;
};

TEST(LogTest, LevelFiltersAndStyles) {
    const LevelCase cases[] = {
        {TekoLogLevelDefault, "0 \x1b[0m[ ][T] \x1b[0m", true},
        {TekoLogLevelNone, "0 \x1b[0m[ ][T] \x1b[0m", true},
        {TekoLogLevelError, "0 \x1b[0;31m[E][T] \x1b[0m", true},
        {TekoLogLevelWarn, "0 \x1b[0;33m[W][T] \x1b[0m", true},
        {TekoLogLevelInfo, "0 \x1b[0;32m[I][T] \x1b[0m", false},
        {TekoLogLevelDebug, "0 \x1b[0;34m[D][T] \x1b[0m", false},
        {TekoLogLevelTrace, "0 \x1b[0;35m[T][T] \x1b[0m", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        std::string at_trace, at_warn;
        const auto run = run_in_thread([&] {
            teko_log_set_level(TekoLogLevelTrace);
            teko_log_add_handler({append_to, &at_trace});
            teko_log_print_format(c.level, "T", "x");
            // Removed before the second half so that the Warn output does not also land in
            // at_trace.
            teko_log_remove_handler({append_to, &at_trace});
            teko_log_set_level(TekoLogLevelWarn);
            teko_log_add_handler({append_to, &at_warn});
            teko_log_print_format(c.level, "T", "x");
        });
        ASSERT_EQ(run.reason, sim::StopReason::kCondition);
        EXPECT_EQ(at_trace, std::string(c.prefix) + "x\r\n");
        EXPECT_EQ(at_warn, c.shown_at_warn ? at_trace : "");
    }
}

TEST(LogTest, LevelDefaultMeansInfoAndAboveTraceIsRefused) {
    TekoLogLevel after_default = TekoLogLevelNone;
    const auto run = run_in_thread([&] {
        EXPECT_EQ(teko_log_get_level(), TekoLogLevelDebug);  // the harness's start-up level
        teko_log_set_level(TekoLogLevelDefault);
        after_default = teko_log_get_level();
        // 7 is one past Trace, so the check in teko_log_set_level halts the run.
        teko_log_set_level(static_cast<TekoLogLevel>(7));
    });
    EXPECT_EQ(after_default, TekoLogLevelInfo);
    EXPECT_EQ(run.halt_message, "teko_check failed");
}

TEST(LogTest, LevelTableConvertsBothWays) {
    const char* names[] = {"default", "none", "error", "warn", "info", "debug", "trace"};
    for (uint8_t level = 0; level < kTekoLogLevelCount; ++level) {
        const char* text = nullptr;
        ASSERT_TRUE(teko_log_level_to_string(static_cast<TekoLogLevel>(level), &text));
        EXPECT_STREQ(text, names[level]);
        TekoLogLevel parsed = TekoLogLevelNone;
        ASSERT_TRUE(teko_log_level_from_string(names[level], &parsed));
        EXPECT_EQ(parsed, level);
    }
    const char* text = "untouched";
    // 7 has no table entry, so the lookup fails and leaves text as it was.
    EXPECT_FALSE(teko_log_level_to_string(static_cast<TekoLogLevel>(7), &text));
    EXPECT_STREQ(text, "untouched");
    TekoLogLevel level = TekoLogLevelWarn;
    // Matching is exact: a different case, empty text, a trailing space and an unknown name all
    // fail, leaving level at Warn.
    for (const char* bad : {"Trace", "", "trace ", "verbose"}) {
        EXPECT_FALSE(teko_log_level_from_string(bad, &level)) << bad;
    }
    EXPECT_EQ(level, TekoLogLevelWarn);
}

TEST(LogTest, HandlersAreUniqueAndCalledNewestFirst) {
    std::string out;
    std::vector<bool> results;
    const auto run = run_in_thread([&] {
        const TekoLogHandler first{[](const uint8_t*, size_t, void* context) {
                                       static_cast<std::string*>(context)->append("1");
                                   },
                                   &out};
        const TekoLogHandler second{[](const uint8_t*, size_t, void* context) {
                                        static_cast<std::string*>(context)->append("2");
                                    },
                                    &out};
        results.push_back(teko_log_add_handler(first));
        results.push_back(teko_log_add_handler(second));
        results.push_back(teko_log_add_handler(first));  // the same again
        // Two distinct handlers and a refused duplicate: "x" reaches second then first, writing
        // "21".
        teko_log_puts("x");
        results.push_back(teko_log_remove_handler(second));
        // Removing a handler that is no longer present returns false.
        results.push_back(teko_log_remove_handler(second));
        // Only first is left, adding "1" for "211" in total.
        teko_log_puts("x");
        // The same callback with a different context counts as a different handler, so it is added
        // and then removed.
        results.push_back(teko_log_add_handler({first.callback, nullptr}));  // another context
        results.push_back(teko_log_remove_handler({first.callback, nullptr}));
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_EQ(out, "211");
    EXPECT_EQ(results, (std::vector<bool>{true, true, false, true, false, true, true}));
}

TEST(LogTest, RawOutputWritesNumbersAndText) {
    std::string out;
    const auto run = run_in_thread([&] {
        teko_log_add_handler({append_to, &out});
        // 0x2A, 0 and 0xFFFFFFFF give "2a", "0" and "ffffffff": lower case, no prefix, no padding.
        teko_log_puthex32(0x2A);
        teko_log_puts(",");
        teko_log_puthex32(0);
        teko_log_puts(",");
        teko_log_puthex32(0xFFFFFFFFu);
        teko_log_puts(",");
        teko_log_putu32(0);
        teko_log_puts(",");
        teko_log_putu32(4294967295u);
        const uint8_t raw[] = {'a', 0, 'b'};
        // Raw bytes pass through by size, NUL included.
        teko_log_tx(raw, sizeof(raw));
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_EQ(out, std::string("2a,0,ffffffff,0,4294967295") + std::string("a\0b", 3));
}

TEST(LogTest, NullArgumentsFailACheck) {
    EXPECT_EQ(run_in_thread([] { teko_log_puts(nullptr); }).halt_message, "teko_check failed");
    EXPECT_EQ(run_in_thread([] {
                  teko_log_add_handler({nullptr, nullptr});
              }).halt_message,
              "teko_check failed");
}

// ---- interrupts ----

void log_from_isr() {
    // Longer than 64 characters, so the interrupt path sends it in several pieces.
    TEKO_LOG_W("Isr", "from %s, a line longer than one piece of the stack buffer", "isr");
}

// While a thread's line is being written, the handler pends an interrupt that logs too.
void pend_while_writing(const uint8_t* data, size_t size, void* context) {
    auto* out = static_cast<std::string*>(context);
    out->append(reinterpret_cast<const char*>(data), size);
    // Only the thread's "during" piece pends the interrupt, from inside the handler call while the
    // thread still owns the logger.
    if (std::string(reinterpret_cast<const char*>(data), size) == "during") {
        cpu_irq_set_pending(13);
    }
}

TEST(LogTest, InterruptLinesPassWhenTheLoggerIsFreeAndAreDroppedOtherwise) {
    std::string out;
    const auto run = run_in_thread([&] {
        cpu_irq_set_priority(13, 0x20);
        cpu_irq_set_handler(13, log_from_isr);
        cpu_irq_enable(13);
        // Three ticks pass, so the interrupt line starts with 3.
        teko_delay_tick(3);
        cpu_irq_set_pending(13);  // the logger is free: the line is written
        teko_log_add_handler({pend_while_writing, &out});
        teko_log_puts("during");  // this thread holds the logger: the line is dropped
        teko_log_puts("|");
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_THAT(run.log,
                HasSubstr("3 \x1b[0;33m[W][Isr] \x1b[0mfrom isr, a line longer than one piece of "
                          "the stack buffer\r\n"));
    // Had the interrupt line got through it would appear here too, since pend_while_writing
    // appends every piece it receives.
    EXPECT_EQ(out, "during|");
    EXPECT_EQ(run.log.find("[W][Isr]"), run.log.rfind("[W][Isr]"));  // only the first line
}

// Start-up logs before the log port exists: the first handler to attach gets those lines, in
// order and once; the early store keeps the first 512 bytes of them.
TEST(LogTest, LinesBeforeTheFirstHandlerGoToItOnce) {
    std::string first, second, logged_early;
    const auto run = run_in_thread([&] {
        teko_log_init();  // a logger nobody listens to yet, as at reset
        teko_log_set_level(TekoLogLevelDebug);
        for (int i = 0; i < 20; ++i) {
            TEKO_LOG_D("Early", "line %02d of the start-up", i);
            // Each expected line is 49 bytes (24 of header, 23 of text, CRLF), so the 20 lines
            // total 980 and the 512-byte store stops inside the header of the eleventh.
            logged_early += "0 \x1b[0;34m[D][Early] \x1b[0mline " + std::string(i < 10 ? "0" : "") +
                            std::to_string(i) + " of the start-up\r\n";
        }
        // The first handler receives the stored 512 bytes at once, then the live lines.
        teko_log_add_handler({append_to, &first});
        TEKO_LOG_I("Late", "attached");
        // Attaches after the store is handed out, so it sees only the line that follows.
        teko_log_add_handler({append_to, &second});
        TEKO_LOG_I("Late", "both");
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    ASSERT_GT(logged_early.size(), 512u);
    EXPECT_EQ(first.substr(0, 512), logged_early.substr(0, 512));
    // Live output follows straight after the truncated store, with nothing between.
    EXPECT_THAT(first.substr(512), ::testing::StartsWith("0 \x1b[0;32m[I][Late] \x1b[0mattached"));
    EXPECT_EQ(second, "0 \x1b[0;32m[I][Late] \x1b[0mboth\r\n");
}

}  // namespace
