/*
 * Unit tests for Link, driven through FakeTransport, a transport whose clock moves only when a
 * test calls advance and which records every byte the link writes. Tests feed handshake characters
 * and frames made with build_frame. They then check the LinkStatus, or the written bytes cut into
 * kFrameSize frames after skipping the handshake characters the link sent. Timers sit in a map and
 * advance fires them in time order, so timeouts can be checked to the millisecond. The LinkTest
 * fixture expects version "v1", and its handshake() must run before tests that exchange frames.
 */
#include "ostrel/link/link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ostrel/link/pcap_writer.h"
#include "ostrel/link/wifi_client.h"

namespace ostrel::link {
namespace {

using ::testing::ElementsAre;

// A transport on a hand-driven clock that records what the link writes.
class FakeTransport final : public Transport {
  public:
    // feed and restarted call through the stored sink, so they work only after the link has bound
    // itself here.
    void bind(TransportSink* sink) override { sink_ = sink; }
    // Bytes accumulate across calls until a test clears written, which is how tests look only at
    // what one step produced.
    void write(std::span<const uint8_t> bytes) override {
        written.insert(written.end(), bytes.begin(), bytes.end());
    }
    void set_rts(bool asserted) override { rts = asserted; }
    Nanoseconds now() override { return now_; }
    // Ids start at 1 and are never reused, so cancelling an id that already fired erases nothing.
    // The due time is absolute: now plus delay.
    TimerId start_timer(Nanoseconds delay, std::function<void()> action) override {
        timers_[++last_id_] = {now_ + delay, std::move(action)};
        return last_id_;
    }
    void cancel_timer(TimerId id) override { timers_.erase(id); }
    // Records how many bytes the link had received when it switched to frames, for example 3 after
    // 'x', 'v' and '1'.
    void frames_begin(uint64_t received) override { frames_began_after = received; }
    bool has_reset_line() const override { return reset_line; }
    void assert_reset() override { ++resets_asserted; }
    // The co-processor came back from a reset.
    void restarted() { sink_->on_transport_reset(); }

    // Fires every timer due by now plus duration, earliest first. Before each action runs, the
    // clock is set to that timer's due time, so the action sees the time it was due. The map is
    // rescanned after each action because actions may start or cancel timers. Among equal due
    // times the strict comparison keeps the lowest id, since the map iterates by id.
    void advance(Nanoseconds duration) {
        const Nanoseconds until = now_ + duration;
        for (;;) {
            auto due = timers_.end();
            for (auto it = timers_.begin(); it != timers_.end(); ++it) {
                if (it->second.at <= until &&
                    (due == timers_.end() || it->second.at < due->second.at)) {
                    due = it;
                }
            }
            if (due == timers_.end()) {
                break;
            }
            now_ = due->second.at;
            // The action is moved out and its entry erased before it runs, so a timer the action
            // starts or cancels is not disturbed by the erase.
            auto action = std::move(due->second.action);
            timers_.erase(due);
            action();
        }
        // The clock ends at the full target even when no timer fired.
        now_ = until;
    }
    void feed(std::span<const uint8_t> bytes) { sink_->on_transport_bytes(bytes); }
    void feed(std::string_view text) {
        feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    std::string written_text() const { return {written.begin(), written.end()}; }
    // The whole frames written after the handshake characters.
    std::vector<FrameBytes> written_frames(size_t skip) const {
        std::vector<FrameBytes> frames;
        // A trailing partial frame is left out. skip is usually 2, for the "v1" the link wrote
        // during the handshake.
        for (size_t at = skip; at + kFrameSize <= written.size(); at += kFrameSize) {
            FrameBytes frame;
            std::copy_n(written.begin() + static_cast<ptrdiff_t>(at), kFrameSize, frame.begin());
            frames.push_back(frame);
        }
        return frames;
    }

    std::vector<uint8_t> written;
    bool rts = false;
    std::optional<uint64_t> frames_began_after;
    bool reset_line = true;
    int resets_asserted = 0;

  private:
    struct Timer {
        Nanoseconds at;
        std::function<void()> action;
    };
    TransportSink* sink_ = nullptr;
    Nanoseconds now_ = 0;
    TimerId last_id_ = 0;
    std::map<TimerId, Timer> timers_;
};

// Default options except for the version string the link expects.
LinkOptions options_with(std::string version) {
    LinkOptions options;
    options.version = std::move(version);
    return options;
}

class LinkTest : public ::testing::Test {
  protected:
    // Characters go in one at a time because the handshake is lockstep: the link writes its next
    // character only after a match. written is cleared afterwards so later checks see only frames.
    void handshake() {
        link.start();
        for (char c : std::string("v1")) {
            transport.feed(std::string(1, c));
        }
        ASSERT_TRUE(link.status().handshake_done);
        transport.written.clear();
    }
    void feed_frame(uint8_t channel, std::vector<uint8_t> payload) {
        transport.feed(build_frame(channel, payload));
    }

    FakeTransport transport;
    // Declared after transport, so the transport is built before the link and destroyed after it.
    Link link{transport, options_with("v1")};
};

TEST_F(LinkTest, HandshakeIsLockstepAndDiscardsOtherBytes) {
    link.start();
    EXPECT_TRUE(transport.rts);
    EXPECT_EQ(transport.written_text(), "v");
    transport.feed("xv");  // the stray byte goes, the match brings our next character
    EXPECT_EQ(transport.written_text(), "v1");
    EXPECT_EQ(link.status().state, LinkState::kHandshaking);

    // The last character and the first frame may arrive together.
    std::vector<uint8_t> tail = {'1'};
    // A ChannelReady meta message for channel 3, packed into the same chunk as the last handshake
    // character.
    const FrameBytes ready = build_frame(kMetaChannel, encode_meta({MetaType::kChannelReady, 3}));
    tail.insert(tail.end(), ready.begin(), ready.end());
    transport.feed(tail);

    const LinkStatus status = link.status();
    EXPECT_EQ(status.state, LinkState::kReady);
    EXPECT_TRUE(status.handshake_done);
    // Three bytes came before the frame: the stray 'x', then 'v' and '1'.
    EXPECT_EQ(transport.frames_began_after, 3u);
    EXPECT_TRUE(status.firmware_channels.test(3));
}

TEST_F(LinkTest, FramesWaitForTheHandshakeAndTheFirstHeartbeatGoesAtOnce) {
    // A channel opened and data sent before start wait for the handshake. The link then announces
    // channel 1, sends the queued frame and immediately sends a heartbeat.
    link.open_channel(1);
    link.send(1, std::vector<uint8_t>{0xAA});
    link.start();
    transport.feed("v1");
    const auto frames = transport.written_frames(2);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_THAT(view_frame(frames[0]).payload, ElementsAre(0x00, 0x01));  // ChannelReady Wifi
    EXPECT_EQ(view_frame(frames[1]).channel, 1);
    EXPECT_THAT(view_frame(frames[2]).payload, ElementsAre(0x01, 0x00));  // heartbeat

    // The next heartbeat is due 5000 ms after the first: nothing after 4999 ms, a fourth frame
    // after 1 more.
    transport.advance(4999 * kNsPerMs);
    EXPECT_EQ(transport.written_frames(2).size(), 3u);
    transport.advance(1 * kNsPerMs);
    EXPECT_EQ(transport.written_frames(2).size(), 4u);
}

TEST_F(LinkTest, VersionMismatchFailsAfterTheBudget) {
    link.start();
    // The budget counts from the first byte that does not match, not from start. The 10 ms before
    // it don't count, so failure comes exactly 2000 ms after '9'.
    transport.advance(10 * kNsPerMs);
    transport.feed("9");  // starts the budget
    transport.advance(1999 * kNsPerMs);
    EXPECT_EQ(link.status().state, LinkState::kHandshaking);
    transport.advance(1 * kNsPerMs);
    EXPECT_EQ(link.status().state, LinkState::kFailedHandshake);
    // The failure text names the expected version in quotes, and the link never wrote past its
    // first character.
    EXPECT_NE(link.status().failure.find("\"v1\""), std::string::npos);
    EXPECT_EQ(transport.written_text(), "v");
}

TEST_F(LinkTest, SilentFirmwareFailsAfterThePresenceTimeout) {
    LinkOptions options = options_with("v1");
    // With no byte ever arriving, failure comes exactly at the shortened 500 ms presence timeout.
    options.presence_timeout = 500 * kNsPerMs;
    FakeTransport silent;
    Link impatient(silent, options);
    impatient.start();
    silent.advance(499 * kNsPerMs);
    EXPECT_EQ(impatient.status().state, LinkState::kHandshaking);
    silent.advance(1 * kNsPerMs);
    EXPECT_EQ(impatient.status().state, LinkState::kFailedHandshake);
}

TEST_F(LinkTest, SendSplitsIntoFramesOfAtMost1019Bytes) {
    handshake();
    struct Case {
        size_t size;
        std::vector<size_t> frames;
    };
    // Each case pairs a payload size with the frame sizes it should produce. 1019 bytes fit one
    // frame, 1020 bytes split into 1019 and 1, and an empty payload still sends one empty frame.
    // send returns the frame count.
    const Case cases[] = {{1019, {1019}}, {1020, {1019, 1}}, {2038, {1019, 1019}}, {0, {0}}};
    for (const Case& c : cases) {
        transport.written.clear();
        std::vector<uint8_t> payload(c.size);
        // Index-based bytes (wrapping every 256) make the joined comparison catch any reordering
        // or loss between frames.
        for (size_t i = 0; i < c.size; ++i) {
            payload[i] = static_cast<uint8_t>(i);
        }
        EXPECT_EQ(link.send(5, payload), c.frames.size());
        std::vector<size_t> sizes;
        std::vector<uint8_t> joined;
        for (const FrameBytes& frame : transport.written_frames(0)) {
            ASSERT_EQ(check_frame(frame), FrameFault::kNone);
            const FrameView view = view_frame(frame);
            EXPECT_EQ(view.channel, 5);
            sizes.push_back(view.payload.size());
            joined.insert(joined.end(), view.payload.begin(), view.payload.end());
        }
        EXPECT_EQ(sizes, c.frames) << c.size;
        EXPECT_EQ(joined, payload);
    }
}

TEST_F(LinkTest, FramesAcrossChunksGoToCallbacksOrQueues) {
    handshake();
    std::vector<std::vector<uint8_t>> seen;
    link.open_channel(
        4, [&](std::span<const uint8_t> data) { seen.emplace_back(data.begin(), data.end()); });

    const FrameBytes cli = build_frame(4, std::vector<uint8_t>{'l', 's'});
    // After the first 100 bytes the callback has not run; it runs only once the frame is complete.
    transport.feed(std::span<const uint8_t>(cli).first(100));
    EXPECT_TRUE(seen.empty());
    transport.feed(std::span<const uint8_t>(cli).subspan(100));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0], ElementsAre('l', 's'));

    // Channel 9 has no callback, so its frames queue. receive pops them in arrival order and
    // returns empty when none are left. frames_received counts all three frames.
    feed_frame(9, {1, 2, 3});
    feed_frame(9, {4});
    EXPECT_EQ(link.queued(9), 2u);
    EXPECT_THAT(*link.receive(9), ElementsAre(1, 2, 3));
    EXPECT_THAT(*link.receive(9), ElementsAre(4));
    EXPECT_FALSE(link.receive(9));
    EXPECT_EQ(link.status().frames_received, 3u);
}

// A client that goes away is not called again: the link drops its channel's frames (counted)
// until the channel is opened anew.
TEST_F(LinkTest, AClientThatGoesAwayUnregisters) {
    handshake();
    // A zeroed response whose first byte is the kBackendInfo request type; the client counts it as
    // pending.
    std::vector<uint8_t> report(wifi::kResponseSize, 0);
    report[0] = static_cast<uint8_t>(wifi::RequestType::kBackendInfo);
    {
        wifi::WifiClient passing(link);
        passing.open();
        feed_frame(wifi::kControlChannel, report);
        EXPECT_EQ(passing.pending(), 1u);
    }
    // After the client is destroyed, the frame is dropped and counted, not queued.
    feed_frame(wifi::kControlChannel, report);
    EXPECT_EQ(link.status().frames_dropped, 1u);
    EXPECT_EQ(link.queued(wifi::kControlChannel), 0u) << "nobody would ever take them";

    wifi::WifiClient staying(link);
    staying.open();
    // A newly opened client receives frames again, and the drop count stays at one.
    feed_frame(wifi::kControlChannel, report);
    EXPECT_EQ(staying.pending(), 1u);
    EXPECT_EQ(link.status().frames_dropped, 1u);
}

// A joining client is handed the firmware's latest messages at once, maybe before its client
// has opened the channel: they are not lost to the callback that comes later.
TEST_F(LinkTest, ACallbackGetsWhatCameBeforeItFirst) {
    handshake();
    // Frames queue before the channel is opened. Opening with a callback delivers the queue first,
    // in order, then new frames, leaving nothing queued.
    feed_frame(9, {1});
    feed_frame(9, {2});
    std::vector<std::vector<uint8_t>> seen;
    link.open_channel(
        9, [&](std::span<const uint8_t> data) { seen.emplace_back(data.begin(), data.end()); });
    feed_frame(9, {3});
    EXPECT_THAT(seen, ElementsAre(ElementsAre(1), ElementsAre(2), ElementsAre(3)));
    EXPECT_EQ(link.queued(9), 0u);
}

TEST_F(LinkTest, MetaFramesOutsideTheProtocolAreDropped) {
    handshake();
    // Only the heartbeat and ChannelReady for channel 10 are accepted. ChannelReady 11, unknown
    // type 5, a one-byte message and a frame on channel 12 give four drops.
    feed_frame(kMetaChannel, {0x01, 0x00});
    feed_frame(kMetaChannel, {0x00, 0x0B});
    feed_frame(kMetaChannel, {0x05, 0x00});
    feed_frame(kMetaChannel, {0x01});
    feed_frame(12, {0x00, 0x01});
    feed_frame(kMetaChannel, {0x00, 0x0A});
    const LinkStatus status = link.status();
    EXPECT_EQ(status.state, LinkState::kReady);
    EXPECT_EQ(status.heartbeats_seen, 1u);
    EXPECT_EQ(status.frames_dropped, 4u);
    EXPECT_EQ(status.firmware_channels, ChannelSet().set(10));
}

TEST_F(LinkTest, CorruptFrameStopsReception) {
    handshake();
    FrameBytes bad = build_frame(kMetaChannel, encode_meta({MetaType::kHeartbeat, 0}));
    // Flipping one bit of the check byte makes the frame fail its check. The link stops, ignores
    // the good heartbeat after it and writes no heartbeats later.
    bad[kCheckOffset] ^= 1;
    transport.feed(bad);
    feed_frame(kMetaChannel, {0x01, 0x00});
    const LinkStatus status = link.status();
    EXPECT_EQ(status.state, LinkState::kFailedFraming);
    EXPECT_EQ(status.heartbeats_seen, 0u);
    // No more heartbeats from a failed link.
    transport.advance(10'000 * kNsPerMs);
    EXPECT_TRUE(transport.written.empty());
}

// What a tap saw: direction, first frame byte (the channel) and link time.
struct Tapped {
    Direction direction;
    uint8_t channel;
    Nanoseconds at;
};

TEST_F(LinkTest, TapsSeeEveryWholeFrameInWireOrderBesideTheObserver) {
    handshake();
    std::vector<Tapped> tapped;
    size_t observed = 0;
    // The observer counts only good frames passing through the codec: one sent and one received
    // here, so 2.
    link.set_frame_observer([&](Direction, const FrameBytes&, Nanoseconds) { ++observed; });
    const Link::TapId tap =
        link.add_frame_tap([&](Direction direction, const FrameBytes& frame, Nanoseconds at) {
            tapped.push_back({direction, frame[0], at});
        });

    // Taps see the sent frame at 7 ms, the received frame, the whole raw frame and the corrupt
    // frame. The two stray raw bytes are not seen.
    transport.advance(7 * kNsPerMs);
    link.send(3, std::vector<uint8_t>(6, 0));
    feed_frame(0, {0, 0, 1, 0});
    link.send_raw(build_frame(7, std::vector<uint8_t>{1}));  // a whole frame: captured
    link.send_raw(std::vector<uint8_t>{0x55, 0x55});         // stray bytes: not a frame
    FrameBytes bad = build_frame(4, std::vector<uint8_t>{0x80});
    bad[kCheckOffset] ^= 1;
    transport.feed(bad);  // fails the link, but a capture must show what did it

    ASSERT_EQ(tapped.size(), 4u);
    EXPECT_EQ(tapped[0].direction, Direction::kToFirmware);
    EXPECT_EQ(tapped[0].channel, 3);
    EXPECT_EQ(tapped[0].at, 7 * kNsPerMs);
    EXPECT_EQ(tapped[1].direction, Direction::kFromFirmware);
    EXPECT_EQ(tapped[1].channel, 0);
    EXPECT_EQ(tapped[2].channel, 7);
    EXPECT_EQ(tapped[3].direction, Direction::kFromFirmware);
    EXPECT_EQ(tapped[3].channel, 4);
    EXPECT_EQ(observed, 2u) << "the observer keeps seeing only good frames of the codec";

    // After removal the tap is no longer called.
    link.remove_frame_tap(tap);
    link.send(3, std::vector<uint8_t>(6, 0));
    EXPECT_EQ(tapped.size(), 4u);
}

TEST_F(LinkTest, CaptureWritesOneRecordPerFrameWithDirectionAndLinkTime) {
    const std::string path =
        ::testing::TempDir() + "link_capture_" + std::to_string(::getpid()) + ".pcap";
    handshake();
    {
        pcap::LinkCapture capture(link, path);
        // The fake clock starts at 0 and the handshake doesn't advance it, so the first record's
        // time is 1 s and 500000000 ns.
        transport.advance(1500 * kNsPerMs);
        link.send(3, std::vector<uint8_t>{0, 1, 0, 0, 255, 0});
        feed_frame(0, {0, 0, 1, 0});
        EXPECT_EQ(capture.records(), 2u);
        EXPECT_EQ(capture.failures(), 0u);
    }
    link.send(3, std::vector<uint8_t>{0, 0});  // after the capture ended: not in the file

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The capture file must be readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "captures hold secrets";
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    // A 24-byte file header, then two records, each a 16-byte record header plus kRecordSize
    // bytes.
    ASSERT_EQ(bytes.size(), 24 + 2 * (16 + pcap::kRecordSize));
    // Reads a little-endian 32-bit value at a byte offset.
    auto le32 = [&](size_t at) {
        uint32_t value = 0;
        for (size_t i = 0; i < 4; ++i) {
            value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
        }
        return value;
    };
    // Nanosecond-resolution pcap magic. Offset 20 holds link type 147, the first user-defined link
    // type.
    EXPECT_EQ(le32(0), 0xa1b23c4du);
    EXPECT_EQ(le32(20), 147u);
    const size_t first = 24;
    EXPECT_EQ(le32(first), 1u);                // seconds
    EXPECT_EQ(le32(first + 4), 500'000'000u);  // nanoseconds
    // Captured and original lengths match: a 4-byte header plus the frame, so 1028 bytes.
    EXPECT_EQ(le32(first + 8), 1028u);
    EXPECT_EQ(le32(first + 12), 1028u);
    EXPECT_THAT(std::vector<uint8_t>(bytes.begin() + first + 16, bytes.begin() + first + 21),
                ElementsAre(1, 0, 0, 0, 3));  // version, to the firmware, reserved, channel 3
    const size_t second = first + 16 + pcap::kRecordSize;
    // The direction byte follows the version byte right after the 16-byte record header.
    EXPECT_EQ(bytes[second + 17], 1) << "from the firmware";
    FrameBytes frame;
    // The frame begins 20 bytes into the record, after the record header and the 4-byte header.
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(second + 20), kFrameSize, frame.begin());
    EXPECT_EQ(frame, build_frame(0, std::vector<uint8_t>{0, 0, 1, 0}));
    std::remove(path.c_str());
}

TEST(PcapWriter, RefusesAPathItCannotCreate) {
    // Writer throws when it cannot create its file.
    EXPECT_THROW(pcap::Writer("/nonexistent-directory/capture.pcap"), std::runtime_error);
}

TEST_F(LinkTest, RejectsChannelsOutsideTheServiceRange) {
    // Channel 11 is rejected both when opening and when sending.
    EXPECT_THROW(link.open_channel(11), std::out_of_range);
    EXPECT_THROW(link.send(11, {}), std::out_of_range);
}

// ---- supervision and the reset line ----

const Nanoseconds kHeartbeatTimeout = LinkOptions{}.heartbeat_timeout;

FrameBytes heartbeat() {
    return build_frame(kMetaChannel, encode_meta({MetaType::kHeartbeat, 0}));
}

TEST_F(LinkTest, HeartbeatsKeepTheLinkAliveAndTheirAbsenceKillsIt) {
    handshake();
    // Each heartbeat arrives 1 ms before the timeout and restarts the window. After the last one,
    // the link fails exactly one full timeout later.
    for (int i = 0; i < 3; ++i) {
        transport.advance(kHeartbeatTimeout - kNsPerMs);
        transport.feed(heartbeat());
    }
    EXPECT_EQ(link.status().state, LinkState::kReady);
    transport.advance(kHeartbeatTimeout - kNsPerMs);
    EXPECT_EQ(link.status().state, LinkState::kReady);
    transport.advance(kNsPerMs);
    const LinkStatus status = link.status();
    EXPECT_EQ(status.state, LinkState::kFailedSilent);
    EXPECT_TRUE(is_dead(status.state));
    EXPECT_NE(status.failure.find("no heartbeat"), std::string::npos);
    // Without auto_recover, the link reports the failure but does not pulse the reset line.
    EXPECT_EQ(transport.resets_asserted, 0);  // recovery is asked for, not assumed
}

TEST_F(LinkTest, JoiningAfterTheHeartbeatsStoppedStartsDead) {
    // With true, the link starts directly in kFailedSilent, without a handshake.
    link.start_synchronised(true);
    EXPECT_EQ(link.status().state, LinkState::kFailedSilent);
}

TEST_F(LinkTest, ResetHandshakesAgainAndAnnouncesOurChannelsAgain) {
    int restarts = 0;
    link.set_restart_observer([&] { ++restarts; });
    link.open_channel(4, [](std::span<const uint8_t>) {});
    link.open_channel(7);
    handshake();
    // The firmware announces channel 4. After the reset, that announcement is forgotten.
    feed_frame(kMetaChannel, {0x00, 0x04});
    link.reset();
    EXPECT_EQ(transport.resets_asserted, 1);
    EXPECT_EQ(link.status().state, LinkState::kResetting);
    transport.written.clear();
    // A heartbeat fed before restarted belongs to the old boot and does not count.
    transport.feed(heartbeat());  // bytes of the old boot still in flight are ignored
    transport.restarted();
    EXPECT_EQ(transport.written_text(), "v");
    EXPECT_FALSE(link.status().firmware_channels.test(4));
    transport.feed("v1");
    const auto frames = transport.written_frames(2);
    ASSERT_EQ(frames.size(), 3u);
    // After the new handshake, the link announces channels 4 and 7 in order, then sends a
    // heartbeat. The restart observer runs once.
    EXPECT_THAT(view_frame(frames[0]).payload, ElementsAre(0x00, 0x04));
    EXPECT_THAT(view_frame(frames[1]).payload, ElementsAre(0x00, 0x07));
    EXPECT_THAT(view_frame(frames[2]).payload, ElementsAre(0x01, 0x00));
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(link.status().restarts, 1u);
    EXPECT_EQ(link.status().state, LinkState::kReady);
}

TEST_F(LinkTest, ResetThatBringsNoRestartFails) {
    handshake();
    link.reset();
    // When no restarted arrives within restart_timeout, the link ends in kFailedHandshake.
    transport.advance(LinkOptions{}.restart_timeout);
    EXPECT_EQ(link.status().state, LinkState::kFailedHandshake);
}

TEST_F(LinkTest, ResetNeedsATransportWithAResetLine) {
    // Without a reset line, can_reset is false and reset throws logic_error.
    transport.reset_line = false;
    handshake();
    EXPECT_FALSE(link.can_reset());
    EXPECT_THROW(link.reset(), std::logic_error);
}

TEST(LinkRecovery, ResetsByItselfAndGivesUpAfterThreeResetsWithoutAHeartbeat) {
    FakeTransport transport;
    LinkOptions options = options_with("v1");
    options.auto_recover = true;
    Link link(transport, options);
    auto come_back = [&] {
        transport.restarted();
        transport.feed("v1");
    };
    link.start();
    transport.feed("v1");
    FrameBytes bad = heartbeat();
    bad[kCheckOffset] ^= 1;
    // The corrupt frame triggers the first automatic reset. The heartbeat after come_back proves
    // that recovery worked.
    transport.feed(bad);
    EXPECT_EQ(transport.resets_asserted, 1);
    come_back();
    transport.feed(heartbeat());  // a heartbeat proves the recovery
    // Each silent timeout triggers another reset, bringing the count to 2, 3 and 4 in rounds 0 to
    // 2. In round 3, a fourth reset without a heartbeat is not tried, and the link stays
    // kFailedSilent.
    for (int round = 0; round < 4; ++round) {
        transport.advance(kHeartbeatTimeout);
        if (link.status().state == LinkState::kResetting) {
            come_back();
        }
    }
    EXPECT_EQ(transport.resets_asserted, 4);
    EXPECT_EQ(link.status().state, LinkState::kFailedSilent);
}

}  // namespace
}  // namespace ostrel::link
