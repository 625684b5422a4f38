// Sessions on the Cli channel, driven from the main processor's end of the link as a person types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "cli_rig.h"
#include "cli_test/screen.h"
#include "teko/core/thread.h"
#include "teko_hal/interrupt.h"

namespace {

using cli_test::CliRig;
using cli_test::kMs;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kPrompt = "\r\n917>: ";
constexpr uint32_t kStallMs = 20000;

// A command that neither reads its input nor looks for Ctrl+C while it works, as one held up by a
// slow service would.
void stall_command(PipeSide* /*pipe*/, TekoString* /*args*/, void* /*context*/) {
    teko_delay_ms(kStallMs);
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        count++;
    }
    return count;
}

class CliIntercomTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rig.add_commands = [](CliRegistry* registry) {
            cli_registry_add_command(registry, "stall", CliCommandFlagDefault, stall_command,
                                     nullptr);
        };
        rig.boot();
        ASSERT_TRUE(rig.host.link.firmware_channel_ready(ostrel::shell::kCliChannel)) << rig.log;
    }
    void TearDown() override {
        EXPECT_FALSE(rig.simulation.halted()) << rig.simulation.halt_message() << "\n" << rig.log;
        EXPECT_EQ(rig.session.malformed(), 0u);
    }

    size_t shells_started() const { return count_of(rig.log, "[CliShell] \033[0mStarted"); }
    size_t shells_stopped() const { return count_of(rig.log, "[CliShell] \033[0mStopped"); }

    CliRig rig;
};

TEST_F(CliIntercomTest, ASessionGreetsRunsCommandsAndEndsWithExit) {
    const std::string greeting = rig.spawn();
    EXPECT_THAT(greeting,
                HasSubstr("Welcome to VORN Rir \033[93m917\033[97m Command Line Interface!"));
    EXPECT_THAT(greeting, HasSubstr("Firmware version: "));
    EXPECT_THAT(greeting, EndsWith(kPrompt));

    EXPECT_EQ(rig.press("echo hello\r"), std::string("echo hello\r\nhello\r\n") + kPrompt);
    EXPECT_EQ(
        rig.press("nope\r"),
        std::string("nope\r\n\033[31mcould not find command `nope`, try `help`\033[0m") + kPrompt);

    const size_t before_exit = rig.messages_from_firmware.size();
    EXPECT_EQ(rig.press("exit\r"), "exit\r\n");
    EXPECT_TRUE(rig.run_until([&] { return rig.session.ended(); }, 1000 * kMs));
    // The echo of the last line still went out, and the Disconnect came last.
    ASSERT_GT(rig.messages_from_firmware.size(), before_exit);
    EXPECT_EQ(rig.messages_from_firmware.back(), std::vector<uint8_t>{0x40});
    EXPECT_TRUE(rig.log_contains("[CliShell] \033[0mStopped"));
}

TEST_F(CliIntercomTest, HelpListsEveryRegisteredCommand) {
    rig.spawn();
    const std::string help = rig.press("help\r");
    for (const char* name :
         {"echo", "free", "free_blocks", "log", "top", "uptime", "?", "exit", "help"}) {
        EXPECT_THAT(help, HasSubstr(std::string(name) + " ")) << name;
    }
    EXPECT_THAT(help, StartsWith("help\r\nAvailable commands:\r\n\033[32m"));
}

TEST_F(CliIntercomTest, LongOutputLeavesInDataMessagesOfAtMost63Bytes) {
    rig.spawn();
    rig.messages_from_firmware.clear();
    const std::string screen = rig.press("top 0\r");
    EXPECT_THAT(screen, HasSubstr("CliIntercomSrv"));
    EXPECT_THAT(screen, HasSubstr("IntercomRxSrv"));
    EXPECT_THAT(screen, EndsWith(std::string("\033[0J") + kPrompt));
    ASSERT_GT(rig.messages_from_firmware.size(), 10u);
    size_t full = 0;
    for (const auto& message : rig.messages_from_firmware) {
        ASSERT_FALSE(message.empty());
        EXPECT_EQ(message[0] & 0xC0, 0x80);
        EXPECT_EQ(message.size(), 1u + (message[0] & 0x3F));
        full += message.size() == 64 ? 1 : 0;
    }
    EXPECT_GT(full, 5u);
}

// The figures are measured: the system tick's handler runs and counts as interrupt time, and each
// thread's lowest free stack is read on its own stack, so it lies strictly between nothing and the
// whole stack.
TEST_F(CliIntercomTest, TopMeasuresInterruptTimeAndEveryThreadsStack) {
    rig.spawn();
    rig.run_for(3000 * kMs);
    EXPECT_GT(teko_hal_interrupt_get_time_in_isr_total(), 0u);
    const std::string screen = rig.press("top 0\r");

    const std::regex row("0x[0-9a-f]{8} +([0-9]+) +([0-9]+) +[0-9]+ +[0-9.]+");
    std::istringstream lines(screen);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        std::smatch figures;
        if (!std::regex_search(line, figures, row) || line.size() < 38) {
            continue;
        }
        const std::string name = line.substr(18, 20);
        names.push_back(name.substr(0, name.find_last_not_of(' ') + 1));
        const unsigned long stack = std::stoul(figures[1]);
        const unsigned long lowest_free = std::stoul(figures[2]);
        EXPECT_GT(lowest_free, 0u) << names.back();
        EXPECT_LT(lowest_free, stack) << names.back();
    }
    EXPECT_THAT(names, ::testing::Contains("Init"));
    EXPECT_THAT(names, ::testing::Contains("CliShell"));
}

TEST_F(CliIntercomTest, TheOtherSidesDisconnectEndsTheSessionAndIsAnswered) {
    rig.spawn();
    rig.session.disconnect();
    EXPECT_TRUE(rig.run_until([&] { return rig.session.ended(); }, 1000 * kMs));
    rig.run_for(200 * kMs);
    EXPECT_TRUE(rig.log_contains("ProtocolDisconnect"));
    EXPECT_TRUE(rig.log_contains("[CliShell] \033[0mStopped"));
    // A new session starts afresh.
    EXPECT_THAT(rig.spawn(), EndsWith(kPrompt));
    EXPECT_EQ(rig.press("echo again\r"), std::string("echo again\r\nagain\r\n") + kPrompt);
}

TEST_F(CliIntercomTest, ADisconnectWithoutASessionIsNotAnswered) {
    rig.session.disconnect();
    rig.run_for(300 * kMs);
    EXPECT_TRUE(rig.messages_from_firmware.empty());
    EXPECT_FALSE(rig.session.ended());
    EXPECT_THAT(rig.spawn(), EndsWith(kPrompt));
}

TEST_F(CliIntercomTest, KeysTypedBeforeTheSessionArriveWhenItStarts) {
    rig.session.type("echo early\r");
    rig.run_for(100 * kMs);
    const std::string text = rig.spawn() + rig.drain();
    EXPECT_THAT(text, EndsWith(std::string("echo early\r\nearly\r\n") + kPrompt));
}

TEST_F(CliIntercomTest, BadMessagesAreLoggedAndIgnored) {
    rig.spawn();
    const std::vector<std::vector<uint8_t>> bad = {
        {0x01},            // Spawn with a length
        {0x41, 'x'},       // Disconnect with a length
        {0x83, 'a', 'b'},  // Data shorter than its length
        {0x81, 'a', 'b'},  // Data longer than its length
        {0x80},            // Data without bytes
        {0xC0},            // the reserved type
        {},                // nothing at all
    };
    for (const auto& message : bad) {
        rig.host.link.send(ostrel::shell::kCliChannel, message);
    }
    rig.run_for(100 * kMs);
    EXPECT_TRUE(rig.log_contains("Malformed message dropped: status 0x01, size 1"));
    EXPECT_TRUE(rig.log_contains("Malformed message dropped: status 0xC0, size 1"));
    EXPECT_TRUE(rig.log_contains("Empty message dropped"));

    // A second Spawn does not disturb the running session.
    rig.session.spawn();
    rig.run_for(100 * kMs);
    EXPECT_TRUE(rig.log_contains("Spawn while a session runs, ignored"));
    EXPECT_EQ(rig.press("echo still here\r"),
              std::string("echo still here\r\nstill here\r\n") + kPrompt);
    EXPECT_FALSE(rig.session.ended());
}

TEST_F(CliIntercomTest, EditingKeysAndCompletionWorkOverTheLink) {
    rig.spawn();
    EXPECT_EQ(rig.press("free_\t"), "free_\033[7Gfree_blocks\033[0K");
    EXPECT_THAT(rig.press("\r"), HasSubstr("A "));
    EXPECT_EQ(rig.press("\x1b[A"), "\033[1G917>: free_blocks\033[0K");
    EXPECT_EQ(rig.press("\x03"), std::string("^C") + kPrompt);
    EXPECT_EQ(rig.press("\x7f"), "\a");
}

// What a person sees on a terminal while editing, completing and walking the history.
TEST_F(CliIntercomTest, TheScreenShowsWhatWasTyped) {
    cli_test::Screen screen;
    screen.feed(rig.spawn());
    EXPECT_EQ(screen.cursor_line(), "917>:");  // trailing blanks are not shown
    screen.feed(rig.press("ech hello\x1b[D\x1b[D\x1b[D\x1b[D\x1b[D\x1b[Do"));
    EXPECT_EQ(screen.cursor_line(), "917>: echo hello");
    EXPECT_EQ(screen.cursor_column(), 10u);
    screen.feed(rig.press("\x1b[F\x17world\r"));
    EXPECT_EQ(screen.line(screen.cursor_row() - 2), "world");
    EXPECT_EQ(screen.cursor_line(), "917>:");  // trailing blanks are not shown

    // The menu opens below the line and closes again without a trace.
    screen.feed(rig.press("f\t"));
    EXPECT_EQ(screen.cursor_line(), "917>: f");
    EXPECT_THAT(screen.line(screen.cursor_row() + 1), StartsWith("free"));
    EXPECT_THAT(screen.line(screen.cursor_row() + 1), HasSubstr("free_blocks"));
    screen.feed(rig.press("\x1b[C\r"));
    EXPECT_EQ(screen.cursor_line(), "917>: free_blocks");
    EXPECT_EQ(screen.line(screen.cursor_row() + 1), "");
    screen.feed(rig.press("\x03\x1b[A\x1b[A"));
    EXPECT_EQ(screen.cursor_line(), "917>: echo world");
    EXPECT_EQ(screen.cursor_column(), 16u);
    screen.feed(rig.press("\x1b[H\x7f"));
    EXPECT_EQ(screen.bells(), 1u);
}

TEST_F(CliIntercomTest, CtrlCReachesARunningCommand) {
    rig.spawn();
    EXPECT_THAT(rig.press("log\r"), HasSubstr("Press CTRL+C to stop...\r\n"));
    EXPECT_EQ(rig.press("\x03", 300 * kMs), kPrompt);
}

TEST_F(CliIntercomTest, ALinkFailureEndsTheSession) {
    rig.spawn();
    // The main processor stops reading: the firmware's next frame cannot leave.
    rig.host.link.set_rts(false);
    rig.run_for(8000 * kMs);
    EXPECT_TRUE(rig.log_contains("Intercom lost sync, signaling death"));
    EXPECT_TRUE(rig.log_contains("[CliShell] \033[0mStopped"));
}

// The receive thread serves every channel: a paste the session has no room for is dropped, and
// the link goes on receiving.
TEST_F(CliIntercomTest, InputTheSessionCannotTakeIsDroppedWithoutHoldingUpTheLink) {
    rig.spawn();
    rig.press("stall\r");
    const size_t pasted = 10240;
    rig.session.type(std::string(pasted, 'x'));
    rig.host.link.open_channel(0);  // another channel's announcement, behind the paste
    EXPECT_TRUE(
        rig.run_until([&] { return rig.log_contains("OTHER side ready: Input"); }, 1000 * kMs));

    rig.run_for(kStallMs * kMs);
    const size_t kept = count_of(rig.drain(), "x");
    EXPECT_GT(kept, 4000u);
    EXPECT_LT(kept, pasted);
    // The burst ends once the session has taken everything: one line with the count.
    EXPECT_EQ(rig.press("\x03"), std::string("^C") + kPrompt);
    EXPECT_EQ(count_of(rig.log, "input bytes the session did not take"), 1u);
    EXPECT_TRUE(rig.log_contains("Dropped " + std::to_string(pasted - kept) + " input bytes"));
    EXPECT_EQ(rig.press("echo ok\r"), std::string("echo ok\r\nok\r\n") + kPrompt);
}

TEST_F(CliIntercomTest, TopStopsOnCtrlCAtOnceWhateverItsInterval) {
    rig.spawn();
    EXPECT_THAT(rig.press("top 600000\r"), HasSubstr("Threads: "));
    EXPECT_THAT(rig.press("\x03"), EndsWith(kPrompt));
}

// A command that waits stops when the session ends; one that does not finishes in the background.
// Either way the service serves the next session at once.
TEST_F(CliIntercomTest, EndingASessionNeverWaitsForItsCommand) {
    for (const char* command : {"top 600000", "log", "stall"}) {
        SCOPED_TRACE(command);
        EXPECT_THAT(rig.spawn(), EndsWith(kPrompt));
        rig.press(std::string(command) + "\r");
        rig.session.disconnect();
        EXPECT_TRUE(rig.run_until([&] { return rig.session.ended(); }, 500 * kMs));
    }
    EXPECT_THAT(rig.spawn(), EndsWith(kPrompt));
    EXPECT_EQ(rig.press("echo again\r"), std::string("echo again\r\nagain\r\n") + kPrompt);
    EXPECT_EQ(shells_started(), 4u);
    EXPECT_EQ(shells_stopped(), 2u);  // the stalled one is still finishing its command

    rig.run_for(kStallMs * kMs);
    EXPECT_EQ(shells_stopped(), 3u);
    EXPECT_EQ(rig.press("echo still\r"), std::string("echo still\r\nstill\r\n") + kPrompt);
}

// Shells still finishing a command hold memory: a client that keeps leaving them behind is told
// that it has no session until they are gone.
TEST_F(CliIntercomTest, TooManySessionsStillEndingRefuseASpawn) {
    for (int i = 0; i < 2; ++i) {
        EXPECT_THAT(rig.spawn(), EndsWith(kPrompt));
        rig.press("stall\r");
        rig.session.disconnect();
        EXPECT_TRUE(rig.run_until([&] { return rig.session.ended(); }, 500 * kMs));
    }
    rig.session.spawn();
    EXPECT_TRUE(rig.run_until([&] { return rig.session.ended(); }, 500 * kMs));
    EXPECT_EQ(rig.session.take_output(),
              "\033[31mEarlier sessions still ending, try again later\033[0m\r\n");
    EXPECT_TRUE(rig.log_contains("Earlier sessions are still ending, Spawn refused"));

    rig.run_for(kStallMs * kMs);
    EXPECT_THAT(rig.spawn(), EndsWith(kPrompt));
    EXPECT_EQ(shells_started(), shells_stopped() + 1);
}

// A client that asks for a session and leaves again while the service is still busy with the one
// before must not leave a session behind with nobody on the link.
TEST_F(CliIntercomTest, ADepartedClientsSpawnIsNeverServed) {
    rig.spawn();
    rig.press("stall\r");
    rig.session.disconnect();
    rig.run_for(100 * kMs);
    // The next client ends whatever was left behind, asks for its session and leaves at once.
    rig.session.disconnect();
    rig.session.spawn();
    rig.session.disconnect();
    rig.run_for((kStallMs + 1000) * kMs);

    EXPECT_EQ(shells_started(), shells_stopped());
    ASSERT_FALSE(rig.messages_from_firmware.empty());
    EXPECT_EQ(rig.messages_from_firmware.back(), std::vector<uint8_t>{0x40});
    EXPECT_THAT(rig.spawn(), EndsWith(kPrompt));
}

// Keys that reach the line as whole sequences, as a terminal sends them.
TEST_F(CliIntercomTest, DeleteAndPageKeysEditTheLineOverTheLink) {
    cli_test::Screen screen;
    screen.feed(rig.spawn());
    screen.feed(rig.press("echo abc\x1b[D\x1b[D\x1b[3~\x1b[5~"));
    EXPECT_EQ(screen.cursor_line(), "917>: echo ac");
    screen.feed(rig.press("\x1b[1~X\x1b[4~"));
    EXPECT_EQ(screen.cursor_line(), "917>: Xecho ac");
    EXPECT_EQ(screen.cursor_column(), 14u);
    EXPECT_EQ(rig.press("\x1b[7~\x1b[3~\r"),
              std::string("\033[7Gecho ac\033[0K\033[7D\r\nac\r\n") + kPrompt);
}

}  // namespace
