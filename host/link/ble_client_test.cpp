/*
 * Checks the codecs on their boundaries: a frame survives a round trip and is refused when short
 * or truncated, packs accept trailing padding but not a cut entry, state records need the exact
 * size and a known status, and characteristic lookup ignores case and separators.
 */
#include "ostrel/link/ble_client.h"

#include <gtest/gtest.h>

namespace ostrel::ble {
namespace {

TEST(BleClientCodec, FramesRoundTripAndShortOnesAreRefused) {
    Frame frame;
    frame.result = true;
    frame.command = static_cast<uint8_t>(ServiceCommand::kUpdate);
    frame.service_index = 4;
    frame.num = 0x01020304;
    frame.source = Source::kService;
    frame.type = FrameType::kResponse;
    frame.data = {1, 2, 3};
    auto bytes = encode_frame(frame);
    ASSERT_EQ(bytes.size(), kHeaderSize + 3);
    // Byte 4 is the lowest byte of num, written first.
    EXPECT_EQ(bytes[4], 0x04);  // little-endian counter
    auto back = decode_frame(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->num, frame.num);
    EXPECT_EQ(back->service_index, 4);
    EXPECT_EQ(back->type, FrameType::kResponse);
    EXPECT_EQ(back->data, frame.data);

    // The header still announces three data bytes while only two remain.
    bytes.pop_back();  // announces more than it carries
    EXPECT_FALSE(decode_frame(bytes));
    // Thirteen bytes are one short of the header.
    EXPECT_FALSE(decode_frame(std::vector<uint8_t>(13)));
}

TEST(BleClientCodec, PacksToleratePaddingButNotTruncation) {
    std::vector<Entry> entries = {{1, FrameType::kRequest, 7, {9, 8}},
                                  {2, FrameType::kResponse, 3, {}}};
    auto bytes = encode_pack(entries);
    // Count (4), then two entries of a nine-byte header plus 2 and 0 data bytes.
    EXPECT_EQ(bytes.size(), 4u + 9 + 2 + 9);
    // Beyond the two counted entries, so decode_pack never reads these bytes.
    bytes.resize(bytes.size() + 11);  // what the firmware counts but does not fill
    auto back = decode_pack(bytes);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0].seq_num, 7u);
    EXPECT_EQ((*back)[0].data, (std::vector<uint8_t>{9, 8}));
    EXPECT_EQ((*back)[1].type, FrameType::kResponse);

    auto truncated = encode_pack({{1, FrameType::kRequest, 0, {1, 2, 3}}});
    truncated.pop_back();
    EXPECT_FALSE(decode_pack(truncated));
}

TEST(BleClientCodec, StatesAndNames) {
    std::vector<uint8_t> state(kStateSize, 0);
    state[0] = static_cast<uint8_t>(Status::kConnected);
    const std::string address = "C0:FF:EE:00:00:01";
    std::copy(address.begin(), address.end(), state.begin() + 1);
    auto decoded = decode_state(state);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->status, Status::kConnected);
    EXPECT_EQ(decoded->address, address);
    // A status above kError's value is refused.
    state[0] = 7;
    EXPECT_FALSE(decode_state(state));
    // Not kStateSize bytes, so the record is refused before any field is read.
    EXPECT_FALSE(decode_state(std::vector<uint8_t>(18)));

    // Separators and case are ignored, so these resolve to the table's "Uart Tx", "Battery Level"
    // and "HM10 Rx".
    EXPECT_EQ(find_characteristic("uart-tx"), std::make_pair(uint16_t{4}, uint16_t{1}));
    EXPECT_EQ(find_characteristic("Battery_Level"), std::make_pair(uint16_t{3}, uint16_t{0}));
    EXPECT_EQ(find_characteristic("HM10 Rx"), std::make_pair(uint16_t{5}, uint16_t{0}));
    EXPECT_FALSE(find_characteristic("uart"));
}

}  // namespace
}  // namespace ostrel::ble
