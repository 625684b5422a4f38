/*
 * Drives a shell session inside a test thread, feeding it key bytes and checking the exact
 * terminal output each key produces. It covers history recall, cursor movement, insertion,
 * deletion, word moves, Ctrl+C, Ctrl+L and ignored keys, plus a table test of
 * cli_shell_line_skip_run. ShellSession::press returns what the shell wrote in reply, so an empty
 * string means the key changed nothing on screen. The prompt drawn by shown() is six columns wide,
 * so input starts at column 7 and each cursor column below is 7 plus the cursor index.
 */
#include "cli/shell/line.h"

#include <string>

#include "cli_test/shell_session.h"

namespace {

using cli_test::expect_completed;
using cli_test::kPrompt;
using cli_test::ShellSession;
using teko::testing::run_in_thread;

constexpr const char* kUp = "\x1b[A";
constexpr const char* kDown = "\x1b[B";
constexpr const char* kLeft = "\x1b[D";
constexpr const char* kRight = "\x1b[C";
constexpr const char* kHome = "\x1b[H";
constexpr const char* kEnd = "\x1b[F";
constexpr const char* kCtrlLeft = "\x1b[1;5D";
constexpr const char* kCtrlRight = "\x1b[1;5C";
constexpr const char* kCtrlW = "\x17";
constexpr const char* kBackspace = "\x7f";
constexpr const char* kDelete = "\x1b[3~";

// What Up or Down prints when it shows `entry`.
std::string shown(const std::string& entry) {
    // The line is redrawn from column 1 as prompt plus entry, then erased to the end of line so
    // that no tail of a longer previous entry is left visible.
    return "\033[1G917>: " + entry + "\033[0K";
}

// A shell whose registry has "say" (prints its arguments and "|").
template <typename Body>
void with_session(Body body) {
    expect_completed(run_in_thread([&body] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "say", CliCommandFlagDefault,
                                 cli_test::print_args_command, nullptr);
        {
            // The session lives in an inner block so that it is destroyed before the registry it
            // uses is freed.
            ShellSession session(registry);
            body(session);
        }
        cli_registry_free(registry);
    }));
}

TEST(CliShellLineTest, HistoryRecallsLinesMostRecentFirstWithoutDuplicates) {
    with_session([](ShellSession& session) {
        session.press("say a\r");
        session.press("say b\r");
        session.press("say a\r");  // typed again: moves to the front
        // After the three lines the history is "say a" then "say b": the repeated "say a" did not
        // add a second entry.
        EXPECT_EQ(session.press(kUp), shown("say a"));
        EXPECT_EQ(session.press(kUp), shown("say b"));
        EXPECT_EQ(session.press(kUp), "");  // the oldest: nothing changes
        EXPECT_EQ(session.press(kDown), shown("say a"));
        // Stepping down past the newest entry returns to an empty edit line.
        EXPECT_EQ(session.press(kDown), shown(""));
        EXPECT_EQ(session.press(kDown), "");  // already the line being typed
        // Recalling an older line and running it moves it to the front as well.
        session.press(std::string(kUp) + kUp);
        // Two Ups land on "say b"; running it prints "b|" and makes it the newest entry.
        EXPECT_EQ(session.press("\r"), std::string("\r\nb|") + kPrompt);
        EXPECT_EQ(session.press(kUp), shown("say b"));
        EXPECT_EQ(session.press(kUp), shown("say a"));
        EXPECT_EQ(session.press(kUp), "");
    });
}

TEST(CliShellLineTest, HistoryKeepsTheNineMostRecentLines) {
    with_session([](ShellSession& session) {
        // Ten lines go in, but only 10 down to 2 come back, so the history holds nine.
        for (int i = 1; i <= 10; ++i) {
            session.press("say " + std::to_string(i) + "\r");
        }
        for (int i = 10; i >= 2; --i) {
            EXPECT_EQ(session.press(kUp), shown("say " + std::to_string(i)));
        }
        EXPECT_EQ(session.press(kUp), "");  // "say 1" was pushed out
    });
}

TEST(CliShellLineTest, EditingARecalledLineEditsACopy) {
    with_session([](ShellSession& session) {
        session.press("say one\r");
        session.press(kUp);
        // Backspace at the end of the line steps left one column and erases to the end of line.
        EXPECT_EQ(session.press(kBackspace), "\033[1D\033[0K");
        EXPECT_EQ(session.press("\r"), std::string("\r\non|") + kPrompt);
        // The edited copy became the newest entry, and the recalled original is unchanged behind
        // it.
        EXPECT_EQ(session.press(kUp), shown("say on"));
        EXPECT_EQ(session.press(kUp), shown("say one"));
    });
}

TEST(CliShellLineTest, BackspaceAtTheStartRingsTheBellAndChangesNothing) {
    with_session([](ShellSession& session) {
        EXPECT_EQ(session.press(kBackspace), "\a");
        // The DEL byte and the BS byte both count as Backspace.
        EXPECT_EQ(session.press("\b"), "\a");
        session.press("ab");
        EXPECT_EQ(session.press(kHome), "\033[7G");
        EXPECT_EQ(session.press(kBackspace), "\a");
        // Two characters were typed, so the end of the line is column 9.
        EXPECT_EQ(session.press(kEnd), "\033[9G");
        EXPECT_EQ(session.press(kBackspace), "\033[1D\033[0K");
    });
}

TEST(CliShellLineTest, CursorMovesInsertAndDeleteInTheMiddle) {
    with_session([](ShellSession& session) {
        EXPECT_EQ(session.press("say ac"), "say ac");
        EXPECT_EQ(session.press(kLeft), "\033[1D");
        // Insert mode (ANSI IRM) is switched on around the character so that the text to its right
        // shifts along instead of being overwritten.
        EXPECT_EQ(session.press("b"), "\033[4hb\033[4l");
        EXPECT_EQ(session.press(kRight), "\033[1C");
        EXPECT_EQ(session.press(kRight), "");  // at the end already
        session.press(std::string(kLeft) + kLeft);
        // "say abc" with the cursor before "b": remove "a", redraw the rest, step back over it.
        EXPECT_EQ(session.press(kBackspace), "\033[1Dbc\033[0K\033[2D");
        EXPECT_EQ(session.press("\r"), std::string("\r\nbc|") + kPrompt);
        // Running the line cleared it, so Left on the empty line prints nothing.
        EXPECT_EQ(session.press(kLeft), "");  // at the start already
    });
}

TEST(CliShellLineTest, DeleteHomeAndEndInEveryTerminalsSpelling) {
    with_session([](ShellSession& session) {
        session.press("say abcd");
        session.press(std::string(kLeft) + kLeft);
        // The "c" under the cursor goes; the rest is redrawn and the cursor steps back over it.
        EXPECT_EQ(session.press(kDelete), "d\033[0K\033[1D");
        EXPECT_EQ(session.press("\x1b[5~"), "");  // PgUp
        EXPECT_EQ(session.press("\x1b[2~"), "");  // Insert
        // Three more Home spellings; Right moves the cursor off the start between them.
        for (const char* home : {"\x1b[1~", "\x1b[7~", "\x1bOH"}) {
            EXPECT_EQ(session.press(home), "\033[7G") << home + 1;
            EXPECT_EQ(session.press(kRight), "\033[1C");
        }
        for (const char* end : {"\x1b[4~", "\x1b[8~", "\x1bOF"}) {
            session.press(kHome);
            // After Delete the line is "say abd", seven characters, so its end is column 14.
            EXPECT_EQ(session.press(end), "\033[14G") << end + 1;
        }
        EXPECT_EQ(session.press(kDelete), "\a");  // nothing under the cursor at the end
        EXPECT_EQ(session.press("\r"), std::string("\r\nabd|") + kPrompt);
    });
}

TEST(CliShellLineTest, WordMovesAndCtrlW) {
    with_session([](ShellSession& session) {
        session.press("free");
        // One word, cursor at its end: to the start of the line.
        EXPECT_EQ(session.press(kCtrlLeft), "\033[7G");
        // Ctrl+Right from the start jumps over "free" to column 11.
        EXPECT_EQ(session.press(kCtrlRight), "\033[11G");
        // Ctrl+W there deletes the whole word.
        EXPECT_EQ(session.press(kCtrlW), "\033[7G\033[0K\033[7G");
        // The line is now "say x-y z" with the cursor at column 16, index 9.
        session.press("say x-y z");
        EXPECT_EQ(session.press(kCtrlLeft), "\033[15G");                // before "z"
        EXPECT_EQ(session.press(kCtrlLeft), "\033[14G");                // before the blank
        EXPECT_EQ(session.press(kCtrlW), "\033[13G z\033[0K\033[13G");  // "y" goes
        // Ctrl+W removed only the "y" run; the "-" is a run of its own, so it stays.
        EXPECT_EQ(session.press("\r"), std::string("\r\nx- z|") + kPrompt);
    });
}

TEST(CliShellLineTest, CtrlCDropsTheLineAndCtrlLRedraws) {
    with_session([](ShellSession& session) {
        session.press("say abc");
        // Ctrl+C prints ^C and a fresh prompt and drops the typed text, so the next Enter sees an
        // empty line and only prints the prompt again.
        EXPECT_EQ(session.press("\x03"), std::string("^C") + kPrompt);
        EXPECT_EQ(session.press("\r"), kPrompt);
        session.press("say q");
        session.press(kLeft);
        // Clears the screen and scrollback, homes the cursor, redraws prompt and line, then puts
        // the cursor back at column 11, one left of the end.
        EXPECT_EQ(session.press("\x0c"), "\033[2J\033[3J\033[1;1H917>: say q\033[11G");
    });
}

TEST(CliShellLineTest, KeysWithoutAMeaningAreIgnored) {
    with_session([](ShellSession& session) {
        EXPECT_EQ(session.press("\x1bx"), "");  // Alt+x
        EXPECT_EQ(session.press("\x01"), "");   // Ctrl+A
        EXPECT_EQ(session.press("\x1b[Z"), "");
        EXPECT_EQ(session.press("\xc3\xa9"), "");  // UTF-8 bytes
        EXPECT_EQ(session.press("\x1b"), "");      // Esc without a menu
        // None of the ignored bytes reached the line, because the command runs with exactly "say
        // ok".
        EXPECT_EQ(session.press("say ok\r"), std::string("say ok\r\nok|") + kPrompt);
    });
}

TEST(CliShellLineTest, SkipRunTable) {
    struct Case {
        const char* text;
        size_t from;
        CliSkipDirection direction;
        size_t expected;
    };
    // Each case crosses one run of same-kind characters from `from`: "a_1.-b" from 5 going left
    // crosses ".-" to 3, and from 0 going right crosses "a_1" to 3; at either end of the text the
    // position stays put.
    const Case cases[] = {
        {"", 0, CliSkipDirectionLeft, 0},        {"", 0, CliSkipDirectionRight, 0},
        {"abc", 0, CliSkipDirectionLeft, 0},     {"abc", 3, CliSkipDirectionRight, 3},
        {"abc", 3, CliSkipDirectionLeft, 0},     {"abc", 0, CliSkipDirectionRight, 3},
        {"ab  cd", 4, CliSkipDirectionLeft, 2},  {"ab  cd", 2, CliSkipDirectionRight, 4},
        {"a_1.-b", 6, CliSkipDirectionLeft, 5},  {"a_1.-b", 5, CliSkipDirectionLeft, 3},
        {"a_1.-b", 0, CliSkipDirectionRight, 3},
    };
    expect_completed(run_in_thread([&cases] {
        for (const Case& c : cases) {
            // Each text is allocated and freed inside the test thread.
            TekoString* text = teko_string_alloc_set_str(c.text);
            EXPECT_EQ(cli_shell_line_skip_run(text, c.from, c.direction), c.expected)
                << '"' << c.text << "\" from " << c.from << " direction " << int(c.direction);
            teko_string_free(text);
        }
    }));
}

}  // namespace
