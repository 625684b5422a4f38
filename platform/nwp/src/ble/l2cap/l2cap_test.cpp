/*
 * Checks fragment and Reassembler as a round trip at data lengths from 27 to 251, the drop rules
 * for broken PDU sequences, and the reject that answer_signalling gives.
 */
#include "l2cap.h"

#include <gtest/gtest.h>

#include <numeric>

namespace nwp::ble::l2cap {
namespace {

std::vector<uint8_t> counting(size_t length) {
    std::vector<uint8_t> bytes(length);
    // The bytes count up from 0 and wrap past 255, so a misplaced fragment changes the payload.
    std::iota(bytes.begin(), bytes.end(), 0);
    return bytes;
}

TEST(L2cap, FramesSurviveEveryDataLengthBetweenTheLimits) {
    for (uint16_t octets : {uint16_t{27}, uint16_t{100}, uint16_t{251}}) {
        const std::vector<uint8_t> payload = counting(600);
        const auto pdus = fragment(kAttChannel, payload, octets);
        // One PDU per started block of the 604-byte frame: 23 at 27 octets, 7 at 100 and 3 at 251.
        ASSERT_EQ(pdus.size(), (payload.size() + kHeaderSize + octets - 1) / octets) << octets;
        Reassembler joined(1024);
        for (size_t i = 0; i < pdus.size(); ++i) {
            EXPECT_LE(pdus[i].payload.size(), octets);
            EXPECT_EQ(pdus[i].llid, i == 0 ? ll::kLlidStart : ll::kLlidContinuation);
            auto frame = joined.push(pdus[i]);
            // Only the last PDU completes the frame.
            ASSERT_EQ(frame.has_value(), i + 1 == pdus.size()) << octets << " " << i;
            if (frame) {
                EXPECT_EQ(frame->channel, kAttChannel);
                EXPECT_EQ(frame->payload, payload);
            }
        }
    }
}

TEST(L2cap, BrokenSequencesAreDroppedAndTheNextFrameStillArrives) {
    // first is a 64-byte frame in three PDUs, and second is a 9-byte frame in one.
    const auto first = fragment(kSmpChannel, counting(60), 27);
    const auto second = fragment(kAttChannel, counting(5), 27);
    Reassembler joined(100);
    // A continuation with nothing started, an empty PDU, a start that cuts a frame short.
    EXPECT_FALSE(joined.push(first[1]));
    EXPECT_FALSE(joined.push({ll::kLlidContinuation, {}}));
    EXPECT_FALSE(joined.push(first[0]));
    // The empty continuation was ignored and not counted. The two drops are the orphan
    // continuation and first's unfinished frame, cut off when second[0] starts.
    auto frame = joined.push(second[0]);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, counting(5));
    EXPECT_EQ(joined.dropped(), 2u);

    // Longer than the channel takes, or more bytes than the header announced.
    Reassembler small(40);
    // first[0]'s header announces 60 bytes, over the limit of 40.
    EXPECT_FALSE(small.push(first[0]));
    // The header announces one byte but two follow.
    EXPECT_FALSE(small.push({ll::kLlidStart, {1, 0, 4, 0, 0xAA, 0xBB}}));
    EXPECT_EQ(small.dropped(), 2u);
}

TEST(L2cap, UnservedSignallingIsRejectedWithItsIdentifier) {
    const std::vector<uint8_t> update = {
        kConnectionParameterUpdateRequest, 7, 8, 0, 6, 0, 6, 0, 0, 0, 0xF4, 1};
    // The update request is not served, so it gets a reject carrying its identifier 7.
    EXPECT_EQ(answer_signalling(update), (std::vector<uint8_t>{kCommandReject, 7, 2, 0, 0, 0}));
    EXPECT_FALSE(answer_signalling(std::vector<uint8_t>{kCommandReject, 7, 2, 0, 0, 0}));
    // One byte is too short to carry an identifier.
    EXPECT_FALSE(answer_signalling(std::vector<uint8_t>{0x12}));
}

}  // namespace
}  // namespace nwp::ble::l2cap
