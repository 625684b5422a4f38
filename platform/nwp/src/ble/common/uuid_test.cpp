/*
 * Checks UUID round trips between text order, air order and 16-bit aliases. It also checks that a
 * ByteReader latches failure on a short read and yields zeros from then on.
 */
#include "uuid.h"

#include <gtest/gtest.h>

#include "bytes.h"

namespace nwp::ble {
namespace {

TEST(Uuid, AliasesTravelShortAndLongUuidsLeastSignificantByteFirst) {
    const Uuid battery = Uuid::from16(0x2A19);
    EXPECT_TRUE(battery.is16());
    EXPECT_EQ(battery.air(), (std::vector<uint8_t>{0x19, 0x2A}));
    EXPECT_EQ(Uuid::from_air(std::vector<uint8_t>{0x19, 0x2A}), battery);

    // 6E400001-B5A3-F393-E0A9-E50E24DCCA9E as text, then on the air.
    const std::array<uint8_t, 16> text = {0x6E, 0x40, 0x00, 0x01, 0xB5, 0xA3, 0xF3, 0x93,
                                          0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E};
    const Uuid nus = Uuid::from_text_order(text);
    EXPECT_FALSE(nus.is16());
    EXPECT_EQ(nus.short16(), 0);
    const std::vector<uint8_t> air = nus.air();
    ASSERT_EQ(air.size(), 16u);
    EXPECT_EQ(air.front(), 0x9E);
    EXPECT_EQ(air.back(), 0x6E);
    EXPECT_EQ(Uuid::from_air(air), nus);

    // The base UUID's own long form is the 16-bit alias.
    EXPECT_EQ(Uuid::from_air(Uuid::from16(0x2800).bytes()), Uuid::from16(0x2800));
    // A 4-byte field is neither the 2-byte nor the 16-byte form, so from_air refuses it.
    EXPECT_FALSE(Uuid::from_air(std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(ByteReader, AShortReadFailsForGoodAndYieldsZeros) {
    const std::vector<uint8_t> bytes = {0x34, 0x12, 0x56};
    ByteReader in(bytes);
    EXPECT_EQ(in.u16(), 0x1234);
    // Only one byte is left, so this read fails, takes nothing and returns 0.
    EXPECT_EQ(in.u16(), 0);
    EXPECT_FALSE(in.ok());
    EXPECT_EQ(in.u8(), 0) << "a failed reader stays failed";
    EXPECT_EQ(in.remaining(), 0u);
}

}  // namespace
}  // namespace nwp::ble
