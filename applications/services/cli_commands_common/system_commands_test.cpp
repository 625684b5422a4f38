/*
 * Tests for the system commands, each run in its own thread on a shell session over the registry
 * that the start hook publishes as "cli". They check the registered table and its per-command
 * settings, the output of echo and uptime, the free figures, one-shot and repeating top, the log
 * level list, log streaming with its level restore, and that log and top both end promptly when
 * the session closes.
 */
#include <regex>
#include <string>
#include <vector>

#include "cli/shell/shell.h"
#include "cli_commands_common/cli_commands_common.h"
#include "cli_test/shell_session.h"
#include "teko/core/log.h"
#include "teko/core/record.h"

namespace {

using cli_test::expect_completed;
using cli_test::kPrompt;
using cli_test::ShellSession;
using cli_test::TestThread;
using teko::testing::run_in_thread;

// The deadline for the uptime test, which must outlast a wait of just over 25 hours. The default
// of 600 s would not.
constexpr sim::Nanoseconds kTwoDays = 2 * 86400 * sim::kNsPerSecond;

// The start hook publishes the registry; a session runs on it.
template <typename Body>
void with_system_session(Body body, sim::Nanoseconds deadline = 600 * sim::kNsPerSecond) {
    // expect_completed fails the test if the body does not finish within the deadline.
    expect_completed(run_in_thread(
        [&body] {
            cli_on_system_start();
            auto* registry = static_cast<CliRegistry*>(teko_record_open("cli"));
            // The session is built on the published registry, so the commands it runs are the
            // table's.
            ShellSession session(registry);
            body(session);
        },
        deadline));
}

// Lists the registry's contents under its lock and checks the settings each command was given.
TEST(CliSystemCommandsTest, TheStartHookPublishesTheCommandTable) {
    expect_completed(run_in_thread([] {
        cli_on_system_start();
        auto* registry = static_cast<CliRegistry*>(teko_record_open("cli"));
        std::vector<std::string> names;
        cli_registry_lock(registry);
        for (const auto& [name, command] : *cli_registry_get_commands(registry)) {
            names.emplace_back(name.c_str());
            // Every table entry is expected to carry 2048 for its stack, default flags, and the
            // null context that the start hook passes.
            EXPECT_EQ(command.stack_depth, 2048u);
            EXPECT_EQ(command.flags, CliCommandFlagDefault);
            EXPECT_EQ(command.context, nullptr);
        }
        cli_registry_unlock(registry);
        // The exact list, so an added or dropped command fails here.
        EXPECT_EQ(names, (std::vector<std::string>{"echo", "free", "free_blocks", "log", "top",
                                                   "uptime"}));
    }));
}

TEST(CliSystemCommandsTest, Echo) {
    with_system_session([](ShellSession& session) {
        // An empty argument still prints a line end before the prompt.
        EXPECT_EQ(session.press("echo\r"), std::string("echo\r\n\r\n") + kPrompt);
        EXPECT_EQ(session.press("echo two words\r"),
                  std::string("echo two words\r\ntwo words\r\n") + kPrompt);
    });
}

TEST(CliSystemCommandsTest, UptimeFieldsAfterOneDayHourMinuteAndSecond) {
    with_system_session(
        [](ShellSession& session) {
            EXPECT_THAT(session.press("uptime\r"),
                        ::testing::StartsWith("uptime\r\nUptime: 00d 00h 00m 00s"));
            // 90,061,000 ms is 90061 s: 1 day, 1 hour, 1 minute and 1 second past boot.
            const uint32_t target_ms = ((24 + 1) * 60 + 1) * 60 * 1000 + 1000;
            // Sleeps the rest of the way, treating the tick count as milliseconds, so the second
            // uptime lands exactly on 01d 01h 01m 01s.
            teko_delay_ms(target_ms - teko_get_tick());
            session.terminal().type("uptime\r");
            // Read at once: the line is printed within the same second.
            teko_delay_ms(5);
            EXPECT_EQ(session.terminal().read(),
                      std::string("uptime\r\nUptime: 01d 01h 01m 01s") + kPrompt);
        },
        kTwoDays);
}

TEST(CliSystemCommandsTest, FreeReportsTheHeapAndPoolFigures) {
    with_system_session([](ShellSession& session) {
        const std::string output = session.press("free\r");
        const std::regex expected(
            "free\r\nFree heap size: [0-9]+\r\nTotal heap size: [0-9]+\r\nMinimum heap size: "
            "[0-9]+\r\nMaximum heap block: [0-9]+\r\nPool free: [0-9]+\r\nMaximum pool block: "
            "[0-9]+\r\n\r\n917>: ");
        // The whole output must match, so an extra or missing figure line fails.
        EXPECT_TRUE(std::regex_match(output, expected)) << output;
        EXPECT_THAT(session.press("free_blocks ignored\r"),
                    ::testing::ContainsRegex("A [0-9A-F]+ S [0-9]+"));
    });
}

TEST(CliSystemCommandsTest, TopZeroPrintsOneScreenWithoutCursorHome) {
    with_system_session([](ShellSession& session) {
        const std::string output = session.press("top 0\r");
        EXPECT_THAT(output, ::testing::StartsWith("top 0\r\nThreads: "));
        // Interval 0 means a single screen with no cursor-home sequence.
        EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("\033[1;1H")));
        EXPECT_THAT(output, ::testing::ContainsRegex(
                                "Threads: [0-9]+, ISR Time: [0-9]+\\.[0-9]{2}%, Uptime: 0h0m0s"));
        EXPECT_THAT(output, ::testing::HasSubstr(
                                "AppID             Name                 State       Prio  Stack "
                                "start  Stack  Stack Min    Heap  %CPU\033[0K\r\n"));
        // The command's own thread and the shell are listed.
        EXPECT_THAT(output, ::testing::ContainsRegex("\n[^\n]* top +Running +16   0x[0-9a-f]{8}"));
        EXPECT_THAT(output, ::testing::HasSubstr(" CliShell "));
        // The final erase-below comes just before the prompt, showing that top returned after one
        // screen.
        EXPECT_THAT(output, ::testing::EndsWith(std::string("\033[0J") + kPrompt));
    });
}

TEST(CliSystemCommandsTest, TopRepeatsUntilCtrlC) {
    with_system_session([](ShellSession& session) {
        // Read as a terminal does, while the screens come in.
        auto watch = [&session](uint32_t ms) {
            std::string text;
            for (uint32_t waited = 0; waited < ms; waited += 50) {
                teko_delay_ms(50);
                text += session.terminal().read();
            }
            return text;
        };
        session.terminal().type("top\r");
        // Watched in 50 ms steps so the screens are collected as they are printed.
        std::string screens = watch(2500);
        session.terminal().type("x");  // any other key is consumed and ignored
        screens += watch(1000);
        // Ctrl+C is sent half a second after a refresh, so a prompt within 100 ms shows that the
        // pause ended early.
        session.terminal().type("\x03");  // stops it at once, not at the next refresh
        screens += watch(100);
        size_t homes = 0;
        for (size_t at = screens.find("\033[1;1H"); at != std::string::npos;
             at = screens.find("\033[1;1H", at + 1)) {
            homes++;
        }
        // Screens at about 0, 1, 2 and 3 s fall within the 3.5 s before Ctrl+C. Each one starts
        // with a cursor-home because the interval is not zero.
        EXPECT_EQ(homes, 4u);
        EXPECT_THAT(screens, ::testing::EndsWith(std::string("\033[0J") + kPrompt));
        // The shell takes commands normally once top has returned.
        EXPECT_EQ(session.press("echo after\r"), std::string("echo after\r\nafter\r\n") + kPrompt);
    });
}

TEST(CliSystemCommandsTest, LogListsTheLevels) {
    with_system_session([](ShellSession& session) {
        const std::string list = session.press("log ?\r");
        EXPECT_EQ(list,
                  std::string("log ?\r\n") +
                      "<log> — start logging using the current level from the system settings\r\n"
                      "<log error> — only critical errors and other important messages\r\n"
                      "<log warn> — non-critical errors and warnings including <log error>\r\n"
                      "<log info> — non-critical information including <log warn>\r\n"
                      "<log default> — the default system log level (equivalent to <log "
                      "info>)\r\n"
                      "<log debug> — debug information including <log info> (may impact system "
                      "performance)\r\n"
                      "<log trace> — system traces including <log debug> (may impact system "
                      "performance)\r\n" +
                      kPrompt);
    });
}

TEST(CliSystemCommandsTest, LogDebugStreamsAndRestoresTheLevel) {
    with_system_session([](ShellSession& session) {
        // Info is set first, so the restore after Ctrl+C can be told apart from debug.
        teko_log_set_level(TekoLogLevelInfo);
        EXPECT_EQ(session.press("log debug\r"),
                  "log debug\r\nCurrent log level: debug\r\nUse <log ?> to list available log "
                  "levels\r\nPress CTRL+C to stop...\r\n");
        EXPECT_EQ(teko_log_get_level(), TekoLogLevelDebug);
        // The line is logged from another thread and still reaches the session through the added
        // handler.
        TestThread logger("Logger", [] { TEKO_LOG_D("Probe", "seen %d", 7); });
        logger.join();
        // A timestamp, the colored level and tag, and the message, with nothing else in the
        // stream.
        EXPECT_THAT(session.terminal().drain(),
                    ::testing::MatchesRegex("[0-9]+ \033\\[0;34m\\[D\\]\\[Probe\\] \033\\[0mseen "
                                            "7\r\n"));
        // Ctrl+C removes the handler and puts back the level that was in force before "log debug".
        EXPECT_EQ(session.press("\x03"), kPrompt);
        EXPECT_EQ(teko_log_get_level(), TekoLogLevelInfo);
        // Without an argument the level stays as it is.
        EXPECT_THAT(session.press("log\r"), ::testing::HasSubstr("Current log level: info\r\n"));
        // With no argument, restore stays false, so ending the stream leaves the level untouched.
        session.press("\x03");
        EXPECT_EQ(teko_log_get_level(), TekoLogLevelInfo);
    });
}

TEST(CliSystemCommandsTest, LogAndTopEndWhenTheSessionEnds) {
    // The same check runs for both long-running commands, each in a fresh session.
    for (const char* command : {"log\r", "top\r"}) {
        with_system_session([command](ShellSession& session) {
            session.press(command);
            const uint32_t start = teko_get_tick();
            // Ending the session must wake cli_wait_for_interrupt in either command.
            session.end();
            // Within one check period of the pipe, whatever the command's own interval.
            EXPECT_LE(teko_get_tick() - start, 250u) << command;
        });
    }
}

}  // namespace
