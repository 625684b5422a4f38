// The link socket in realtime mode: a client handshakes through it, a second one is turned away
// while the first is connected, and a later one joins the running link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "intercom_rig.h"
#include "link_socket/bridge.h"
#include "ostrel/link/pcap_writer.h"
#include "ostrel/link/socket_link.h"
#include "ostrel/link/socket_observer.h"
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
    link_socket::Bridge& bridge() { return bridge_; }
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

// A main processor that sends its last frame and leaves at once, while the firmware keeps
// talking to it: the frame still reaches the firmware.
TEST(LinkSocket, TheLastFrameOfALeavingClientIsDelivered) {
    RealtimeDevice device;
    ASSERT_TRUE(device.listening());
    {
        SocketLink first(device.path());
        first.link().open_channel(IntercomChannelIdBle);
        ASSERT_TRUE(ble_ticks(first, 1));
    }
    constexpr int kClients = 25;
    for (int i = 0; i < kClients; ++i) {
        SocketLink client(device.path());
        client.link().send(IntercomChannelIdBle, std::vector<uint8_t>{static_cast<uint8_t>(i)});
    }
    SocketLink last(device.path());
    EXPECT_TRUE(last.wait_until(
        [](const LinkStatus&) { return g_frames_for_the_firmware == kClients; }, 3s))
        << g_frames_for_the_firmware << " of " << kClients;
}

// A client that writes faster than the UART carries is held back at the socket, as CTS would
// hold back a real main processor: the simulator never queues more than a little of its input.
TEST(LinkSocket, AFloodingClientIsHeldBackAtTheSocket) {
    RealtimeDevice device;
    ASSERT_TRUE(device.listening());
    SocketLink client(device.path());
    client.link().open_channel(IntercomChannelIdBle);
    ASSERT_TRUE(ble_ticks(client, 1));
    // Half a second of the link, written at once.
    const std::vector<uint8_t> flood(512 * 1024, 0x5A);
    client.link().send(IntercomChannelIdBle, flood);
    EXPECT_GT(device.bridge().inbound_peak(), 0u);
    EXPECT_LT(device.bridge().inbound_peak(), 256u * 1024) << "bytes waiting for the UART";
    // The firmware's µDMA takes each byte as it arrives: the client hears of RTS only when the
    // firmware really holds it back, never of a zero-time blip (two line messages per byte).
    device.stop();
    EXPECT_LT(device.bridge().rts_reports(), 1000u) << "half a million bytes";
}

using ostrel::link::Direction;
using ostrel::link::FrameBytes;

struct Seen {
    Direction direction;
    uint8_t channel;
    std::vector<uint8_t> payload;
    bool operator==(const Seen&) const = default;
};

Seen seen(Direction direction, const FrameBytes& frame) {
    const auto view = ostrel::link::view_frame(frame);
    return {direction, view.channel, {view.payload.begin(), view.payload.end()}};
}

bool contains(const std::vector<Seen>& frames, const Seen& wanted) {
    return std::find(frames.begin(), frames.end(), wanted) != frames.end();
}

const Seen kClientAnnouncesBle{Direction::kToFirmware, ostrel::link::kMetaChannel, {0, 5}};
const Seen kFirmwareAnnouncesBle{Direction::kFromFirmware, ostrel::link::kMetaChannel, {0, 5}};
const Seen kClientSends{Direction::kToFirmware, IntercomChannelIdBle, {1, 2, 3}};
const Seen kFirmwareTicks{Direction::kFromFirmware, IntercomChannelIdBle, {'t', 'i', 'c', 'k', 0}};

// Frames both ways, from the socket and in the simulator's own capture, without taking the one
// client's place.
TEST(LinkSocket, ObserversSeeEveryFrameBesideTheClient) {
    RealtimeDevice device;
    ASSERT_TRUE(device.listening());
    const std::string capture =
        ::testing::TempDir() + "ostrel_link_" + std::to_string(::getpid()) + ".pcap";
    ASSERT_TRUE(device.bridge().capture_to(capture)) << device.bridge().error();
    ostrel::link::SocketObserver observer(device.path());
    std::vector<Seen> observed;
    const auto collect = [&](Direction direction, const FrameBytes& frame, uint64_t) {
        observed.push_back(seen(direction, frame));
    };
    {
        SocketLink client(device.path());  // the observer does not make the link busy
        client.link().open_channel(IntercomChannelIdBle);
        ASSERT_TRUE(ble_ticks(client, 2));
        client.link().send(IntercomChannelIdBle, std::vector<uint8_t>{1, 2, 3});
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (!contains(observed, kClientSends) && std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(observer.poll_frames(collect, 100ms));
        }
    }
    EXPECT_TRUE(contains(observed, kClientAnnouncesBle));
    EXPECT_TRUE(contains(observed, kFirmwareAnnouncesBle));
    EXPECT_TRUE(contains(observed, kClientSends));
    EXPECT_TRUE(contains(observed, kFirmwareTicks));
    device.stop();

    // The simulator's capture starts with the first frames after the handshake: each side's first
    // heartbeat or announcement.
    std::vector<Seen> captured;
    {
        std::ifstream file(capture, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
        for (size_t at = 24; at + 16 + ostrel::link::pcap::kRecordSize <= bytes.size();
             at += 16 + ostrel::link::pcap::kRecordSize) {
            FrameBytes frame;
            std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(at + 20), frame.size(),
                        frame.begin());
            captured.push_back(seen(
                bytes[at + 17] == 0 ? Direction::kToFirmware : Direction::kFromFirmware, frame));
        }
    }
    const auto first_from = [&](Direction direction) {
        return *std::find_if(captured.begin(), captured.end(),
                             [&](const Seen& frame) { return frame.direction == direction; });
    };
    ASSERT_TRUE(contains(captured, kFirmwareAnnouncesBle));
    EXPECT_EQ(first_from(Direction::kFromFirmware).channel, ostrel::link::kMetaChannel);
    EXPECT_EQ(first_from(Direction::kToFirmware).channel, ostrel::link::kMetaChannel);
    EXPECT_TRUE(contains(captured, kClientSends));
    EXPECT_EQ(captured.size(), device.bridge().captured());
    std::remove(capture.c_str());
}

// Bytes the socket gives within `timeout`, until it closes.
std::vector<uint8_t> read_for(int fd, int timeout_ms) {
    std::vector<uint8_t> in;
    uint8_t buffer[64];
    ssize_t n = 0;
    pollfd readable{fd, POLLIN, 0};
    while (::poll(&readable, 1, timeout_ms) == 1 && (n = ::read(fd, buffer, sizeof(buffer))) > 0) {
        in.insert(in.end(), buffer, buffer + n);
    }
    return in;
}

// An observer sends nothing after joining: anything it sends ends its connection.
TEST(LinkSocket, AnObserverThatSendsIsLetGo) {
    namespace protocol = ostrel::link::socket;
    RealtimeDevice device;
    ASSERT_TRUE(device.listening());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", device.path().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const auto join = protocol::encode_join(protocol::Role::kObserver);
    ASSERT_EQ(::write(fd, join.data(), join.size()), static_cast<ssize_t>(join.size()));
    EXPECT_EQ(read_for(fd, 300), protocol::encode_hello(0));

    const auto data = protocol::encode(protocol::MessageType::kData, std::vector<uint8_t>{0x55});
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_TRUE(read_for(fd, 2000).empty());
    uint8_t byte;
    EXPECT_EQ(::read(fd, &byte, 1), 0) << "closed by the simulator";
    ::close(fd);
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

    // The monitor watches beside a client that announces Ble and so gets the firmware's ticks; it
    // sends nothing itself (the processes set the pace here).
    std::string monitor;
    std::thread watching(
        [&] { monitor = run_tool("--socket " + device.path() + " link monitor --duration 1.5"); });
    std::this_thread::sleep_for(300ms);
    {
        SocketLink client(device.path());
        client.link().open_channel(IntercomChannelIdBle);
        EXPECT_TRUE(ble_ticks(client, 2));
    }
    watching.join();
    EXPECT_THAT(monitor,
                ::testing::ContainsRegex("-> Meta\\(11\\) +2  00 05"));  // its ChannelReady
    EXPECT_THAT(monitor, ::testing::ContainsRegex("<- Ble\\(5\\) +5  74 69 63 6b 00"));
}

}  // namespace
}  // namespace link_test
