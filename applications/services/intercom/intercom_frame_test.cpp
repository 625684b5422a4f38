/*
 * Checks the frame code against fixed expectations: CRC values, the byte layout of a heartbeat
 * frame, the 1019-byte cap, validation, the dump text and the presence counter used during sync.
 * Frames are built with intercom_build_frame and judged with intercom_frame_is_valid, so each test
 * exercises the same path that transmit and receive use. The dump test runs the dump inside the
 * test harness's thread and searches the captured log for the exact text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "intercom_internal.h"
#include "teko/testing/harness.h"

namespace {

const uint8_t* bytes_of(const IntercomFrame& frame) {
    return reinterpret_cast<const uint8_t*>(&frame);
}

TEST(IntercomFrameCrc, CheckValues) {
    // Length 9 excludes the string's terminator.
    EXPECT_EQ(intercom_frame_crc16(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xEF6F);
    const uint8_t heartbeat[] = {0x0B, 0x02, 0x00, 0x01, 0x00};
    EXPECT_EQ(intercom_frame_crc16(heartbeat, sizeof(heartbeat)), 0x2EE5);
}

TEST(IntercomFrame, HeartbeatLayout) {
    IntercomFrame frame;
    const uint8_t payload[] = {IntercomMetaFrameTypeHeartbeat, 0};
    EXPECT_EQ(intercom_build_frame(&frame, IntercomChannelIdMax, payload, sizeof(payload)), 2u);
    // Channel 11, data_size 2 in the order this target stores it, then type 1 and a zero channel
    // byte.
    const uint8_t head[] = {0x0B, 0x02, 0x00, 0x01, 0x00};
    EXPECT_EQ(memcmp(bytes_of(frame), head, sizeof(head)), 0);
    // The check is stored low byte first at offset 1022: 0x2EE5 appears as E5 then 2E.
    EXPECT_EQ(bytes_of(frame)[1022], 0xE5);
    EXPECT_EQ(bytes_of(frame)[1023], 0x2E);
}

TEST(IntercomFrame, BuildStoresAtMostTheCapacity) {
    std::vector<uint8_t> big(2000, 0x5A);
    IntercomFrame frame;
    // Of 2000 bytes only 1019 are taken; the rest is left to the caller.
    EXPECT_EQ(intercom_build_frame(&frame, IntercomChannelIdCli, big.data(), big.size()), 1019u);
    EXPECT_EQ(frame.data_size, 1019);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
}

TEST(IntercomFrame, Validation) {
    IntercomFrame frame;
    memset(&frame, 0xEE, sizeof(frame));  // what the tail holds does not matter
    // An empty frame's check covers only the three header bytes.
    intercom_build_frame(&frame, IntercomChannelIdBle, nullptr, 0);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
    EXPECT_EQ(frame.check, intercom_frame_crc16(bytes_of(frame), 3));

    const uint8_t payload[] = {1, 2, 3};
    intercom_build_frame(&frame, IntercomChannelIdBle, payload, sizeof(payload));
    // Flipping one data bit must break the check.
    frame.data[1] ^= 0x40;
    EXPECT_FALSE(intercom_frame_is_valid(&frame));

    // 1020 is out of range even with a matching check.
    frame.data_size = 1020;
    frame.check = intercom_frame_crc16(bytes_of(frame), 1022);
    // The size bound rejects it before any CRC comparison.
    EXPECT_FALSE(intercom_frame_is_valid(&frame));
}

TEST(IntercomFrame, DumpShowsEveryDataByte) {
    // Static storage lets the captureless lambda use the frame.
    static IntercomFrame frame;
    memset(&frame, 0, sizeof(frame));
    for (size_t i = 0; i < kIntercomFrameDataSize; ++i) {
        frame.data[i] = static_cast<uint8_t>(i);
    }
    frame.channel_id = 7;
    // data_size 0xFFFF shows the dump prints all 1019 bytes regardless of the size field.
    frame.data_size = 0xFFFF;
    frame.check = 0xBEEF;
    const auto run = teko::testing::run_in_thread([] { intercom_dump_frame(&frame); });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;

    std::string expected = "chan : 7\r\nsize : 65535\r\ndata : \r\n";
    for (size_t i = 0; i < kIntercomFrameDataSize; ++i) {
        if (i != 0 && i % 32 == 0) {
            expected += "\r\n";
        }
        char byte[4];
        // i & 0xFF matches the uint8_t wrap of the filled data: byte 256 prints as 00.
        snprintf(byte, sizeof(byte), "%02X ", static_cast<unsigned>(i & 0xFF));
        expected += byte;
    }
    expected += "\r\ncheck: 0xBEEF\r\n";
    EXPECT_NE(run.log.find(expected), std::string::npos) << run.log.substr(0, 200);
}

// The other side's lead of low samples must exceed nine; a run of high samples never builds up
// a debt below zero.
TEST(IntercomPresence, NeedsANetLeadOfTen) {
    struct Case {
        std::string samples;  // L: CTS low (other side present), H: high
        int present_at;       // index of the sample that reports presence, or -1
    };
    // Traced from the header's rule: nine L reach 9, H drops to 8, then two L reach 10 at index
    // 11; five L then eight H floor at 0, so ten more L finish at index 22.
    const Case cases[] = {
        {"LLLLLLLLLL", 9},
        {"LLLLLLLLL", -1},
        {"HHHHHHHHHHHHHHHHHHHHLLLLLLLLLL", 29},
        {"LLLLLLLLLHLL", 11},
        {"LHLHLHLHLHLHLHLHLHLHLHLH", -1},
        {"LLLLLHHHHHHHHLLLLLLLLLL", 22},
    };
    for (const Case& c : cases) {
        int32_t confidence = 0;
        int present_at = -1;
        // Stops at the first sample that reports presence.
        for (size_t i = 0; i < c.samples.size() && present_at < 0; ++i) {
            if (intercom_presence_sample(&confidence, c.samples[i] == 'L')) {
                present_at = static_cast<int>(i);
            }
        }
        EXPECT_EQ(present_at, c.present_at) << c.samples;
    }
}

}  // namespace
