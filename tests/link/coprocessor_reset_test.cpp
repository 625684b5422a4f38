// A dead link seen and brought back, against ostrel-sim in its own process: after a corrupt
// frame the firmware's end of the link is final, so the main processor must notice (no more
// heartbeats) and assert the co-processor's reset line. Once by hand with the `ostrel` tool, once
// by the host library's automatic recovery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "ostrel/link/frame.h"
#include "ostrel/link/input_client.h"
#include "ostrel/link/keys_client.h"
#include "ostrel/link/sl_info_client.h"
#include "ostrel/link/socket_link.h"
#include "ostrel/link/tls_client.h"
#include "ostrel/link/wifi_client.h"
#include "shell_session.h"
#include "sim_process.h"

namespace {

using namespace std::chrono_literals;
using ostrel::link::LinkOptions;
using ostrel::link::LinkState;
using ostrel::link::LinkStatus;
using ostrel::link::SocketLink;
using sim_process::run_tool;
using sim_process::SimProcess;
using sim_process::TempDirectory;
using ::testing::HasSubstr;

constexpr auto kBootTimeout = 30s;

// Runs the ostrel tool against this simulator's link socket: "link status" becomes "--socket
// <path> link status".
sim_process::ToolRun ostrel(const SimProcess& sim, const std::string& arguments) {
    return run_tool(OSTREL_TOOL, "--socket " + sim.link_socket() + " " + arguments);
}

// A frame whose check does not match: the firmware's link fails for good on it.
void send_corrupt_frame(SocketLink& connection) {
    const uint8_t payload[] = {1, 2, 3};
    ostrel::link::FrameBytes frame = ostrel::link::build_frame(7, payload);
    // Inverting all eight bits of the final byte guarantees it differs from what build_frame
    // computed.
    frame[ostrel::link::kFrameSize - 1] ^= 0xFF;
    connection.link().send_raw(frame);
}

// Extra channels are allowed; only those in `channels` must be announced, and the link must be
// ready.
bool all_announced(const LinkStatus& status, const ostrel::link::ChannelSet& channels) {
    return status.state == LinkState::kReady && (status.firmware_channels & channels) == channels;
}

TEST(CoprocessorReset, ToolSeesTheDeadLinkAndResetsTheCoprocessor) {
    TempDirectory directory;
    SimProcess sim(OSTREL_SIM, directory.path());
    ASSERT_TRUE(sim.started()) << sim.output();
    {
        SocketLink first(sim.link_socket());
        ASSERT_TRUE(first.wait_until(
            [](const LinkStatus& status) {
                // At least one heartbeat and channel 4 announced show the firmware's link running
                // before it is broken.
                return status.heartbeats_seen >= 1 && status.firmware_channels.test(4);
            },
            kBootTimeout));
        send_corrupt_frame(first);
        // The simulator's log confirms the firmware received the corrupt frame, not just that it
        // was written.
        ASSERT_TRUE(sim.log_shows("Corrupt frame received")) << sim.log();
    }

    const auto status = ostrel(sim, "link status");
    // A dead link gives a non-zero exit, zero heartbeats and a pointer to the reset command.
    EXPECT_NE(status.exit_code, 0) << status.out;
    EXPECT_THAT(status.out, HasSubstr("link:              dead"));
    EXPECT_THAT(status.out, HasSubstr("heartbeats seen:   0"));
    EXPECT_THAT(status.out, HasSubstr("ostrel link reset"));

    const auto shell = ostrel(sim, "shell");
    EXPECT_NE(shell.exit_code, 0) << shell.out;
    EXPECT_THAT(shell.out, HasSubstr("the link to the co-processor is dead"));
    EXPECT_THAT(shell.out, HasSubstr("`ostrel link reset`"));
    // The shell refuses up front instead of opening a session that would then close.
    EXPECT_THAT(shell.out, ::testing::Not(HasSubstr("[session closed]")));

    const auto reset = ostrel(sim, "link reset");
    ASSERT_EQ(reset.exit_code, 0) << reset.out << sim.output();
    EXPECT_THAT(reset.out, HasSubstr("reset: the co-processor restarted"));
    // After the reset the tool lists the channels that answer, Cli among them, and the simulator
    // reports the reset line.
    EXPECT_THAT(reset.out, HasSubstr("Cli"));
    EXPECT_THAT(sim.output(), HasSubstr("reset line asserted"));

    const auto after = ostrel(sim, "link status --watch 1");
    EXPECT_EQ(after.exit_code, 0) << after.out;
    EXPECT_THAT(after.out, HasSubstr("link:              ready (joined the running link)"));
    // The first digit must be 1 to 9, so at least one heartbeat arrived after the reset.
    EXPECT_THAT(after.out, ::testing::ContainsRegex("heartbeats seen:   [1-9]"));
}

// Typed clients on the channels that answer, kept across restarts of the co-processor.
struct Clients {
    // Built inside the link callback. Each client opens its channel in the constructor.
    explicit Clients(ostrel::link::Link& link)
        : wifi(link),
          backup(link),
          tls(link),
          sl_info(link),
          shell(link),
          input(link, [this](const ostrel::input::Event& event) {
              if (ostrel::input::to_string(event) == "button Ok press") {
                  // Atomic because the input callback writes it while the test's wait conditions
                  // read it.
                  ++presses;
              }
          }) {
        wifi.open();
        backup.open();
        tls.open();
        sl_info.open();
        shell.open();
        input.open();
    }

    ostrel::wifi::WifiClient wifi;
    ostrel::keys::BackupClient backup;
    ostrel::tls::TlsClient tls;
    ostrel::sl_info::SlInfoClient sl_info;
    ostrel::shell::ShellSession shell;
    ostrel::input::InputClient input;
    std::atomic<int> presses{0};
};

// Every channel that answers a request answers it; input and the chip report arrive unasked.
void expect_every_channel_works(SocketLink& connection, Clients& clients, const SimProcess& sim) {
    // Wraps wait_until with a 30 s budget and ignores the status, so any client-side condition can
    // be polled.
    auto until = [&](const std::function<bool()>& condition) {
        return connection.wait_until([&](const LinkStatus&) { return condition(); }, 30s);
    };
    EXPECT_TRUE(until([&] { return clients.sl_info.take_report().has_value(); })) << "SlInfo";
    clients.tls.get_certificate(ostrel::tls::KeyId::kDevice);
    EXPECT_TRUE(until([&] { return clients.tls.take().has_value(); })) << "TlsCrypto";
    clients.backup.request(ostrel::keys::Command::kRead, 0);
    EXPECT_TRUE(until([&] { return clients.backup.take().has_value(); })) << "CryptoBackup";
    clients.wifi.request(ostrel::wifi::RequestType::kScan);
    EXPECT_TRUE(until([&] {
        auto response = clients.wifi.take();
        // Responses of other types are taken and discarded until a Scan response turns up.
        return response && response->type == ostrel::wifi::RequestType::kScan;
    })) << "WifiControl";
    clients.shell.spawn();
    EXPECT_TRUE(until([&] { return !clients.shell.take_output().empty(); })) << "Cli";
    // Snapshot before the click, so only a press caused by it satisfies the wait.
    const int presses = clients.presses;
    EXPECT_EQ(sim.control("click ok"), "ok");
    EXPECT_TRUE(until([&] { return clients.presses > presses; })) << "Input";
}

TEST(CoprocessorReset, LibraryRecoversByItselfAndEveryChannelWorksAgain) {
    TempDirectory directory;
    SimProcess sim(OSTREL_SIM, directory.path());
    ASSERT_TRUE(sim.started()) << sim.output();
    LinkOptions options;
    // With auto_recover the library itself must notice the missing heartbeats and reset the
    // co-processor; no tool is run.
    options.auto_recover = true;
    std::unique_ptr<Clients> clients;
    std::atomic<int> restarts{0};
    SocketLink connection(sim.link_socket(), options, [&](ostrel::link::Link& link) {
        clients = std::make_unique<Clients>(link);
        link.set_restart_observer([&] { ++restarts; });
    });
    // Nine or more announced channels mean every client below has a firmware end to talk to.
    ASSERT_TRUE(connection.wait_until(
        [](const LinkStatus& status) { return status.firmware_channels.count() >= 9; },
        kBootTimeout));
    // Kept so that, after the recovery, the same channels must be announced again.
    const ostrel::link::ChannelSet before = connection.link().status().firmware_channels;
    expect_every_channel_works(connection, *clients, sim);

    send_corrupt_frame(connection);
    ASSERT_TRUE(sim.log_shows("Corrupt frame received")) << sim.log();
    // Noticed by the missing heartbeats, reset, handshaken, announced again by both sides.
    ASSERT_TRUE(connection.wait_until(
        [&](const LinkStatus& status) { return restarts == 1 && all_announced(status, before); },
        60s))
        << connection.link().status().failure << sim.output();
    EXPECT_EQ(connection.link().status().restarts, 1u);
    expect_every_channel_works(connection, *clients, sim);
    // The firmware logs this once per boot, so two occurrences show the co-processor really
    // restarted rather than the link just resuming.
    EXPECT_EQ(SimProcess::occurrences(sim.log(), "THIS side ready: TlsCrypto"), 2u);
}

TEST(CoprocessorReset, ControlSocketResetIsFollowedByTheConnectedClient) {
    TempDirectory directory;
    SimProcess sim(OSTREL_SIM, directory.path());
    ASSERT_TRUE(sim.started()) << sim.output();
    std::atomic<int> restarts{0};
    // Default options, so any restart seen here comes from the simulator's control socket, not
    // from auto-recovery.
    SocketLink connection(sim.link_socket(), {}, [&](ostrel::link::Link& link) {
        link.open_channel(7);
        link.set_restart_observer([&] { ++restarts; });
    });
    ASSERT_TRUE(connection.wait_until(
        [](const LinkStatus& status) { return status.firmware_channels.test(7); }, kBootTimeout));
    EXPECT_EQ(sim.control("reset"), "ok");
    EXPECT_TRUE(connection.wait_until(
        [&](const LinkStatus& status) {
            // The client must have seen the restart and channel 7 announced again, and heartbeats
            // must be flowing.
            return restarts == 1 && status.firmware_channels.test(7) && status.heartbeats_seen >= 2;
        },
        kBootTimeout))
        << sim.output();
    EXPECT_EQ(connection.link().status().state, LinkState::kReady);
}

}  // namespace
