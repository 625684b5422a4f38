// The Intercom frame as the main processor sees it: the fixed 1024-byte unit on the wire, its
// CRC-16 and the two meta messages. Written apart from the firmware's codec on purpose, so that
// each side checks the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::link {

inline constexpr size_t kFrameSize = 1024;
inline constexpr size_t kHeaderSize = 3;  // channel id, then the payload size (LE)
inline constexpr size_t kPayloadCapacity = 1019;
inline constexpr size_t kCheckOffset = 1022;  // the check never follows the payload directly

// Service channels are 0..10; 11 carries the link's own meta messages.
inline constexpr uint8_t kServiceChannelCount = 11;
inline constexpr uint8_t kMetaChannel = 11;

enum class Channel : uint8_t {
    kInput = 0,
    kWifiControl = 1,
    kWifiData = 2,
    kStatusLights = 3,
    kCli = 4,
    kBle = 5,
    kCryptoBackup = 6,
    kTlsCrypto = 7,
    kMatter = 8,
    kSlInfo = 9,
    kDebug = 10,
    kMeta = 11,
};

// The firmware's names for its channels ("Wifi" for channel 1), "Meta" for 11, "" otherwise.
std::string_view channel_name(uint8_t channel);
// The channel whose name is `name` (case-insensitive), for command lines.
std::optional<uint8_t> channel_from_name(std::string_view name);

// CRC-16, polynomial x^16 + x^2 + x + 1, MSB first, initial value 0, no reflection, no final XOR.
uint16_t crc16(std::span<const uint8_t> bytes);

using FrameBytes = std::array<uint8_t, kFrameSize>;

// A frame of `channel` carrying `payload` (at most kPayloadCapacity bytes, else
// std::length_error). Bytes after the payload are zero.
FrameBytes build_frame(uint8_t channel, std::span<const uint8_t> payload);

enum class FrameFault {
    kNone,
    kSize,   // the payload size field exceeds the capacity
    kCheck,  // the stored check differs from the computed one
};

struct FrameView {
    uint8_t channel;
    std::span<const uint8_t> payload;
    uint16_t check;
};

FrameFault check_frame(std::span<const uint8_t, kFrameSize> frame);
// The fields of a frame whose check_frame() is kNone.
FrameView view_frame(std::span<const uint8_t, kFrameSize> frame);
const char* to_string(FrameFault fault);

enum class MetaType : uint8_t {
    kChannelReady = 0,
    kHeartbeat = 1,
};
inline constexpr size_t kMetaSize = 2;

struct MetaMessage {
    MetaType type;
    uint8_t channel;  // for kChannelReady: the channel the sender opened; 0 for kHeartbeat
};

std::array<uint8_t, kMetaSize> encode_meta(MetaMessage message);
// Null for anything outside the meta protocol: a size other than 2, an unknown type or a
// ChannelReady for a channel above 10. A heartbeat's second byte carries no meaning.
std::optional<MetaMessage> decode_meta(std::span<const uint8_t> payload);

// "01 00 ff" for the first `limit` bytes, then " ..." when more follow.
std::string hex_preview(std::span<const uint8_t> bytes, size_t limit);

// Whether a frame of `channel` may carry a secret: the Wi-Fi passphrase, key material typed into
// or printed by the shell, the key store's backup. Tools that print payloads leave these out.
bool may_carry_secret(uint8_t channel);

}  // namespace ostrel::link
