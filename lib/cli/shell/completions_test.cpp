#include "cli/shell/completions.h"

#include <string>
#include <vector>

#include "cli_test/shell_session.h"

namespace {

using cli_test::expect_completed;
using cli_test::kPrompt;
using cli_test::ShellSession;
using teko::testing::run_in_thread;

std::string cell(const std::string& name) {
    return name + std::string(30 - name.size(), ' ');
}
std::string selected(const std::string& name) {
    return "\033[7m" + cell(name) + "\033[0m";
}

template <typename Body>
void with_commands(const std::vector<const char*>& names, Body body) {
    expect_completed(run_in_thread([&names, &body] {
        CliRegistry* registry = cli_registry_alloc();
        for (const char* name : names) {
            cli_registry_add_command(registry, name, CliCommandFlagDefault,
                                     cli_test::print_args_command, nullptr);
        }
        {
            ShellSession session(registry);
            body(session);
        }
        cli_registry_free(registry);
    }));
}

const std::vector<const char*> kSystemCommands = {"free",        "log", "echo",
                                                  "free_blocks", "top", "uptime"};

TEST(CliShellCompletionsTest, OneCandidateIsInsertedAtOnce) {
    with_commands(kSystemCommands, [](ShellSession& session) {
        session.press("free_");
        EXPECT_EQ(session.press("\t"), "\033[7Gfree_blocks\033[0K");
        EXPECT_EQ(session.press(" x\r"), std::string(" x\r\nx|") + kPrompt);
        // A leading blank stays; the word after it is completed.
        session.press(" upt");
        EXPECT_EQ(session.press("\t"), "\033[7G uptime\033[0K");
    });
}

TEST(CliShellCompletionsTest, SeveralCandidatesOpenAMenuInRegistryOrder) {
    with_commands(kSystemCommands, [](ShellSession& session) {
        session.press("f");
        EXPECT_EQ(session.press("\t"),
                  "\n\r" + selected("free") + cell("free_blocks") + "\033[0J\033[1A\033[8G");
        // Tab again moves right; the old cell is redrawn plain, the new one in reverse video.
        EXPECT_EQ(session.press("\t"), "\n\r\033[1G" + cell("free") + "\033[1G\033[31G" +
                                           selected("free_blocks") + "\033[1A\033[8G");
        // Enter takes the selection and closes the menu.
        EXPECT_EQ(session.press("\r"), "\033[7Gfree_blocks\033[0K\033[18G\033[0J\033[18G");
        EXPECT_EQ(session.press("\r"), std::string("\r\n|") + kPrompt);
    });
}

TEST(CliShellCompletionsTest, ArgumentsAreNotCompleted) {
    with_commands(kSystemCommands, [](ShellSession& session) {
        session.press("echo ");
        EXPECT_EQ(session.press("\t"), "\n\r\033[31mno completions\033[0m\033[0J\033[1A\033[12G");
        // Any other key closes the menu and then does its own work.
        EXPECT_EQ(session.press("a"), "\033[12G\033[0J\033[12Ga");
    });
}

TEST(CliShellCompletionsTest, EscClosesAndTheLineIsKept) {
    with_commands(kSystemCommands, [](ShellSession& session) {
        session.press("f\t");
        EXPECT_EQ(session.press("\x1b"), "\033[8G\033[0J\033[8G");
        EXPECT_EQ(session.press("\x1b[A"), "");  // Up goes to the history again: none yet
        EXPECT_EQ(session.press("ree\r"), std::string("ree\r\n|") + kPrompt);
    });
}

TEST(CliShellCompletionsTest, ArrowsWalkTheGridAndWrap) {
    // Five candidates: a1 a2 a3 / a4 a5.
    with_commands({"a1", "a2", "a3", "a4", "a5"}, [](ShellSession& session) {
        EXPECT_EQ(session.press("a\t"), "a\n\r" + selected("a1") + cell("a2") + cell("a3") +
                                            "\r\n" + cell("a4") + cell("a5") +
                                            "\033[0J\033[2A\033[8G");
        // Down from a1 to a4 (second row).
        EXPECT_EQ(session.press("\x1b[B"), "\n\r\033[1G" + cell("a1") + "\033[1G\033[1B\033[1G" +
                                               selected("a4") + "\033[2A\033[8G");
        // Down out of the first column's last cell: top of the next column.
        EXPECT_EQ(session.press("\x1b[B"), "\n\r\033[1B\033[1G" + cell("a4") +
                                               "\033[1A\033[1G\033[31G" + selected("a2") +
                                               "\033[1A\033[8G");
        // Up out of the first row: bottom of the column to the left.
        EXPECT_EQ(session.press("\x1b[A"), "\n\r\033[31G" + cell("a2") + "\033[1G\033[1B\033[1G" +
                                               selected("a4") + "\033[2A\033[8G");
        // Left from a4 to a3, then Right wraps from a5 to a1.
        session.press("\x1b[D");
        session.press("\x1b[C\x1b[C");
        EXPECT_EQ(session.press("\x1b[C"), "\n\r\033[1B\033[31G" + cell("a5") +
                                               "\033[1A\033[1G\033[1G" + selected("a1") +
                                               "\033[1A\033[8G");
        // Up from the first column wraps to the last column's bottom: a3.
        session.press("\x1b[A");
        EXPECT_EQ(session.press("\r"), "\033[7Ga3\033[0K\033[9G\033[0J\033[9G");
    });
}

TEST(CliShellCompletionsTest, ARecalledLineIsCompletedAsACopy) {
    with_commands(kSystemCommands, [](ShellSession& session) {
        session.press("free_\r");
        session.press("\x1b[A");
        EXPECT_EQ(session.press("\t"), "\033[7Gfree_blocks\033[0K");
        EXPECT_EQ(session.press("\r"), std::string("\r\n|") + kPrompt);
        EXPECT_EQ(session.press("\x1b[A"), "\033[1G917>: free_blocks\033[0K");
        EXPECT_EQ(session.press("\x1b[A"), "\033[1G917>: free_\033[0K");
    });
}

}  // namespace
