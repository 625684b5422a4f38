/*
 * Drives the CLI shell through ShellSession, which types bytes into a terminal end and returns
 * what the shell wrote back, and checks the greeting, command dispatch, help layout, session end,
 * exclusive commands, heap balance and logging. Most tests build a registry, run one or more
 * sessions inside run_in_thread so thread names and the captured log belong to that run, and free
 * the registry only after every session on it has ended. Expected output is built as whole
 * strings: the echoed input, CR LF line ends, the command's output and the prompt kPrompt that
 * follows each completed line.
 */
#include "cli/shell/shell.h"

#include <string>

#include "cli_test/shell_session.h"
#include "teko/core/log.h"
#include "teko/core/memmgr.h"
#include "teko/core/thread.h"
#include "version/version.h"

namespace {

using cli_test::expect_completed;
using cli_test::kPrompt;
using cli_test::print_args_command;
using cli_test::ShellSession;
using cli_test::TestThread;
using teko::testing::run_in_thread;

// Prints the current thread's name in brackets so a test can tell which thread ran the command;
// the pipe, argument and context parameters are ignored.
void thread_name_command(PipeSide*, TekoString*, void*) {
    teko_libc_printf("[%s]", teko_thread_get_name(teko_thread_get_current_id()));
}

TEST(CliShellTest, GreetsWithTheMotdAndThePrompt) {
    expect_completed(run_in_thread([] {
        CliRegistry* registry = cli_registry_alloc();
        {
            // With cli_main_motd the greeting is the coloured welcome banner, the manual address,
            // a firmware line read from version_get and then the prompt; a dirty build adds
            // "-dirty" right after the hash.
            ShellSession session(registry, cli_main_motd);
            const Version* version = version_get();
            const std::string expected =
                std::string(
                    "\033[38;2;255;130;0m\r\n\033[97mWelcome to VORN Rir \033[93m917\033[97m "
                    "Command Line Interface!\r\nRead the manual: ") +
                cli_manual_url() +
                "\r\nRun `help` or `?` to list available commands\r\n\r\n\033[0m" +
                "Firmware version: " + version_get_gitbranch(version) + " " +
                version_get_version(version) + " (" + version_get_githash(version) +
                (version_get_dirty_flag(version) ? "-dirty" : "") + " built on " +
                version_get_builddate(version) + ")\r\n" + kPrompt;
            EXPECT_EQ(session.greeting(), expected);
        }
        {
            // quiet_motd with a null context adds nothing, so the whole greeting must be exactly
            // the line break and ">: ".
            ShellSession session(registry, cli_test::quiet_motd, nullptr);
            EXPECT_EQ(session.greeting(), "\r\n>: ");
        }
        // Both sessions ended at their closing braces, so the registry is no longer in use here.
        cli_registry_free(registry);
    }));
}

// Whoever connects sees the address: it is the configured one, not the build machine's checkout.
TEST(CliShellTest, TheManualAddressIsTheConfiguredOne) {
    const std::string address = cli_manual_url();
    // The address must equal the value configured for the test build and contain neither the
    // source directory nor a file: scheme, so no local checkout path can leak to whoever connects.
    EXPECT_EQ(address, OSTREL_TEST_MANUAL_URL);
    EXPECT_EQ(address.find(OSTREL_TEST_SOURCE_DIR), std::string::npos) << address;
    EXPECT_EQ(address.find("file:"), std::string::npos) << address;
}

TEST(CliShellTest, RunsCommandsWithTheirArgumentText) {
    expect_completed(run_in_thread([] {
        CliRegistry* registry = cli_registry_alloc();
        // say prints its argument text followed by a bar, as the expectations below show; where
        // and here share thread_name_command and differ only by flag, so their output reveals
        // which thread ran each.
        cli_registry_add_command(registry, "say", CliCommandFlagDefault, print_args_command,
                                 nullptr);
        cli_registry_add_command(registry, "where", CliCommandFlagDefault, thread_name_command,
                                 nullptr);
        cli_registry_add_command(registry, "here", CliCommandFlagUseShellThread,
                                 thread_name_command, nullptr);
        ShellSession session(registry);
        // The inner double blank survives: only the command name is split off the line. With no
        // arguments the command still runs and prints just the bar.
        EXPECT_EQ(session.press("say hello  world\r"),
                  std::string("say hello  world\r\nhello  world|") + kPrompt);
        EXPECT_EQ(session.press("say\r"), std::string("say\r\n|") + kPrompt);
        // A command runs in a thread named after it; a shell-thread command in the shell's.
        EXPECT_EQ(session.press("where\r"), std::string("where\r\n[where]") + kPrompt);
        EXPECT_EQ(session.press("here\r"), std::string("here\r\n[CliShell]") + kPrompt);
        // Ends the session before the registry it reads from is freed.
        session.end();
        cli_registry_free(registry);
    }));
}

TEST(CliShellTest, AMissingCommandGetsARedMessageAndAFreshPrompt) {
    expect_completed(run_in_thread([] {
        CliRegistry* registry = cli_registry_alloc();
        ShellSession session(registry);
        // An unknown name is reported in red with the name quoted; the rest of the line is not
        // mentioned, and a prompt follows.
        EXPECT_EQ(
            session.press("nope 1 2\r"),
            std::string("nope 1 2\r\n\033[31mcould not find command `nope`, try `help`\033[0m") +
                kPrompt);
        // Surrounding blanks are trimmed; an empty line only prompts again.
        EXPECT_EQ(session.press("   \r"), std::string("   ") + kPrompt);
        session.end();
        cli_registry_free(registry);
    }));
}

TEST(CliShellTest, HelpListsEveryRegisteredNameInRowsOfThree) {
    // Nine names are registered unsorted; help lists them in sorted rows of three and then a last
    // row with the built-ins ?, exit and help.
    const char* const names[] = {"free", "log",    "echo",        "free_blocks", "netstat",
                                 "top",  "crypto", "device_info", "uptime"};
    expect_completed(run_in_thread([&names] {
        CliRegistry* registry = cli_registry_alloc();
        for (const char* name : names) {
            cli_registry_add_command(registry, name, CliCommandFlagDefault,
                                     cli_test::nothing_command, nullptr);
        }
        ShellSession session(registry);
        // Left-aligns a name in a 30-column cell: "log" gets 27 trailing blanks. 30 - text.size()
        // assumes every name here is shorter than 30 characters.
        auto cell = [](const char* name) {
            std::string text(name);
            return text + std::string(30 - text.size(), ' ');
        };
        // The green block holds the rows, each closed by CR LF, then the colour reset, a blank
        // line and the manual address.
        const std::string listing =
            "Available commands:\r\n\033[32m" + cell("crypto") + cell("device_info") +
            cell("echo") + "\r\n" + cell("free") + cell("free_blocks") + cell("log") + "\r\n" +
            cell("netstat") + cell("top") + cell("uptime") + "\r\n" + cell("?") + cell("exit") +
            cell("help") + "\r\n\033[0m\r\nFind out more: " + cli_manual_url();
        // help and ? must print the identical listing.
        EXPECT_EQ(session.press("help\r"), "help\r\n" + listing + kPrompt);
        EXPECT_EQ(session.press("?\r"), "?\r\n" + listing + kPrompt);
        session.end();
        cli_registry_free(registry);
    }));
}

TEST(CliShellTest, ExitAndCtrlDEndTheSessionWithoutAPrompt) {
    expect_completed(run_in_thread([] {
        CliRegistry* registry = cli_registry_alloc();
        {
            ShellSession session(registry);
            // exit echoes its line and ends the session with no prompt after it; wait_for_exit
            // then waits for the shell to stop by itself.
            EXPECT_EQ(session.press("exit\r"), "exit\r\n");
            session.wait_for_exit();
        }
        {
            ShellSession session(registry);
            // Ctrl-D (0x04) in the middle of a line is shown as ^D and ends the session; no error
            // and no prompt follow for the partial "ex".
            EXPECT_EQ(session.press("ex\x04"), "ex^D");
            session.wait_for_exit();
        }
        cli_registry_free(registry);
    }));
}

// Set by commands and motds that take no context; each test resets its flag before use so an
// earlier run cannot leave it true.
bool marked = false;
void mark_command(PipeSide*, TekoString*, void*) {
    marked = true;
}
bool motd_called = false;
void recording_motd(void*) {
    motd_called = true;
}

TEST(CliShellTest, BytesTypedBeforeTheHangUpAreStillProcessed) {
    expect_completed(run_in_thread([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "mark", CliCommandFlagDefault, mark_command, nullptr);
        marked = false;
        ShellSession session(registry);
        // Types the line without collecting any output and ends the session at once; marked proves
        // the shell still ran the buffered line before stopping.
        session.terminal().type("mark\r");
        session.end();
        EXPECT_TRUE(marked);
        cli_registry_free(registry);
    }));
}

TEST(CliShellTest, AShellOnABrokenPipeEndsAtOnceAndReleasesItsSide) {
    expect_completed(run_in_thread([] {
        CliRegistry* registry = cli_registry_alloc();
        // Measured after the registry exists but before the pipe, so the comparison covers the
        // pipe and the shell only.
        const size_t free_before = memmgr_get_free_heap();
        PipeSideBundle pipe = pipe_alloc(64, 1);
        // Freeing Alice's side first leaves Bob's side broken before the shell ever reads from it.
        pipe_free(pipe.alices_side);
        motd_called = false;
        CliShell* shell =
            cli_shell_alloc(recording_motd, nullptr, pipe.bobs_side, registry, nullptr);
        // The shell frees Bob's side when it exits; without this the heap check would still see it
        // allocated.
        cli_shell_free_pipe_on_exit(shell);
        cli_shell_start(shell);
        cli_shell_join(shell);
        cli_shell_free(shell);
        // The shell noticed the broken pipe before greeting, so the motd callback never ran.
        EXPECT_FALSE(motd_called);
        EXPECT_EQ(memmgr_get_free_heap(), free_before);
        cli_registry_free(registry);
    }));
}

TEST(CliShellTest, ASessionLeavesNoMemoryBehind) {
    expect_completed(run_in_thread([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "say", CliCommandFlagDefault, print_args_command,
                                 nullptr);
        const size_t free_before = memmgr_get_free_heap();
        {
            ShellSession session(registry);
            // Two commands, two up-arrow escapes and a tab drive more input handling than plain
            // lines, so any allocation they leave behind shows in the heap check.
            session.press("say a\rsay b\r\x1b[A\x1b[A\t");
        }
        // The session was destroyed at its closing brace, so everything it held must be back.
        EXPECT_EQ(memmgr_get_free_heap(), free_before);
        cli_registry_free(registry);
    }));
}

// volatile makes the busy loop in hold_command reread the flag the test thread writes.
volatile bool hold_released = false;
void hold_command(PipeSide*, TekoString*, void*) {
    // Flushed so "holding" reaches the terminal while the command is still blocked in its loop.
    teko_libc_printf("holding");
    teko_libc_fflush(nullptr);
    while (!hold_released) {
        teko_delay_ms(1);
    }
}

TEST(CliShellTest, AnExclusiveCommandRunsOnceAcrossShells) {
    expect_completed(run_in_thread([] {
        CliRegistry* registry = cli_registry_alloc();
        // CliCommandFlagExclusive lets only one shell at a time run hold, so the second session is
        // refused while the first is still inside it.
        cli_registry_add_command(registry, "hold", CliCommandFlagExclusive, hold_command, nullptr);
        hold_released = false;
        ShellSession first(registry);
        ShellSession second(registry);
        EXPECT_EQ(first.press("hold\r"), "hold\r\nholding");
        EXPECT_EQ(second.press("hold\r"),
                  std::string("hold\r\n\033[31mcommand `hold` can only be run once, try closing "
                              "other instances of the CLI shell\033[0m") +
                      kPrompt);
        hold_released = true;
        // Once released, the first command returns and only its prompt is left to read.
        EXPECT_EQ(first.terminal().drain(), kPrompt);
        hold_released = false;
        // With the first run over, the second shell may now run hold itself.
        EXPECT_EQ(second.press("hold\r"), "hold\r\nholding");
        // Released before end() so neither session is left waiting on a command that never
        // returns.
        hold_released = true;
        second.end();
        first.end();
        cli_registry_free(registry);
    }));
}

TEST(CliShellTest, StartAndStopAreLogged) {
    // run keeps the captured log, so the log checks can run after the thread has completed.
    const auto run = run_in_thread([] {
        CliRegistry* registry = cli_registry_alloc();
        { ShellSession session(registry); }
        cli_registry_free(registry);
    });
    expect_completed(run);
    // The log must carry the shell's thread name and both lifecycle messages.
    EXPECT_THAT(run.log, ::testing::HasSubstr("[CliShell]"));
    EXPECT_THAT(run.log, ::testing::HasSubstr("Started"));
    EXPECT_THAT(run.log, ::testing::HasSubstr("Stopped"));
}

}  // namespace
