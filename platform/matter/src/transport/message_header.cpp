/*
 * Serialises and parses the two Matter headers through WireWriter and WireReader. PacketHeader is
 * the clear part at the start of every datagram; PayloadHeader follows it. Optional fields appear
 * on the wire only when their flag bit is set, so Encode derives the flags from which optionals
 * hold values, and Decode clears all optionals before filling those the flags name. Each side
 * reports its byte count so the caller can slice off the next part.
 */
#include "transport/message_header.h"

#include "transport/wire.h"

namespace matter_net {

size_t PacketHeader::EncodedSize() const {
    // The fixed part is flags 1, session id 2, security flags 1 and counter 4. A source plus a
    // group destination gives 8+8+2 = 18.
    size_t size = 8;
    size += sourceNodeId ? 8 : 0;
    size += destinationNodeId ? 8 : destinationGroupId ? 2 : 0;
    return size;
}

CHIP_ERROR PacketHeader::Encode(MutableByteSpan out, size_t& written) const {
    // The flags carry only one destination kind, so having both set is refused.
    if (destinationNodeId && destinationGroupId) {
        return CHIP_ERROR_INVALID_ARGUMENT;
    }
    // Extensions and privacy are never sent by this stack.
    if ((securityFlags & (security_flags::kPrivacy | security_flags::kExtensions)) != 0) {
        return CHIP_ERROR_INVALID_ARGUMENT;
    }
    WireWriter writer(out);
    uint8_t flags = sourceNodeId ? message_flags::kSourcePresent : 0;
    flags |= destinationNodeId    ? message_flags::kDestinationNode
             : destinationGroupId ? message_flags::kDestinationGroup
                                  : 0;
    // Write errors are checked once, through Ok() after all writes.
    writer.U8(flags).U16(sessionId).U8(securityFlags).U32(messageCounter);
    if (sourceNodeId) {
        writer.U64(*sourceNodeId);
    }
    if (destinationNodeId) {
        writer.U64(*destinationNodeId);
    } else if (destinationGroupId) {
        writer.U16(*destinationGroupId);
    }
    written = writer.Length();
    return writer.Ok() ? CHIP_NO_ERROR : CHIP_ERROR_BUFFER_TOO_SMALL;
}

CHIP_ERROR PacketHeader::Decode(ByteSpan in, size_t& consumed) {
    WireReader reader(in);
    const uint8_t flags = reader.U8();
    sessionId = reader.U16();
    securityFlags = reader.U8();
    messageCounter = reader.U32();
    // The fixed 8 bytes must be present before the flags are acted on.
    if (!reader.Ok()) {
        return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    }
    // Any nonzero value in the upper four flag bits is rejected.
    if ((flags & message_flags::kVersionMask) != 0) {
        return CHIP_ERROR_VERSION_MISMATCH;
    }
    // Clearing first keeps a reused header object from retaining ids from an earlier decode.
    sourceNodeId.reset();
    destinationNodeId.reset();
    destinationGroupId.reset();
    if ((flags & message_flags::kSourcePresent) != 0) {
        sourceNodeId = reader.U64();
    }
    switch (flags & message_flags::kDestinationMask) {
        case 0:
            break;
        case message_flags::kDestinationNode:
            destinationNodeId = reader.U64();
            break;
        case message_flags::kDestinationGroup:
            destinationGroupId = reader.U16();
            break;
        // Both destination bits set (0x03) is not a valid form.
        default:
            return CHIP_ERROR_INVALID_MESSAGE_TYPE;
    }
    // Values 2 and 3 in the two session-type bits are rejected.
    if ((securityFlags & security_flags::kSessionTypeMask) > security_flags::kGroupSession) {
        return CHIP_ERROR_INVALID_MESSAGE_TYPE;
    }
    if ((securityFlags & security_flags::kExtensions) != 0) {
        // Extensions are skipped by their 16-bit length prefix; an overrun is caught by the Ok()
        // check below.
        reader.Skip(reader.U16());
    }
    if (!reader.Ok()) {
        return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    }
    consumed = reader.Offset();
    return CHIP_NO_ERROR;
}

size_t PayloadHeader::EncodedSize() const {
    // The fixed 6 bytes are flags, opcode, exchange id 2 and protocol id 2. Vendor id and ack
    // counter add 2 and 4, so both together give 12.
    return 6 + (vendorId ? 2 : 0) + (ackCounter ? 4 : 0);
}

CHIP_ERROR PayloadHeader::Encode(MutableByteSpan out, size_t& written) const {
    WireWriter writer(out);
    // Only the initiator and reliable bits come from exchangeFlags. The vendor and ack bits follow
    // the optionals, and secured extensions are never set on send.
    uint8_t flags = exchangeFlags & (exchange_flags::kInitiator | exchange_flags::kReliable);
    flags |= vendorId ? exchange_flags::kVendor : 0;
    flags |= ackCounter ? exchange_flags::kAck : 0;
    writer.U8(flags).U8(opcode).U16(exchangeId);
    if (vendorId) {
        writer.U16(*vendorId);
    }
    // The vendor id precedes the protocol id, so the order of these writes is the wire order.
    writer.U16(protocolId);
    if (ackCounter) {
        writer.U32(*ackCounter);
    }
    written = writer.Length();
    return writer.Ok() ? CHIP_NO_ERROR : CHIP_ERROR_BUFFER_TOO_SMALL;
}

CHIP_ERROR PayloadHeader::Decode(ByteSpan in, size_t& consumed) {
    WireReader reader(in);
    exchangeFlags = reader.U8();
    opcode = reader.U8();
    exchangeId = reader.U16();
    vendorId.reset();
    ackCounter.reset();
    if ((exchangeFlags & exchange_flags::kVendor) != 0) {
        vendorId = reader.U16();
    }
    protocolId = reader.U16();
    if ((exchangeFlags & exchange_flags::kAck) != 0) {
        ackCounter = reader.U32();
    }
    // Secured extensions are skipped like message extensions, and the payload starts after them.
    if ((exchangeFlags & exchange_flags::kSecuredExtensions) != 0) {
        reader.Skip(reader.U16());
    }
    if (!reader.Ok()) {
        return CHIP_ERROR_INVALID_MESSAGE_LENGTH;
    }
    consumed = reader.Offset();
    return CHIP_NO_ERROR;
}

}  // namespace matter_net
