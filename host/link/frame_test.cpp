/*
 * Unit tests for the frame codec. They cover fixed CRC check values, the exact wire bytes of a
 * heartbeat frame, and round trips from an empty payload up to capacity. They also check which
 * corruptions check_frame reports and as which fault, which meta payloads decode, channel-name
 * lookups both ways, and hex_preview truncation.
 */
#include "ostrel/link/frame.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>
#include <vector>

namespace ostrel::link {
namespace {

// Views the text's characters as bytes without copying, so the span is valid only while the text
// lives; string literals here do.
std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Crc16, CheckValues) {
    // The second case is the heartbeat frame's header and payload, whose CRC the next test finds
    // on the wire.
    EXPECT_EQ(crc16(bytes_of("123456789")), 0xEF6F);
    const uint8_t heartbeat_header_and_payload[] = {0x0B, 0x02, 0x00, 0x01, 0x00};
    EXPECT_EQ(crc16(heartbeat_header_and_payload), 0x2EE5);
    EXPECT_EQ(crc16({}), 0x0000);
}

TEST(Frame, HeartbeatOnTheWire) {
    const FrameBytes frame = build_frame(kMetaChannel, encode_meta({MetaType::kHeartbeat, 0}));
    const uint8_t head[] = {0x0B, 0x02, 0x00, 0x01, 0x00};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), frame.begin()));
    // The check is stored little-endian at 1022: 0x2EE5 appears as E5 then 2E.
    EXPECT_EQ(frame[kCheckOffset], 0xE5);
    EXPECT_EQ(frame[kCheckOffset + 1], 0x2E);
}

TEST(Frame, BuildAndViewRoundTrip) {
    // At kPayloadCapacity the payload fills bytes 3 to 1021 and ends directly against the check.
    for (size_t size : {size_t{0}, size_t{1}, size_t{1018}, kPayloadCapacity}) {
        std::vector<uint8_t> payload(size);
        for (size_t i = 0; i < size; ++i) {
            // i * 7 + 3, taken modulo 256, gives varying bytes, so a shifted or truncated copy
            // fails the comparison.
            payload[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        const FrameBytes frame = build_frame(4, payload);
        ASSERT_EQ(check_frame(frame), FrameFault::kNone) << size;
        const FrameView view = view_frame(frame);
        EXPECT_EQ(view.channel, 4);
        EXPECT_EQ(std::vector<uint8_t>(view.payload.begin(), view.payload.end()), payload);
    }
    EXPECT_THROW(build_frame(4, std::vector<uint8_t>(kPayloadCapacity + 1)), std::length_error);
}

TEST(Frame, EmptyPayloadIsCheckedOverTheHeaderOnly) {
    FrameBytes frame = build_frame(2, {});
    const uint8_t header[] = {0x02, 0x00, 0x00};
    EXPECT_EQ(frame[kCheckOffset] | (frame[kCheckOffset + 1] << 8), crc16(header));
    // Byte 500 lies past the 3-byte header of an empty frame, so it is outside the CRC and the
    // frame stays valid.
    frame[500] ^= 0xFF;  // beyond the payload: not covered
    EXPECT_EQ(check_frame(frame), FrameFault::kNone);
}

TEST(Frame, Faults) {
    const FrameBytes good = build_frame(1, bytes_of("hello"));

    FrameBytes flipped_payload = good;
    flipped_payload[kHeaderSize] ^= 0x01;
    EXPECT_EQ(check_frame(flipped_payload), FrameFault::kCheck);

    FrameBytes flipped_channel = good;
    flipped_channel[0] = 2;
    // Changing the channel fails the check because the CRC covers the header as well as the
    // payload.
    EXPECT_EQ(check_frame(flipped_channel), FrameFault::kCheck);

    FrameBytes flipped_check = good;
    flipped_check[kCheckOffset + 1] ^= 0x80;
    EXPECT_EQ(check_frame(flipped_check), FrameFault::kCheck);

    // 1020 is out of range whatever the check says.
    FrameBytes oversized = good;
    oversized[1] = 1020 & 0xFF;
    oversized[2] = 1020 >> 8;
    // A fresh CRC is stored, so kSize can come only from the size field, which check_frame tests
    // before comparing checks.
    const uint16_t check = crc16(std::span<const uint8_t>(oversized.data(), 1022));
    oversized[kCheckOffset] = static_cast<uint8_t>(check);
    oversized[kCheckOffset + 1] = static_cast<uint8_t>(check >> 8);
    EXPECT_EQ(check_frame(oversized), FrameFault::kSize);
}

TEST(Meta, DecodeAcceptsOnlyTheProtocol) {
    struct Case {
        std::vector<uint8_t> payload;
        bool valid;
    };
    // Type 0 accepts channel 0x0A but not 0x0B (meta). Type 1 accepts any second byte. Type 2 is
    // unknown, and any size other than two fails.
    const Case cases[] = {
        {{0x00, 0x00}, true}, {{0x00, 0x0A}, true},        {{0x00, 0x0B}, false},
        {{0x01, 0x00}, true}, {{0x01, 0x07}, true},        {{0x02, 0x00}, false},
        {{0x00}, false},      {{0x01, 0x00, 0x00}, false}, {{}, false},
    };
    for (const Case& c : cases) {
        // The payload's hex labels a failing case.
        EXPECT_EQ(decode_meta(c.payload).has_value(), c.valid)
            << hex_preview(c.payload, c.payload.size());
    }
    const auto ready = decode_meta(encode_meta({MetaType::kChannelReady, 9}));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->type, MetaType::kChannelReady);
    EXPECT_EQ(ready->channel, 9);
}

TEST(ChannelNames, BothWays) {
    EXPECT_EQ(channel_name(1), "Wifi");
    EXPECT_EQ(channel_name(10), "Debug");
    EXPECT_EQ(channel_name(11), "Meta");
    // 12 lies beyond meta, so its name is empty.
    EXPECT_EQ(channel_name(12), "");
    // Lookup ignores case: "tlscrypto" finds "TlsCrypto" at 7.
    EXPECT_EQ(channel_from_name("tlscrypto"), 7);
    EXPECT_EQ(channel_from_name("Nope"), std::nullopt);
}

TEST(HexPreview, Truncates) {
    const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
    EXPECT_EQ(hex_preview(bytes, 8), "01 ab ff");
    // Two of three bytes are shown, then " ..."; empty input yields an empty string, since nothing
    // is cut.
    EXPECT_EQ(hex_preview(bytes, 2), "01 ab ...");
    EXPECT_EQ(hex_preview({}, 2), "");
}

}  // namespace
}  // namespace ostrel::link
