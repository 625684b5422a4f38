// The link socket in realtime mode: a client handshakes through it, a second one is turned away
// while the first is connected, and a later one joins the running link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "intercom_rig.h"
#include "link_socket/bridge.h"
#include "ostrel/link/socket_link.h"
#include "teko/core/thread.h"

namespace link_test {
namespace {

using namespace std::chrono_literals;
using ostrel::link::LinkStatus;
using ostrel::link::SocketLink;
using ::testing::HasSubstr;

std::atomic<int> g_frames_for_the_firmware{0};

// Sends a small message on Ble every 20 ms, for ever.
void ticking_service() {
    IntercomChannel* channel = intercom_channel_open(
        open_intercom(), IntercomChannelIdBle,
        [](const void*, size_t, void*) { ++g_frames_for_the_firmware; }, nullptr);
    const char tick[] = "tick";
    for (;;) {
        intercom_tx(channel, tick, sizeof(tick), 100);
        teko_delay_ms(20);
    }
}

bool ble_ticks(SocketLink& client, size_t count) {
    return client.wait_until(
        [&](const LinkStatus&) { return client.link().queued(IntercomChannelIdBle) >= count; }, 2s);
}

// A device in realtime mode with the ticking service, its link socket, and a thread that runs the
// simulation once the first client has connected.
class RealtimeDevice {
  public:
    RealtimeDevice()
        : rig_({}, realtime()),
          path_(::testing::TempDir() + "ostrel_link_" + std::to_string(::getpid()) + ".sock"),
          bridge_(rig_.simulation, rig_.chip.usart0(), path_) {
        g_frames_for_the_firmware = 0;
        rig_.boot(ticking_service);
        runner_ = std::thread([this] {
            if (bridge_.wait_for_client(10s)) {
                rig_.simulation.run_until([this] { return done_.load(); }, 60 * sim::kNsPerSecond);
            }
        });
    }
    ~RealtimeDevice() { stop(); }

    void stop() {
        if (runner_.joinable()) {
            done_ = true;
            rig_.simulation.post_external([] {});
            runner_.join();
        }
    }
    bool listening() const { return bridge_.listening(); }
    const std::string& path() const { return path_; }
    // Only once stopped.
    const IntercomRig& rig() const { return rig_; }

  private:
    static sim::Options realtime() {
        sim::Options options;
        options.mode = sim::Mode::kRealtime;
        return options;
    }

    IntercomRig rig_;
    std::string path_;
    link_socket::Bridge bridge_;
    std::atomic<bool> done_{false};
    std::thread runner_;
};

TEST(LinkSocket, ClientsShareOneRunningLink) {
    RealtimeDevice device;
    ASSERT_TRUE(device.listening());
    const std::string& path = device.path();
    {
        SocketLink first(path);
        EXPECT_FALSE(first.transport().link_up());
        first.link().open_channel(IntercomChannelIdBle);
        EXPECT_TRUE(first.wait_until(
            [](const LinkStatus& status) {
                return status.handshake_done && status.heartbeats_seen >= 1 &&
                       status.firmware_channels.test(IntercomChannelIdBle);
            },
            5s));
        EXPECT_TRUE(ble_ticks(first, 2));
        first.link().send(IntercomChannelIdBle, std::vector<uint8_t>{1, 2, 3});
        EXPECT_THROW(SocketLink second(path), std::runtime_error);
    }
    {
        SocketLink later(path);
        EXPECT_TRUE(later.transport().link_up());
        // The firmware's earlier announcement is replayed; frames start on a boundary.
        EXPECT_TRUE(later.wait_until(
            [](const LinkStatus& status) {
                return status.firmware_channels.test(IntercomChannelIdBle);
            },
            2s));
        EXPECT_TRUE(ble_ticks(later, 3));
        EXPECT_EQ(later.link().status().state, ostrel::link::LinkState::kReady);
        EXPECT_EQ(later.link().status().frames_dropped, 0u);
        later.link().send(IntercomChannelIdBle, std::vector<uint8_t>{4});
        EXPECT_TRUE(
            later.wait_until([](const LinkStatus&) { return g_frames_for_the_firmware == 2; }, 2s));
    }

    device.stop();
    EXPECT_EQ(device.rig().firmware_status(), IntercomStatusOk) << device.rig().log;
    EXPECT_FALSE(device.rig().simulation.halted());
}

std::string run_tool(const std::string& arguments) {
    const std::string command = std::string(OSTREL_TOOL) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    ::pclose(pipe);
    return output;
}

TEST(LinkSocket, ToolShowsStatusAndFrames) {
    RealtimeDevice device;
    ASSERT_TRUE(device.listening());
    const std::string status = run_tool("link status --watch 0.5 --socket " + device.path());
    EXPECT_THAT(status, HasSubstr("link:              ready (handshake done)"));
    EXPECT_THAT(status, HasSubstr("firmware channels: Ble"));
    EXPECT_THAT(status, HasSubstr("heartbeats seen:   1 in 0.5 s"));

    // Nobody announced Ble, so the firmware's ticks stay home; the monitor sees the replayed
    // announcement and the heartbeat it sends itself.
    const std::string monitor =
        run_tool("--socket " + device.path() + " link monitor --duration 0.5");
    EXPECT_THAT(monitor, ::testing::ContainsRegex("<- Meta\\(11\\) +2  00 05"));  // replayed
    EXPECT_THAT(monitor, ::testing::ContainsRegex("-> Meta\\(11\\) +2  01 00"));  // our heartbeat
}

}  // namespace
}  // namespace link_test
