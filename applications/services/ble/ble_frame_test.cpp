/*
 * Table-driven tests of the frame and pack checks, with bytes built by the frame() and pack()
 * helpers. Each case pairs a byte vector with the verdict or entry count it must give, and a
 * failing case reports its name.
 */
#include "ble_frame.h"

#include <gtest/gtest.h>

#include "ble_test_support.h"

namespace {

using ble_test::Entry;
using ble_test::frame;
using ble_test::pack;

constexpr uint8_t kSystem = BleIntercomFrameSourceSystem;
constexpr uint8_t kService = BleIntercomFrameSourceService;
constexpr uint8_t kRequest = BleIntercomFrameTypeRequest;

TEST(BleFrameCheck, RefusesWhatTheMainProcessorMustNotSend) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        BleFrameVerdict verdict;
    };
    // The cases imply a 14-byte header: 13 bytes are too short and 990 data bytes make the largest
    // accepted frame, 1004 bytes. So MaxSize - 13 data bytes make 1005, one past the limit.
    std::vector<uint8_t> too_long = frame(kSystem, kRequest, BleCommandInit, 0,
                                          std::vector<uint8_t>(kBleIntercomFrameMaxSize - 13));
    std::vector<uint8_t> claims_more = frame(kSystem, kRequest, BleCommandInit, 0, {1, 2, 3});
    // Dropping the last data byte leaves a header that claims 3 bytes when only 2 follow.
    claims_more.pop_back();
    const Case cases[] = {
        {"header only", frame(kSystem, kRequest, BleCommandGetStatus, 0, {}), BleFrameVerdictOk},
        {"largest", frame(kSystem, kRequest, BleCommandInit, 0, std::vector<uint8_t>(990)),
         BleFrameVerdictOk},
        {"service 5", frame(kService, kRequest, 1, 5, {}), BleFrameVerdictOk},
        {"short", std::vector<uint8_t>(13), BleFrameVerdictTooShort},
        {"1005 bytes", too_long, BleFrameVerdictTooLong},
        {"source 0", frame(0, kRequest, BleCommandInit, 0, {}), BleFrameVerdictNoSource},
        {"source 3", frame(3, kRequest, BleCommandInit, 0, {}), BleFrameVerdictNoSource},
        {"type 0", frame(kSystem, 0, BleCommandInit, 0, {}), BleFrameVerdictNoType},
        {"type 3", frame(kSystem, 3, BleCommandInit, 0, {}), BleFrameVerdictNoType},
        {"data size past the bytes", claims_more, BleFrameVerdictDataSize},
        {"service 6", frame(kService, kRequest, 1, 6, {}), BleFrameVerdictServiceIndex},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ble_frame_check(c.bytes.data(), c.bytes.size()), c.verdict) << c.name;
    }
}

// Index 77 would be refused in a service frame. System frames skip that check.
TEST(BleFrameCheck, ServiceIndexIsIgnoredInSystemFrames) {
    auto bytes = frame(kSystem, kRequest, BleCommandGetStatus, 77, {});
    EXPECT_EQ(ble_frame_check(bytes.data(), bytes.size()), BleFrameVerdictOk);
}

TEST(BlePackCheck, WalksEntriesWithinTheBytesAndTheService) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t result;
    };
    // The only entry promises 3 value bytes, and dropping one leaves its value short.
    std::vector<uint8_t> truncated = pack({{0, 1, 0, {1, 2, 3}}});
    truncated.pop_back();
    std::vector<uint8_t> counted_too_many = pack({{0, 1, 0, {1}}});
    // Rewriting the first count byte claims more entries than the one packed, so the walk runs out
    // of bytes.
    counted_too_many[0] = 2;
    std::vector<uint8_t> padded = pack({{1, 2, 0, {}}});
    padded.resize(padded.size() + 20);  // padding after the last entry is not interpreted
    const Case cases[] = {
        {"empty pack", pack({}), 0},
        {"two entries", pack({{0, 1, 0, {1}}, {2, 1, 0, {2, 3}}}), 2},
        {"padding", padded, 1},
        {"no count", std::vector<uint8_t>(3), -1},
        {"value past the bytes", truncated, -1},
        {"entries past the bytes", counted_too_many, -1},
        {"index beyond the service", pack({{3, 1, 0, {1}}}), -1},
    };
    for (const Case& c : cases) {
        // char_count 3 allows indexes 0 to 2, so the entry with index 3 is refused.
        EXPECT_EQ(ble_pack_check(c.bytes.data(), c.bytes.size(), 3), c.result) << c.name;
    }
}

}  // namespace
