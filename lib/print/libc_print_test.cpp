/*
 * Runs the libc entry points inside run_in_thread, with that thread's standard output and input
 * pointed at a Console that the test can read and fill. run_with_console sets the file-scope
 * console pointer before the run, installs the callbacks from inside the thread before body runs,
 * and clears the pointer afterwards. It also expects the run to stop with
 * sim::StopReason::kCondition and prints the halt message otherwise.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "print/libc.h"
#include "teko/core/thread.h"
#include "teko/testing/harness.h"

namespace {

using teko::testing::run_in_thread;

// What reached the thread's standard output callback, and what its standard input offers.
struct Console {
    // Grows with every chunk that the output callback receives.
    std::string output;
    // Consumed from the front by offer_input.
    std::string input;
};
// Points at run_with_console's local Console only during a run; it is null otherwise.
Console* console;

void capture_output(const char* data, size_t size, void* /*context*/) {
    console->output.append(data, size);
}

// The timeout is ignored. Once input is empty it returns 0, which teko_libc_fgetc turns into EOF.
size_t offer_input(char* buffer, size_t size, TekoWait /*timeout*/, void* /*context*/) {
    const size_t count = std::min(size, console->input.size());
    memcpy(buffer, console->input.data(), count);
    console->input.erase(0, count);
    return count;
}

void run_with_console(void (*body)()) {
    Console local;
    console = &local;
    const auto result = run_in_thread([body] {
        // Installed inside the run so that the callbacks belong to the thread that body executes
        // on.
        teko_thread_set_stdout_callback(capture_output, nullptr);
        teko_thread_set_stdin_callback(offer_input, nullptr);
        body();
    });
    EXPECT_EQ(result.reason, sim::StopReason::kCondition) << result.halt_message;
    console = nullptr;
}

TEST(LibcPrint, OutputGoesToTheThreadsStandardOutput) {
    run_with_console([] {
        EXPECT_EQ(teko_libc_printf("%s=%d", "answer", 42), 9);
        EXPECT_EQ(teko_libc_fflush(stderr), 0);  // another stream: nothing flushed
        EXPECT_EQ(console->output, "");
        EXPECT_EQ(teko_libc_fflush(stdout), 0);
        EXPECT_EQ(console->output, "answer=42");

        console->output.clear();
        EXPECT_EQ(teko_libc_puts("line"), 5);  // line feed only, no carriage return
        EXPECT_EQ(teko_libc_putchar('a'), 1);
        EXPECT_EQ(teko_libc_putc('b', stderr), 1);  // every stream is standard output
        EXPECT_EQ(teko_libc_fputc('c', stdout), 1);
        EXPECT_EQ(teko_libc_io_putc('\n', stdout), 1);
        EXPECT_EQ(console->output, "line\nabc\n");
    });
}

TEST(LibcPrint, InputComesFromTheThreadsStandardInput) {
    run_with_console([] {
        console->input = "xy\xff";
        EXPECT_EQ(teko_libc_getchar(), 'x');
        EXPECT_EQ(teko_libc_fgetc(stderr), EOF);  // another stream: nothing read
        EXPECT_EQ(teko_libc_getc(stdin), 'y');
        EXPECT_EQ(teko_libc_io_getc(stdin), 0xFF);  // a byte, not EOF
        EXPECT_EQ(teko_libc_fgetc(stdin), EOF);     // nothing left
    });
}

TEST(LibcPrint, BufferFormatting) {
    char buffer[8];
    // "%p" of 0xAB is "000000AB", 8 characters. The 8-byte buffer keeps 7 of them plus the
    // terminator, and the call returns 8.
    EXPECT_EQ(teko_libc_snprintf(buffer, sizeof buffer, "%p", reinterpret_cast<void*>(0xAB)), 8);
    EXPECT_STREQ(buffer, "000000A");
}

}  // namespace
