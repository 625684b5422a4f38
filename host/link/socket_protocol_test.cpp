/*
 * Checks that MessageReader returns every message kind intact whether bytes arrive one, three or
 * all at a time. Also checks that it rejects streams with an unknown type or a payload size its
 * type cannot have.
 */
#include "ostrel/link/socket_protocol.h"

#include <gtest/gtest.h>

namespace ostrel::link::socket {
namespace {

TEST(SocketProtocol, MessagesSurviveAnySplit) {
    std::vector<uint8_t> stream;
    auto append = [&](const std::vector<uint8_t>& bytes) {
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    };
    append(encode_hello(kHelloLinkUp));
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
    append(encode(MessageType::kData, data));
    append(encode_line(true));
    append(encode_frames_begin(0x0102030405060708ull));
    // An empty Data message checks that a zero-length payload still forms a message of its own.
    append(encode(MessageType::kData, {}));
    append(encode_join(Role::kObserver));
    FrameBytes frame = build_frame(5, std::vector<uint8_t>{'h', 'i'});
    append(encode_frame(Direction::kFromFirmware, 0x1122334455667788ull, frame));
    append(encode_reset());

    // Steps of 1 and 3 split headers and payloads at many points; the last step feeds the whole
    // stream in one call.
    for (size_t step : {size_t{1}, size_t{3}, stream.size()}) {
        MessageReader reader;
        std::vector<Message> messages;
        for (size_t at = 0; at < stream.size(); at += step) {
            reader.feed(
                std::span<const uint8_t>(stream).subspan(at, std::min(step, stream.size() - at)));
            while (auto message = reader.next()) {
                messages.push_back(std::move(*message));
            }
        }
        ASSERT_FALSE(reader.failed());
        ASSERT_EQ(messages.size(), 8u) << step;
        EXPECT_EQ(decode_hello(messages[0])->flags, kHelloLinkUp);
        EXPECT_EQ(decode_hello(messages[0])->version, kProtocolVersion);
        EXPECT_EQ(messages[1].payload, data);
        EXPECT_EQ(decode_line(messages[2]), true);
        EXPECT_EQ(decode_frames_begin(messages[3]), 0x0102030405060708ull);
        EXPECT_TRUE(messages[4].payload.empty());
        EXPECT_EQ(decode_join(messages[5]), Role::kObserver);
        const auto observed = decode_frame(messages[6]);
        ASSERT_TRUE(observed);
        EXPECT_EQ(observed->direction, Direction::kFromFirmware);
        EXPECT_EQ(observed->at, 0x1122334455667788ull);
        EXPECT_EQ(observed->frame, frame);
        EXPECT_EQ(messages[7].type, MessageType::kReset);
        // A Data message must not decode as a line state, whatever its payload.
        EXPECT_FALSE(decode_line(messages[1]));
    }
}

TEST(SocketProtocol, MalformedStreamsFail) {
    const std::vector<uint8_t> unknown_type = {9, 0, 0, 0, 0};
    // The size bytes 0, 0, 2, 0 decode to 131072. Failing with only the header fed shows that the
    // size is checked before the reader waits for the payload.
    const std::vector<uint8_t> oversized = {2, 0, 0, 2, 0};
    const std::vector<uint8_t> wrong_line_size = {3, 2, 0, 0, 0, 1, 1};
    // A payload byte being present does not help: the reset type's fixed size is zero, so a size
    // of 1 is refused.
    const std::vector<uint8_t> reset_with_payload = {16, 1, 0, 0, 0, 0};
    for (const auto& stream : {unknown_type, oversized, wrong_line_size, reset_with_payload}) {
        MessageReader reader;
        reader.feed(stream);
        EXPECT_FALSE(reader.next());
        EXPECT_TRUE(reader.failed());
    }
}

}  // namespace
}  // namespace ostrel::link::socket
