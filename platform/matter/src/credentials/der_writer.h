// A small DER writer: constructed elements are opened and closed like brackets and get their
// minimal length encoding when closed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace matter_net::credentials {

class DerWriter {
  public:
    static constexpr size_t kMaxDepth = 8;

    DerWriter(uint8_t* buffer, size_t size) : mBuffer(buffer), mSize(size) {}

    void Begin(uint8_t tag);
    void End();
    void Primitive(uint8_t tag, const uint8_t* value, size_t length);
    // An INTEGER of unsigned big-endian bytes (leading zeros dropped, sign byte added).
    void UnsignedInteger(const uint8_t* value, size_t length);
    void SmallInteger(uint8_t value);
    // An OID in its encoded body form.
    void Oid(const uint8_t* body, size_t length) { Primitive(0x06, body, length); }
    void Boolean(bool value);
    void Raw(const uint8_t* bytes, size_t length);

    bool Ok() const { return mOk && mDepth == 0; }
    size_t Length() const { return mLength; }

  private:
    void Byte(uint8_t value);
    void Length(size_t length);

    uint8_t* mBuffer;
    size_t mSize;
    size_t mLength = 0;
    size_t mOpen[kMaxDepth] = {};
    size_t mDepth = 0;
    bool mOk = true;
};

}  // namespace matter_net::credentials
