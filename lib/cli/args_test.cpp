/*
 * Checks the argument readers against tables of inputs, and two terminal helpers through a pipe.
 * Every case runs in a thread checked by expect_completed, or by expect_crash where a failed check
 * must abort. Strings are allocated and freed per case, so each starts fresh. The usage and ETX
 * tests give one side of a pipe to a command thread as its standard I/O and read or feed the other
 * side.
 */
#include "cli/args.h"

#include <string>

#include "cli/cli.h"
#include "cli_test/support.h"
#include "print/libc.h"
#include "teko/core/string.h"

namespace {

using cli_test::expect_completed;
using cli_test::expect_crash;
using cli_test::kCheckFailed;
using teko::testing::run_in_thread;

std::string text(const TekoString* string) {
    return teko_string_get_cstr(string);
}

TEST(CliArgsTest, FirstWordLength) {
    expect_completed(run_in_thread([] {
        for (auto [input, length] : {std::pair<const char*, size_t>{"", 0},
                                     {"top", 3},
                                     {"top 10", 3},
                                     {" x", 0},
                                     {"a  b", 1}}) {
            TekoString* args = teko_string_alloc_set_str(input);
            EXPECT_EQ(args_get_first_word_length(args), length) << input;
            teko_string_free(args);
        }
    }));
}

TEST(CliArgsTest, StringReaderTakesOneWordAndTrimsTheRest) {
    struct Case {
        const char* input;
        bool ok;
        const char* word;
        const char* rest;
    };
    const Case cases[] = {
        {"debug", true, "debug", ""},
        {"one  two \r\n", true, "one", "two"},
        {"\"quoted text\"", true, "\"quoted", "text\""},  // no quoting
        {" lead", false, "", " lead"},
        {"", false, "", ""},
    };
    expect_completed(run_in_thread([&cases] {
        for (const Case& c : cases) {
            TekoString* args = teko_string_alloc_set_str(c.input);
            TekoString* word = teko_string_alloc();
            EXPECT_EQ(args_read_string_and_trim(args, word), c.ok) << c.input;
            EXPECT_EQ(text(word), c.word) << c.input;
            EXPECT_EQ(text(args), c.rest) << c.input;
            teko_string_free(word);
            teko_string_free(args);
        }
    }));
}

TEST(CliArgsTest, IntReaderDetectsTheBase) {
    struct Case {
        const char* input;
        bool ok;
        int value;
        const char* rest;
    };
    const Case cases[] = {
        {"0x1F second", true, 31, "second"},
        {"0b101", true, 5, ""},
        {"017", true, 15, ""},
        {"-250 \t", true, -250, ""},
        {"0", true, 0, ""},
        {"abc 1", false, -1, "abc 1"},
        {"99999999999", false, -1, "99999999999"},
        {" 5", false, -1, " 5"},
        {"", false, -1, ""},
    };
    expect_completed(run_in_thread([&cases] {
        for (const Case& c : cases) {
            TekoString* args = teko_string_alloc_set_str(c.input);
            // Starts at -1, so the failing cases show that the value is left alone.
            int value = -1;
            EXPECT_EQ(args_read_int_and_trim(args, &value), c.ok) << c.input;
            EXPECT_EQ(value, c.value) << c.input;
            EXPECT_EQ(text(args), c.rest) << c.input;
            teko_string_free(args);
        }
    }));
}

TEST(CliArgsTest, HexReaderNeedsExactlyTwoDigitsPerByteAndKeepsTheWord) {
    expect_completed(run_in_thread([] {
        uint8_t bytes[4] = {};
        TekoString* args = teko_string_alloc_set_str("DEADbeef next");
        // The string still holds the word afterwards, since the hex reader does not consume it.
        EXPECT_TRUE(args_read_hex_bytes(args, bytes, 4));
        EXPECT_EQ(bytes[0], 0xDE);
        EXPECT_EQ(bytes[3], 0xEF);
        EXPECT_EQ(text(args), "DEADbeef next");

        // Seven digits, nine digits, a non-hex digit and an empty word each fail the length or
        // digit check.
        for (const char* bad : {"DEADbee", "DEADbeef0", "DEADbeeg", ""}) {
            teko_string_set_str(args, bad);
            EXPECT_FALSE(args_read_hex_bytes(args, bytes, 4)) << bad;
        }
        teko_string_set_str(args, "");
        // With count 0 only an empty first word passes, and the buffer may then be null.
        EXPECT_TRUE(args_read_hex_bytes(args, nullptr, 0));
        teko_string_free(args);
    }));
}

TEST(CliArgsTest, UsageLines) {
    expect_completed(run_in_thread([] {
        PipeSideBundle pipe = pipe_alloc(256, 1);
        cli_test::Terminal terminal(pipe.alices_side);
        cli_test::TestThread command("Cmd", [&] {
            pipe_install_as_stdio(pipe.bobs_side);
            cli_print_usage("log", "[level]", nullptr);
            teko_libc_fflush(nullptr);
        });
        command.join();
        // Without an illegal option only the usage line is printed.
        EXPECT_EQ(terminal.read(), "usage: log [level]");
        cli_test::TestThread command2("Cmd", [&] {
            pipe_install_as_stdio(pipe.bobs_side);
            cli_print_usage("top", "[interval]", "x");
            teko_libc_fflush(nullptr);
        });
        command2.join();
        // An illegal option adds its own line before the usage, separated by CR LF.
        EXPECT_EQ(terminal.read(), "top: illegal option -- x\r\nusage: top [interval]");
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    }));
    // A null command name fails a check and ends the thread.
    expect_crash(run_in_thread([] { cli_print_usage(nullptr, "u", nullptr); }), kCheckFailed);
}

TEST(CliArgsTest, EtxPollConsumesOneCharacter) {
    expect_completed(run_in_thread([] {
        PipeSideBundle pipe = pipe_alloc(64, 1);
        cli_test::TestThread command("Cmd", [&] {
            pipe_install_as_stdio(pipe.bobs_side);
            EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
            pipe_send(pipe.alices_side, "a\x03z", 3);
            // The poll reads one character and discards it when it is not ETX (0x03), so 'a' is
            // gone.
            EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));  // 'a' lost
            EXPECT_TRUE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
            EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 1u);
            pipe_free(pipe.alices_side);
            // With the sending side freed, the pipe counts as broken; that is reported without
            // consuming the remaining 'z'.
            EXPECT_TRUE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
            EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 1u);  // broken wins, 'z' stays
        });
        command.join();
        pipe_free(pipe.bobs_side);
    }));
}

}  // namespace
