/*
 * Defines the link socket's wire format and a reader that rebuilds messages from a byte stream.
 * Each message is a one-byte type, a four-byte little-endian payload size, then the payload. The
 * encode_ functions build such messages. The decode_ functions check a Message's type and exact
 * payload size before pulling fields out, and return nullopt otherwise. MessageReader collects the
 * bytes it is fed and yields one complete message per next() call. It stops for good at the first
 * unknown type or impossible size.
 */
#include "ostrel/link/socket_protocol.h"

#include <algorithm>
#include <cstdint>

namespace ostrel::link::socket {
namespace {

// A frame record is a direction byte, an eight-byte little-endian timestamp, and then the frame
// itself.
constexpr size_t kFrameRecordSize = 1 + 8 + kFrameSize;
// Sentinel meaning no fixed size; such payloads are still capped by kMaxPayload.
constexpr size_t kAnySize = SIZE_MAX;

// The payload size each type must have; Data may have any size.
std::optional<size_t> fixed_size(uint8_t type) {
    // An unlisted byte cast to the enum matches no case and falls through to nullopt, which the
    // reader reports as an unknown type.
    switch (static_cast<MessageType>(type)) {
        case MessageType::kHello:
            return 2;
        case MessageType::kData:
            return kAnySize;
        case MessageType::kLine:
            return 1;
        case MessageType::kFramesBegin:
            return 8;
        case MessageType::kJoin:
            return 1;
        case MessageType::kFrame:
            return kFrameRecordSize;
        case MessageType::kReset:
            return 0;
    }
    return std::nullopt;
}

}  // namespace

// The size goes little-endian after the type byte, so a 5-byte payload gets a header of type, 5,
// 0, 0, 0.
std::vector<uint8_t> encode(MessageType type, std::span<const uint8_t> payload) {
    const auto size = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> message = {
        static_cast<uint8_t>(type), static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
        static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
}

std::vector<uint8_t> encode_hello(uint8_t flags) {
    const uint8_t payload[] = {kProtocolVersion, flags};
    return encode(MessageType::kHello, payload);
}

std::vector<uint8_t> encode_line(bool asserted) {
    const uint8_t payload[] = {static_cast<uint8_t>(asserted ? 1 : 0)};
    return encode(MessageType::kLine, payload);
}

std::vector<uint8_t> encode_frames_begin(uint64_t received) {
    uint8_t payload[8];
    for (int i = 0; i < 8; ++i) {
        payload[i] = static_cast<uint8_t>(received >> (8 * i));
    }
    return encode(MessageType::kFramesBegin, payload);
}

std::vector<uint8_t> encode_join(Role role) {
    const uint8_t payload[] = {static_cast<uint8_t>(role)};
    return encode(MessageType::kJoin, payload);
}

std::vector<uint8_t> encode_frame(Direction direction, uint64_t at,
                                  std::span<const uint8_t, kFrameSize> frame) {
    std::vector<uint8_t> payload;
    payload.reserve(kFrameRecordSize);
    payload.push_back(direction == Direction::kToFirmware ? 0 : 1);
    for (int i = 0; i < 8; ++i) {
        payload.push_back(static_cast<uint8_t>(at >> (8 * i)));
    }
    payload.insert(payload.end(), frame.begin(), frame.end());
    return encode(MessageType::kFrame, payload);
}

std::vector<uint8_t> encode_reset() {
    return encode(MessageType::kReset, {});
}

void MessageReader::feed(std::span<const uint8_t> bytes) {
    // When everything buffered has been consumed, the buffer is emptied before appending. This
    // keeps it from growing while reads and parsing stay in step.
    if (consumed_ > 0 && consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<Message> MessageReader::next() {
    if (failed() || buffer_.size() - consumed_ < kMessageHeaderSize) {
        return std::nullopt;
    }
    const uint8_t* header = buffer_.data() + consumed_;
    // header[4] is widened first because shifting the int-promoted byte by 24 could overflow. For
    // bytes 0, 0, 2, 0 the size is 2 << 16 = 131072.
    const uint32_t size =
        header[1] | (header[2] << 8) | (header[3] << 16) | (static_cast<uint32_t>(header[4]) << 24);
    const std::optional<size_t> expected = fixed_size(header[0]);
    if (!expected) {
        error_ = "unknown message type " + std::to_string(header[0]);
        return std::nullopt;
    }
    // Size is checked before waiting for the payload, so a bad header fails as soon as its header
    // bytes are in, rather than stalling on bytes that never come. Nothing is consumed, and
    // failed() then stops every later call.
    if (size > kMaxPayload || (*expected != kAnySize && size != *expected)) {
        error_ = "bad payload size " + std::to_string(size) + " for message type " +
                 std::to_string(header[0]);
        return std::nullopt;
    }
    if (buffer_.size() - consumed_ < kMessageHeaderSize + size) {
        return std::nullopt;
    }
    Message message{
        static_cast<MessageType>(header[0]),
        std::vector<uint8_t>(header + kMessageHeaderSize, header + kMessageHeaderSize + size)};
    // Consumed bytes stay in the vector until more than four maximum payloads have piled up, so
    // the erase that shifts the remaining bytes down runs rarely.
    consumed_ += kMessageHeaderSize + size;
    if (consumed_ > 4 * kMaxPayload) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    return message;
}

std::optional<Hello> decode_hello(const Message& message) {
    if (message.type != MessageType::kHello || message.payload.size() != 2) {
        return std::nullopt;
    }
    return Hello{message.payload[0], message.payload[1]};
}

std::optional<bool> decode_line(const Message& message) {
    if (message.type != MessageType::kLine || message.payload.size() != 1) {
        return std::nullopt;
    }
    return message.payload[0] != 0;
}

std::optional<uint64_t> decode_frames_begin(const Message& message) {
    if (message.type != MessageType::kFramesBegin || message.payload.size() != 8) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | message.payload[static_cast<size_t>(i)];
    }
    return value;
}

// Role bytes above kObserver's value are rejected, so the cast below yields only values up to
// kObserver.
std::optional<Role> decode_join(const Message& message) {
    if (message.type != MessageType::kJoin || message.payload.size() != 1 ||
        message.payload[0] > static_cast<uint8_t>(Role::kObserver)) {
        return std::nullopt;
    }
    return static_cast<Role>(message.payload[0]);
}

std::optional<ObservedFrame> decode_frame(const Message& message) {
    if (message.type != MessageType::kFrame || message.payload.size() != kFrameRecordSize ||
        message.payload[0] > 1) {
        return std::nullopt;
    }
    ObservedFrame observed{
        message.payload[0] == 0 ? Direction::kToFirmware : Direction::kFromFirmware, 0, {}};
    // Bytes 8 down to 1 hold the timestamp, read so that byte 1 ends up lowest. The frame starts
    // at byte 9.
    for (int i = 8; i >= 1; --i) {
        observed.at = (observed.at << 8) | message.payload[static_cast<size_t>(i)];
    }
    std::copy_n(message.payload.begin() + 9, kFrameSize, observed.frame.begin());
    return observed;
}

}  // namespace ostrel::link::socket
