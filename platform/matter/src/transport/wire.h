// Little-endian reading and writing with a sticky error: a short buffer fails once, at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "matter/support/Span.h"

namespace matter_net {

// Fills the caller's buffer from its start. The first field that does not fit clears Ok, and every
// later call is ignored, so Length stays at the end of the last field written. With a 3-byte
// buffer, U16 then U16 gives Length 2 and Ok false, and a later U8 is not written even though one
// byte is free.
class WireWriter {
  public:
    explicit WireWriter(chip::MutableByteSpan out) : mOut(out) {}
    WireWriter& U8(uint8_t value) { return Le(value, 1); }
    WireWriter& U16(uint16_t value) { return Le(value, 2); }
    WireWriter& U32(uint32_t value) { return Le(value, 4); }
    WireWriter& U64(uint64_t value) { return Le(value, 8); }
    WireWriter& Bytes(const uint8_t* data, size_t size) {
        // The size check keeps an empty Bytes call from reaching memcpy with a pointer that may be
        // null.
        if (Reserve(size) && size > 0) {
            std::memcpy(mOut.data() + mLength - size, data, size);
        }
        return *this;
    }
    WireWriter& Bytes(chip::ByteSpan bytes) { return Bytes(bytes.data(), bytes.size()); }
    bool Ok() const { return mOk; }
    size_t Length() const { return mLength; }

  private:
    bool Reserve(size_t size) {
        // Comparing against the space left, rather than adding to mLength, cannot wrap, because
        // mLength never exceeds the buffer size.
        if (!mOk || mOut.size() - mLength < size) {
            mOk = false;
            return false;
        }
        mLength += size;
        return true;
    }
    WireWriter& Le(uint64_t value, size_t size) {
        if (Reserve(size)) {
            for (size_t i = 0; i < size; ++i) {
                mOut[mLength - size + i] = static_cast<uint8_t>(value >> (8 * i));
            }
        }
        return *this;
    }

    chip::MutableByteSpan mOut;
    size_t mLength = 0;
    bool mOk = true;
};

// Reads from the front of the input. Once a read runs past the end, Ok is false, that read and
// every later one return 0 or an empty span, and Offset no longer moves.
class WireReader {
  public:
    explicit WireReader(chip::ByteSpan in) : mIn(in) {}
    uint8_t U8() { return static_cast<uint8_t>(Le(1)); }
    uint16_t U16() { return static_cast<uint16_t>(Le(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Le(4)); }
    uint64_t U64() { return Le(8); }
    // The next `size` bytes, or an empty span (and failure) when fewer are left.
    chip::ByteSpan Bytes(size_t size) {
        if (!Take(size)) {
            return {};
        }
        return mIn.SubSpan(mOffset - size, size);
    }
    void Skip(size_t size) { Take(size); }
    bool Ok() const { return mOk; }
    size_t Offset() const { return mOffset; }
    size_t Remaining() const { return mIn.size() - mOffset; }

  private:
    bool Take(size_t size) {
        if (!mOk || Remaining() < size) {
            mOk = false;
            return false;
        }
        mOffset += size;
        return true;
    }
    uint64_t Le(size_t size) {
        if (!Take(size)) {
            return 0;
        }
        uint64_t value = 0;
        for (size_t i = 0; i < size; ++i) {
            // The least significant byte comes first: input bytes 0x34 0x12 read as U16 give
            // 0x1234.
            value |= static_cast<uint64_t>(mIn[mOffset - size + i]) << (8 * i);
        }
        return value;
    }

    chip::ByteSpan mIn;
    size_t mOffset = 0;
    bool mOk = true;
};

}  // namespace matter_net
