// The Intercom service against the main processor's end of the link, on the simulated USART0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "intercom_internal.h"
#include "intercom_rig.h"
#include "ostrel/link/frame.h"
#include "teko/core/thread.h"

namespace link_test {
namespace {

using ostrel::link::build_frame;
using ostrel::link::kMetaChannel;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One millisecond in simulation nanoseconds; budgets below are written as multiples of it.
constexpr sim::Nanoseconds kMs = sim::kNsPerMs;

// Byte i is seed + 13*i, truncated to 8 bits: seed 251 gives 251, 8, 21, ... so every message has
// distinct content.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 13);
    }
    return bytes;
}

// Options with a chosen version string, used to make the handshake fail.
ostrel::link::LinkOptions with_version(std::string version) {
    ostrel::link::LinkOptions options;
    options.version = std::move(version);
    return options;
}

// Returns when the status was first recorded; if it was never recorded it adds a failure and
// returns 0.
sim::Nanoseconds status_time(const IntercomRig& rig, IntercomStatus status) {
    for (const auto& [at, seen] : rig.statuses) {
        if (seen == status) {
            return at;
        }
    }
    ADD_FAILURE() << "status " << static_cast<int>(status) << " never seen";
    return 0;
}

TEST(IntercomLink, HandshakeThenHeartbeatsOnTheWire) {
    IntercomRig rig;
    rig.host.link.start();
    rig.boot();
    ASSERT_TRUE(
        rig.run_until([&] { return rig.host.link.status().heartbeats_seen >= 2; }, 7000 * kMs));
    EXPECT_EQ(rig.firmware_status(), IntercomStatusOk);
    EXPECT_TRUE(rig.host.link.status().handshake_done);

    const auto beats = rig.frames_from_firmware(kMetaChannel);
    // No channel is opened here, so the only meta frames from the firmware are the two heartbeats.
    ASSERT_EQ(beats.size(), 2u);
    const std::vector<uint8_t> head(beats[0].bytes.begin(), beats[0].bytes.begin() + 5);
    EXPECT_THAT(head, ElementsAre(0x0B, 0x02, 0x00, 0x01, 0x00));
    EXPECT_EQ(beats[0].bytes[1022], 0xE5);
    EXPECT_EQ(beats[0].bytes[1023], 0x2E);
    // The heartbeat thread sleeps 5000 ms between beats.
    EXPECT_NEAR(static_cast<double>(beats[1].at - beats[0].at), 5001.0 * kMs, 1.0 * kMs);
}

TEST(IntercomLink, SendsSplitIntoFramesOfAtMost1019Bytes) {
    // 1019 fits one frame, 1020 splits into 1019 + 1, and 2038 into 1019 + 1019: five frames in
    // all, as the wait and the check below expect.
    const std::vector<size_t> sizes = {1019, 1020, 2038};
    std::vector<size_t> accepted;
    std::vector<uint8_t> sent;
    IntercomRig rig;
    // The host opens Cli before starting; otherwise the firmware's sends would time out, as the
    // next test shows.
    rig.host.link.open_channel(IntercomChannelIdCli);
    rig.host.link.start();
    rig.boot([&] {
        IntercomChannel* channel =
            intercom_channel_open(open_intercom(), IntercomChannelIdCli, nullptr, nullptr);
        for (size_t size : sizes) {
            const auto message = pattern(size, static_cast<uint8_t>(size));
            // Each accepted tx returns the whole size, even when the message is split.
            accepted.push_back(intercom_tx(channel, message.data(), message.size(), 1000));
            sent.insert(sent.end(), message.begin(), message.end());
        }
    });
    ASSERT_TRUE(
        rig.run_until([&] { return rig.host.link.queued(IntercomChannelIdCli) == 5; }, 1000 * kMs));
    EXPECT_EQ(accepted, sizes);

    std::vector<size_t> frame_sizes;
    std::vector<uint8_t> received;
    // Drains the host's queue for the channel one frame at a time until it is empty.
    while (auto payload = rig.host.link.receive(IntercomChannelIdCli)) {
        frame_sizes.push_back(payload->size());
        received.insert(received.end(), payload->begin(), payload->end());
    }
    EXPECT_THAT(frame_sizes, ElementsAre(1019, 1019, 1, 1019, 1019));
    // The concatenated payloads equal what was sent, so splitting keeps both order and content.
    EXPECT_EQ(received, sent);
}

TEST(IntercomLink, SendOnAChannelTheOtherSideNeverOpenedTimesOut) {
    // Sentinel, so a tx that never ran cannot pass as 0.
    size_t accepted = 99;
    uint32_t elapsed = 0;
    IntercomRig rig;
    rig.host.link.start();
    rig.boot([&] {
        IntercomChannel* channel =
            intercom_channel_open(open_intercom(), IntercomChannelIdWifiControl, nullptr, nullptr);
        const uint8_t byte = 0x42;
        const uint32_t start = teko_get_tick();
        // The host never opened WifiControl, so the send waits out its whole 100 ms and returns 0:
        // 100 to 101 ticks elapse.
        accepted = intercom_tx(channel, &byte, 1, 100);
        elapsed = teko_get_tick() - start;
    });
    ASSERT_TRUE(rig.run_until([&] { return rig.body_done(); }, 1000 * kMs));
    EXPECT_EQ(accepted, 0u);
    EXPECT_GE(elapsed, 100u);
    EXPECT_LE(elapsed, 101u);
    EXPECT_TRUE(rig.frames_from_firmware(IntercomChannelIdWifiControl).empty());
    EXPECT_THAT(rig.log, HasSubstr("THIS side ready: Wifi"));
}

TEST(IntercomLink, FramesReachTheChannelCallback) {
    // Static so that the captureless lambda, which must convert to a callback pointer, can reach
    // it. Cleared because the static outlives the test.
    static std::vector<std::vector<uint8_t>> received;
    received.clear();
    IntercomRig rig;
    rig.host.link.open_channel(IntercomChannelIdBle);
    rig.host.link.start();
    rig.boot([] {
        Intercom* intercom = open_intercom();
        auto copy = [](const void* data, size_t size, void* /*context*/) {
            const auto* bytes = static_cast<const uint8_t*>(data);
            received.emplace_back(bytes, bytes + size);
        };
        intercom_channel_open(intercom, IntercomChannelIdBle, copy, nullptr);
        // Opened after Ble, so once the host sees CryptoBackup ready the Ble callback is in place.
        intercom_channel_open(intercom, IntercomChannelIdCryptoBackup, nullptr, nullptr);
    });
    ASSERT_TRUE(rig.run_until(
        [&] { return rig.host.link.firmware_channel_ready(IntercomChannelIdCryptoBackup); },
        1000 * kMs));
    // The 1500-byte message reaches the callback as two pieces: 1019 bytes, then 481.
    const auto big = pattern(1500, 7);
    rig.host.link.send(IntercomChannelIdBle, std::vector<uint8_t>{1, 2, 3});
    rig.host.link.send(IntercomChannelIdBle, big);
    // CryptoBackup has no callback, so this frame is only logged, and the link stays Ok.
    rig.host.link.send(IntercomChannelIdCryptoBackup, std::vector<uint8_t>{9});
    ASSERT_TRUE(rig.run_until([&] { return received.size() == 3; }, 100 * kMs));
    EXPECT_THAT(received[0], ElementsAre(1, 2, 3));
    EXPECT_EQ(received[1], std::vector<uint8_t>(big.begin(), big.begin() + 1019));
    EXPECT_EQ(received[2], std::vector<uint8_t>(big.begin() + 1019, big.end()));
    ASSERT_TRUE(
        rig.run_until([&] { return rig.log_contains("Receive callback is NOT set"); }, 100 * kMs));
    EXPECT_THAT(rig.log, HasSubstr("[IntercomChannel] "));
    EXPECT_THAT(rig.log, HasSubstr("OTHER side ready: Ble"));
    EXPECT_EQ(rig.firmware_status(), IntercomStatusOk);
}

TEST(IntercomLink, OpeningAChannelTwiceAnnouncesItTwice) {
    IntercomRig rig;
    rig.host.link.start();
    rig.boot([] {
        Intercom* intercom = open_intercom();
        intercom_channel_open(intercom, IntercomChannelIdMatter, nullptr, nullptr);
        intercom_channel_open(intercom, IntercomChannelIdMatter, nullptr, nullptr);
    });
    ASSERT_TRUE(rig.run_until([&] { return rig.body_done(); }, 1000 * kMs));
    // The extra 10 ms lets the second announcement leave the firmware before frames are counted.
    rig.run_for(10 * kMs);
    size_t announcements = 0;
    for (const SeenFrame& frame : rig.frames_from_firmware(kMetaChannel)) {
        // A two-byte meta payload whose first byte is ChannelReady and whose second byte names
        // Matter.
        if (frame.size() == 2 && frame.bytes[3] == IntercomMetaFrameTypeChannelReady &&
            frame.bytes[4] == IntercomChannelIdMatter) {
            ++announcements;
        }
    }
    EXPECT_EQ(announcements, 2u);
    EXPECT_TRUE(rig.host.link.status().firmware_channels.test(IntercomChannelIdMatter));
}

// What the meta protocol leaves open is logged and dropped; the link stays up.
TEST(IntercomLink, MetaFramesOutsideTheProtocolAreDropped) {
    static int received = 0;
    received = 0;
    IntercomRig rig;
    rig.host.link.open_channel(IntercomChannelIdStatusLights);
    rig.host.link.start();
    rig.boot([] {
        intercom_channel_open(
            open_intercom(), IntercomChannelIdStatusLights,
            [](const void*, size_t, void*) { ++received; }, nullptr);
    });
    ASSERT_TRUE(rig.run_until([&] { return rig.body_done(); }, 1000 * kMs));
    // Each payload should yield one of the drop lines expected below.
    const std::vector<std::vector<uint8_t>> bad_meta = {
        {0x00, 0x03, 0x00}, {0x02, 0x00}, {0x00, 0x0B}, {0x01}};
    for (const auto& payload : bad_meta) {
        rig.host.link.send_raw(build_frame(kMetaChannel, payload));
    }
    // Channel 12 is not an Intercom channel, so the firmware should drop the frame.
    rig.host.link.send_raw(build_frame(12, std::vector<uint8_t>{0x00, 0x01}));
    rig.host.link.send(IntercomChannelIdStatusLights, std::vector<uint8_t>{1});
    // One delivery after the bad frames shows the link still works and none of them reached the
    // callback.
    ASSERT_TRUE(rig.run_until([&] { return received == 1; }, 100 * kMs));
    EXPECT_THAT(rig.log, HasSubstr("Dropping meta frame of 3 bytes"));
    EXPECT_THAT(rig.log, HasSubstr("Dropping meta frame of unknown type 2"));
    EXPECT_THAT(rig.log, HasSubstr("Dropping ChannelReady for unknown channel 11"));
    EXPECT_THAT(rig.log, HasSubstr("Dropping meta frame of 1 bytes"));
    EXPECT_THAT(rig.log, HasSubstr("Dropping frame for unknown channel 12"));
    EXPECT_EQ(rig.firmware_status(), IntercomStatusOk);
}

TEST(IntercomLink, CorruptFrameIsFatalForTheLink) {
    size_t accepted_after = 99;
    IntercomRig rig;
    rig.host.link.open_channel(IntercomChannelIdCli);
    rig.host.link.start();
    rig.boot([&] {
        IntercomChannel* channel =
            intercom_channel_open(open_intercom(), IntercomChannelIdCli, nullptr, nullptr);
        // The body waits in 1 ms steps until the status leaves Ok, then sends on the failed link.
        while (rig.firmware_status() == IntercomStatusOk) {
            teko_delay_ms(1);
        }
        const uint8_t byte = 1;
        accepted_after = intercom_tx(channel, &byte, 1, 100);
    });
    ASSERT_TRUE(
        rig.run_until([&] { return rig.host.link.status().heartbeats_seen == 1; }, 1000 * kMs));
    auto corrupt = build_frame(IntercomChannelIdCli, std::vector<uint8_t>{'l', 's'});
    // Flips bit 5 of the second payload byte: 's' (0x73) becomes 0x53, which the log dump below
    // shows.
    corrupt[4] ^= 0x20;
    rig.host.link.send_raw(corrupt);
    const sim::Nanoseconds sent_at = rig.simulation.now();

    ASSERT_TRUE(rig.run_until([&] { return rig.body_done(); }, 1000 * kMs));
    EXPECT_EQ(rig.firmware_status(), IntercomStatusErrorFraming);
    EXPECT_EQ(accepted_after, 0u);
    EXPECT_THAT(rig.log, HasSubstr("[Intercom] \x1b[0mCorrupt frame received"));
    EXPECT_THAT(rig.log, HasSubstr("chan : 4\r\nsize : 2\r\ndata : \r\n6C 53 00 "));
    EXPECT_THAT(rig.log, HasSubstr("Unrecoverable error encountered. Suspending service..."));

    // The service is parked: no heartbeat leaves any more.
    rig.run_for(11000 * kMs);
    // 11 s spans two heartbeat periods, so any heartbeat after the failure would appear here;
    // frames up to 2 ms after the send are allowed.
    for (const SeenFrame& frame : rig.frames_from_firmware(kMetaChannel)) {
        EXPECT_LT(frame.at, sent_at + 2 * kMs);
    }
    // The failure suspends the service instead of halting the simulation.
    EXPECT_FALSE(rig.simulation.halted()) << rig.simulation.halt_message();
}

TEST(IntercomLink, PeerThatStopsReadingTripsTheWatchdog) {
    IntercomRig rig;
    rig.host.link.start();
    rig.boot();
    ASSERT_TRUE(
        rig.run_until([&] { return rig.host.link.status().heartbeats_seen == 1; }, 1000 * kMs));
    rig.run_for(100 * kMs);
    // Dropping RTS stops the host from reading, so the firmware's heartbeats go unanswered.
    rig.host.link.set_rts(false);
    const sim::Nanoseconds stopped_at = rig.simulation.now();

    ASSERT_TRUE(rig.run_until([&] { return rig.log_contains("Other side is not responding"); },
                              7000 * kMs));
    const sim::Nanoseconds failed_after =
        *rig.log_time("Other side is not responding") - stopped_at;
    // Detection must take more than 1 s and less than 6 s after the host stops reading.
    EXPECT_GT(failed_after, 1000 * kMs);
    EXPECT_LT(failed_after, 6000 * kMs);
    EXPECT_EQ(rig.firmware_status(), IntercomStatusErrorTimeout);
    EXPECT_THAT(rig.log, HasSubstr("Unrecoverable error encountered. Suspending service..."));
}

TEST(IntercomLink, VersionMismatchFailsWhenTheBudgetIsSpent) {
    IntercomRig rig(with_version("mismatch"));
    rig.host.link.start();
    rig.boot();
    ASSERT_TRUE(rig.run_until([&] { return rig.firmware_status() == IntercomStatusErrorSync; },
                              3000 * kMs));
    const sim::Nanoseconds sync_started = status_time(rig, IntercomStatusUnknown);
    const auto failed = rig.log_time("Handshake failure, possible version mismatch");
    ASSERT_TRUE(failed);
    // The log line reaches the capture after the log port has carried it.
    EXPECT_GE(*failed - sync_started, 2000 * kMs);
    EXPECT_LE(*failed - sync_started, 2005 * kMs);
    EXPECT_THAT(rig.log, HasSubstr("[IntercomSync] "));
    EXPECT_THAT(rig.log, HasSubstr("Failed to sync with the other side"));
    // Presence succeeded, so the failure is the handshake's, not the line's.
    EXPECT_THAT(rig.log, ::testing::Not(HasSubstr("No presence signal")));

    ASSERT_TRUE(rig.run_until(
        [&] { return rig.host.link.status().state == ostrel::link::LinkState::kFailedHandshake; },
        100 * kMs));
}

// A raw peer on USART0 that only drives its RTS line and records what the firmware sends.
class LinePeer : public chip::SerialPeer {
  public:
    // Attaches to USART0 directly, with no host link, and notes when the firmware's first byte
    // arrives.
    explicit LinePeer(IntercomRig& rig) : rig_(rig) { rig.chip.usart0().attach(this); }
    void on_uart_byte(uint8_t /*byte*/) override {
        if (!first_byte_at) {
            first_byte_at = rig_.simulation.now();
        }
    }
    // Schedules an RTS change at an absolute simulation time.
    void rts_at(sim::Nanoseconds at, bool asserted) {
        rig_.simulation.schedule_at(
            at, [this, asserted] { rig_.chip.usart0().peer_set_rts(asserted); });
    }

    std::optional<sim::Nanoseconds> first_byte_at;

  private:
    IntercomRig& rig_;
};

TEST(IntercomLink, PresenceNeedsTenLowSamplesInARow) {
    IntercomRig rig;
    LinePeer peer(rig);
    // Runs of eight samples (16 ms of 2-tick waits) never add up: high runs reset the count.
    for (sim::Nanoseconds at = 100 * kMs; at < 400 * kMs; at += 32 * kMs) {
        peer.rts_at(at, true);
        peer.rts_at(at + 16 * kMs, false);
    }
    // From 500 ms the line stays asserted; ten samples of 2 ms take 20 ms, so the first byte
    // should come near 520 ms, give or take 2 ms.
    peer.rts_at(500 * kMs, true);
    rig.boot();
    ASSERT_TRUE(rig.run_until([&] { return peer.first_byte_at.has_value(); }, 1000 * kMs));
    EXPECT_GE(*peer.first_byte_at, 518 * kMs);
    EXPECT_LE(*peer.first_byte_at, 522 * kMs);
}

TEST(IntercomLink, SilentPeerFailsPresence) {
    IntercomRig rig;
    // No peer is attached, so RTS never changes and presence must fail 2000 to 2005 ms after the
    // first Unknown status.
    rig.boot();
    ASSERT_TRUE(rig.run_until([&] { return rig.firmware_status() == IntercomStatusErrorSync; },
                              3000 * kMs));
    const auto failed = rig.log_time("No presence signal from the other side");
    ASSERT_TRUE(failed);
    EXPECT_GE(*failed - status_time(rig, IntercomStatusUnknown), 2000 * kMs);
    EXPECT_LE(*failed - status_time(rig, IntercomStatusUnknown), 2005 * kMs);
    EXPECT_THAT(rig.log, HasSubstr("Failed to sync with the other side"));
}

}  // namespace
}  // namespace link_test
