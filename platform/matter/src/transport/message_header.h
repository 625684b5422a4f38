// The Matter message format: the clear message header (flags, session id, security flags,
// counter, node ids) and the protocol header that travels encrypted in secure sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "matter/core/CHIPError.h"
#include "matter/support/Span.h"

namespace matter_net {

using chip::ByteSpan;
using chip::MutableByteSpan;

inline constexpr uint16_t kMatterPort = 5540;
inline constexpr size_t kMaxUdpPayload = 1280;
inline constexpr size_t kMicLength = 16;
inline constexpr uint16_t kUnsecuredSessionId = 0;

namespace message_flags {
inline constexpr uint8_t kVersionMask = 0xF0;
inline constexpr uint8_t kSourcePresent = 0x04;
inline constexpr uint8_t kDestinationMask = 0x03;
inline constexpr uint8_t kDestinationNode = 0x01;
inline constexpr uint8_t kDestinationGroup = 0x02;
}  // namespace message_flags

namespace security_flags {
inline constexpr uint8_t kPrivacy = 0x80;
inline constexpr uint8_t kControl = 0x40;
inline constexpr uint8_t kExtensions = 0x20;
inline constexpr uint8_t kSessionTypeMask = 0x03;
inline constexpr uint8_t kGroupSession = 0x01;
}  // namespace security_flags

namespace exchange_flags {
inline constexpr uint8_t kInitiator = 0x01;
inline constexpr uint8_t kAck = 0x02;
inline constexpr uint8_t kReliable = 0x04;
inline constexpr uint8_t kSecuredExtensions = 0x08;
inline constexpr uint8_t kVendor = 0x10;
}  // namespace exchange_flags

struct PacketHeader {
    uint16_t sessionId = kUnsecuredSessionId;
    uint8_t securityFlags = 0;
    uint32_t messageCounter = 0;
    std::optional<uint64_t> sourceNodeId;
    std::optional<uint64_t> destinationNodeId;
    std::optional<uint16_t> destinationGroupId;

    bool IsUnsecured() const { return sessionId == kUnsecuredSessionId && !IsGroup(); }
    bool IsGroup() const {
        return (securityFlags & security_flags::kSessionTypeMask) == security_flags::kGroupSession;
    }
    size_t EncodedSize() const;
    // Writes the header at the start of `out` and returns the bytes written in `written`.
    CHIP_ERROR Encode(MutableByteSpan out, size_t& written) const;
    // Reads the header; `consumed` counts it with any message extensions, which are skipped.
    CHIP_ERROR Decode(ByteSpan in, size_t& consumed);
};

struct PayloadHeader {
    uint8_t exchangeFlags = 0;
    uint8_t opcode = 0;
    uint16_t exchangeId = 0;
    uint16_t protocolId = 0;
    std::optional<uint16_t> vendorId;
    std::optional<uint32_t> ackCounter;

    bool IsInitiator() const { return (exchangeFlags & exchange_flags::kInitiator) != 0; }
    bool NeedsAck() const { return (exchangeFlags & exchange_flags::kReliable) != 0; }
    size_t EncodedSize() const;
    CHIP_ERROR Encode(MutableByteSpan out, size_t& written) const;
    CHIP_ERROR Decode(ByteSpan in, size_t& consumed);
};

}  // namespace matter_net
