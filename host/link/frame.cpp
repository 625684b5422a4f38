/*
 * Encodes and checks the fixed-size link frame. build_frame writes the channel, a little-endian
 * payload size, the payload, and a CRC-16 over header and payload at a fixed offset near the end.
 * check_frame and view_frame read those fields back from a received 1024-byte unit. Channel names
 * map both ways for tools, meta payloads are two bytes of type and channel, and hex_preview
 * formats bytes for logs.
 */
#include "ostrel/link/frame.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace ostrel::link {
namespace {

// Indexed by channel number, so the order must match the Channel values 0 through 10.
constexpr std::array<std::string_view, kServiceChannelCount> kChannelNames = {
    "Input",        "Wifi",      "WifiData", "StatusLights", "Cli",   "Ble",
    "CryptoBackup", "TlsCrypto", "Matter",   "SlInfo",       "Debug",
};
constexpr std::string_view kMetaName = "Meta";

// Bits 0 to 2 stand for the x^2 + x + 1 terms; the x^16 term is the carry out of bit 15.
constexpr uint16_t kPolynomial = 0x0007;

uint16_t read_le16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

void write_le16(uint8_t* bytes, uint16_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string_view channel_name(uint8_t channel) {
    if (channel < kServiceChannelCount) {
        return kChannelNames[channel];
    }
    // Meta has no entry in the table, so channel 11 is handled apart; any higher value gives an
    // empty name.
    return channel == kMetaChannel ? kMetaName : std::string_view{};
}

bool may_carry_secret(uint8_t channel) {
    switch (static_cast<Channel>(channel)) {
        case Channel::kWifiControl:
        case Channel::kCli:
        case Channel::kCryptoBackup:
            return true;
        default:
            return false;
    }
}

std::optional<uint8_t> channel_from_name(std::string_view name) {
    // The bound includes kMetaChannel, so "meta" resolves to 11.
    for (uint8_t channel = 0; channel <= kMetaChannel; ++channel) {
        if (same_name(name, channel_name(channel))) {
            return channel;
        }
    }
    return std::nullopt;
}

// Bit by bit, the textbook way; the firmware uses a byte-wise formula, so a mistake in either
// shows up as a check failure between them.
uint16_t crc16(std::span<const uint8_t> bytes) {
    uint16_t crc = 0;
    for (uint8_t byte : bytes) {
        // Each byte enters the top half of the register; eight shifts then move it out, XORing the
        // polynomial whenever a 1 leaves bit 15. Empty input returns the initial 0.
        crc ^= static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            const bool carry = (crc & 0x8000) != 0;
            crc = static_cast<uint16_t>(crc << 1);
            if (carry) {
                crc ^= kPolynomial;
            }
        }
    }
    return crc;
}

FrameBytes build_frame(uint8_t channel, std::span<const uint8_t> payload) {
    if (payload.size() > kPayloadCapacity) {
        throw std::length_error("an Intercom frame carries at most 1019 bytes");
    }
    FrameBytes frame{};
    frame[0] = channel;
    // A 5-byte payload stores 05 00 at bytes 1 and 2.
    write_le16(&frame[1], static_cast<uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderSize);
    // Only header and payload are covered, never the zero padding, so bytes between the payload's
    // end and offset 1022 do not affect the check.
    write_le16(&frame[kCheckOffset],
               crc16(std::span<const uint8_t>(frame.data(), kHeaderSize + payload.size())));
    return frame;
}

FrameFault check_frame(std::span<const uint8_t, kFrameSize> frame) {
    const uint16_t size = read_le16(&frame[1]);
    // Rejecting the size first keeps first(kHeaderSize + size) inside the frame. The largest
    // accepted size, 1019, covers bytes 0 through 1021, ending just before the check.
    if (size > kPayloadCapacity) {
        return FrameFault::kSize;
    }
    const uint16_t computed = crc16(frame.first(kHeaderSize + size));
    return computed == read_le16(&frame[kCheckOffset]) ? FrameFault::kNone : FrameFault::kCheck;
}

FrameView view_frame(std::span<const uint8_t, kFrameSize> frame) {
    // Clamping keeps the payload span within the frame even for a frame check_frame did not
    // accept.
    const uint16_t size = std::min<uint16_t>(read_le16(&frame[1]), kPayloadCapacity);
    return FrameView{frame[0], frame.subspan(kHeaderSize, size), read_le16(&frame[kCheckOffset])};
}

const char* to_string(FrameFault fault) {
    switch (fault) {
        case FrameFault::kNone:
            return "valid";
        case FrameFault::kSize:
            return "payload size out of range";
        case FrameFault::kCheck:
            return "check mismatch";
    }
    return "?";
}

std::array<uint8_t, kMetaSize> encode_meta(MetaMessage message) {
    return {static_cast<uint8_t>(message.type), message.channel};
}

std::optional<MetaMessage> decode_meta(std::span<const uint8_t> payload) {
    if (payload.size() != kMetaSize) {
        return std::nullopt;
    }
    switch (static_cast<MetaType>(payload[0])) {
        case MetaType::kChannelReady:
            // A ChannelReady must name a service channel 0 to 10; the meta channel itself is
            // refused.
            if (payload[1] >= kServiceChannelCount) {
                return std::nullopt;
            }
            return MetaMessage{MetaType::kChannelReady, payload[1]};
        case MetaType::kHeartbeat:
            // A heartbeat's second byte is ignored and returned as 0.
            return MetaMessage{MetaType::kHeartbeat, 0};
    }
    return std::nullopt;
}

std::string hex_preview(std::span<const uint8_t> bytes, size_t limit) {
    std::string text;
    const size_t shown = std::min(bytes.size(), limit);
    for (size_t i = 0; i < shown; ++i) {
        char digits[4];
        // The four chars fit " ff" plus the terminator. Only bytes after the first get a leading
        // space.
        std::snprintf(digits, sizeof(digits), i == 0 ? "%02x" : " %02x", bytes[i]);
        text += digits;
    }
    if (bytes.size() > shown) {
        // With limit 0 and non-empty input the result is "..." with no leading space.
        text += shown == 0 ? "..." : " ...";
    }
    return text;
}

}  // namespace ostrel::link
