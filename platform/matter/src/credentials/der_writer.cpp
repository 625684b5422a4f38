/*
 * Fills a caller-owned buffer front to back. Begin writes the tag and three placeholder bytes and
 * pushes their position; End pops it, measures the body, writes the shortest length form and
 * slides the body back over the unused placeholders. Overflow, nesting past eight levels or End
 * without Begin clears mOk for good. Ok() additionally requires every element to be closed.
 */
#include "credentials/der_writer.h"

#include <cstring>

namespace matter_net::credentials {
namespace {
// Constructed elements reserve the long form with two length bytes until they are closed.
constexpr size_t kReservedLength = 3;
}  // namespace

void DerWriter::Byte(uint8_t value) {
    if (mLength >= mSize) {
        mOk = false;
        return;
    }
    mBuffer[mLength++] = value;
}

// Examples: 100 → 64; 200 → 81 C8; 300 → 82 01 2C.
void DerWriter::Length(size_t length) {
    if (length < 0x80) {
        Byte(static_cast<uint8_t>(length));
    } else if (length <= 0xFF) {
        Byte(0x81);
        Byte(static_cast<uint8_t>(length));
    } else {
        Byte(0x82);
        Byte(static_cast<uint8_t>(length >> 8));
        Byte(static_cast<uint8_t>(length));
    }
}

void DerWriter::Raw(const uint8_t* bytes, size_t length) {
    // Compared against the remaining space so position plus length cannot wrap, since mLength
    // never exceeds mSize. Nothing is copied once the status is cleared.
    if (!mOk || length > mSize - mLength) {
        mOk = false;
        return;
    }
    if (length > 0) {
        std::memcpy(mBuffer + mLength, bytes, length);
    }
    mLength += length;
}

void DerWriter::Begin(uint8_t tag) {
    if (mDepth >= kMaxDepth) {
        mOk = false;
        return;
    }
    Byte(tag);
    mOpen[mDepth++] = mLength;
    for (size_t i = 0; i < kReservedLength; ++i) {
        Byte(0);
    }
}

void DerWriter::End() {
    if (mDepth == 0 || !mOk) {
        mOk = false;
        return;
    }
    // E.g. a 20-byte body after the placeholders gets a one-byte header, so the body moves back
    // two bytes. Bodies of 256 or more use all three bytes and do not move. memmove is needed
    // because source and destination overlap.
    const size_t lengthAt = mOpen[--mDepth];
    const size_t bodyAt = lengthAt + kReservedLength;
    const size_t body = mLength - bodyAt;
    if (body > 0xFFFF) {
        mOk = false;
        return;
    }
    uint8_t header[kReservedLength];
    size_t headerLength = 0;
    if (body < 0x80) {
        header[headerLength++] = static_cast<uint8_t>(body);
    } else if (body <= 0xFF) {
        header[headerLength++] = 0x81;
        header[headerLength++] = static_cast<uint8_t>(body);
    } else {
        header[headerLength++] = 0x82;
        header[headerLength++] = static_cast<uint8_t>(body >> 8);
        header[headerLength++] = static_cast<uint8_t>(body);
    }
    std::memmove(mBuffer + lengthAt + headerLength, mBuffer + bodyAt, body);
    std::memcpy(mBuffer + lengthAt, header, headerLength);
    mLength = lengthAt + headerLength + body;
}

void DerWriter::Primitive(uint8_t tag, const uint8_t* value, size_t length) {
    Byte(tag);
    Length(length);
    Raw(value, length);
}

void DerWriter::UnsignedInteger(const uint8_t* value, size_t length) {
    while (length > 1 && value[0] == 0) {
        ++value;
        --length;
    }
    // Keeps at least one byte, and a set high bit gets a zero prefix so the value stays positive.
    // 32 bytes starting 9A give 02 21 00 9A…, and 00 00 7F gives 02 01 7F. A zero length encodes
    // as 02 01 00 without reading value.
    const bool pad = length == 0 || (value[0] & 0x80) != 0;
    Byte(0x02);
    Length(length + (pad ? 1 : 0));
    if (pad) {
        Byte(0);
    }
    Raw(value, length);
}

void DerWriter::SmallInteger(uint8_t value) {
    UnsignedInteger(&value, 1);
}

void DerWriter::Boolean(bool value) {
    // DER encodes true only as FF.
    const uint8_t body = value ? 0xFF : 0x00;
    Primitive(0x01, &body, 1);
}

}  // namespace matter_net::credentials
