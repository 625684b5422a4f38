// The Matter TLV encoding (tag-length-value): a writer into a caller buffer and a reader over one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "matter/core/CHIPError.h"
#include "matter/support/Span.h"

namespace chip::TLV {

enum TLVType : int8_t {
    kTLVType_NotSpecified = -1,
    kTLVType_SignedInteger = 0x00,
    kTLVType_UnsignedInteger = 0x04,
    kTLVType_Boolean = 0x08,
    kTLVType_FloatingPointNumber = 0x0A,
    kTLVType_UTF8String = 0x0C,
    kTLVType_ByteString = 0x10,
    kTLVType_Null = 0x14,
    kTLVType_Structure = 0x15,
    kTLVType_Array = 0x16,
    kTLVType_List = 0x17,
};

inline bool TLVTypeIsContainer(TLVType type) {
    return type == kTLVType_Structure || type == kTLVType_Array || type == kTLVType_List;
}

// Anonymous and context-specific tags (the only ones this stack writes or reads).
class Tag {
  public:
    constexpr Tag() = default;
    static constexpr Tag Anonymous() { return Tag(kAnonymous); }
    static constexpr Tag Context(uint8_t number) { return Tag(kContextFlag | number); }
    constexpr bool IsAnonymous() const { return mValue == kAnonymous; }
    constexpr bool IsContext() const {
        return (mValue & kContextFlag) != 0 && mValue != kAnonymous;
    }
    constexpr uint8_t Number() const { return static_cast<uint8_t>(mValue & 0xFF); }
    constexpr bool operator==(const Tag& other) const { return mValue == other.mValue; }
    constexpr bool operator!=(const Tag& other) const { return mValue != other.mValue; }

  private:
    static constexpr uint32_t kAnonymous = 0xFFFFFFFF;
    static constexpr uint32_t kContextFlag = 0x100;
    constexpr explicit Tag(uint32_t value) : mValue(value) {}
    uint32_t mValue = kAnonymous;
};

constexpr Tag AnonymousTag() {
    return Tag::Anonymous();
}
constexpr Tag ContextTag(uint8_t number) {
    return Tag::Context(number);
}
constexpr bool IsContextTag(Tag tag) {
    return tag.IsContext();
}
constexpr uint32_t TagNumFromTag(Tag tag) {
    return tag.Number();
}

class TLVWriter {
  public:
    void Init(uint8_t* buffer, size_t size);
    void Init(MutableByteSpan buffer) { Init(buffer.data(), buffer.size()); }

    CHIP_ERROR Put(Tag tag, int8_t value) { return PutSigned(tag, value); }
    CHIP_ERROR Put(Tag tag, int16_t value) { return PutSigned(tag, value); }
    CHIP_ERROR Put(Tag tag, int32_t value) { return PutSigned(tag, value); }
    CHIP_ERROR Put(Tag tag, int64_t value) { return PutSigned(tag, value); }
    CHIP_ERROR Put(Tag tag, uint8_t value) { return PutUnsigned(tag, value); }
    CHIP_ERROR Put(Tag tag, uint16_t value) { return PutUnsigned(tag, value); }
    CHIP_ERROR Put(Tag tag, uint32_t value) { return PutUnsigned(tag, value); }
    CHIP_ERROR Put(Tag tag, uint64_t value) { return PutUnsigned(tag, value); }
    CHIP_ERROR Put(Tag tag, bool value) { return PutBoolean(tag, value); }
    CHIP_ERROR Put(Tag tag, ByteSpan value) { return PutBytes(tag, value.data(), value.size()); }
    CHIP_ERROR Put(Tag tag, CharSpan value) { return PutString(tag, value.data(), value.size()); }
    CHIP_ERROR PutBoolean(Tag tag, bool value);
    CHIP_ERROR PutSigned(Tag tag, int64_t value);
    CHIP_ERROR PutUnsigned(Tag tag, uint64_t value);
    CHIP_ERROR PutBytes(Tag tag, const uint8_t* data, size_t length);
    CHIP_ERROR PutString(Tag tag, const char* text);  // NUL-terminated
    CHIP_ERROR PutString(Tag tag, const char* text, size_t length);
    CHIP_ERROR PutNull(Tag tag);
    // Writes an element already encoded with an anonymous tag (a whole value, containers
    // included) under `tag`.
    CHIP_ERROR CopyElement(Tag tag, ByteSpan anonymousElement);

    // Opens a structure, array or list; `outer` keeps the enclosing container's type.
    CHIP_ERROR StartContainer(Tag tag, TLVType type, TLVType& outer);
    CHIP_ERROR EndContainer(TLVType outer);
    // Fails when a container is still open.
    CHIP_ERROR Finalize();

    size_t GetLengthWritten() const { return mLength; }

  private:
    CHIP_ERROR WriteHeader(Tag tag, uint8_t elementType);
    CHIP_ERROR WriteBytes(const void* data, size_t size);
    // A byte or text string: its element type, the length in the narrowest width, the bytes.
    CHIP_ERROR PutLengthPrefixed(Tag tag, uint8_t baseType, const void* data, size_t length);

    uint8_t* mBuffer = nullptr;
    size_t mSize = 0;
    size_t mLength = 0;
    TLVType mContainerType = kTLVType_NotSpecified;
    int mDepth = 0;
};

class TLVReader {
  public:
    void Init(const uint8_t* data, size_t size);
    void Init(ByteSpan data) { Init(data.data(), data.size()); }

    // Moves to the next element of the current container; CHIP_ERROR_END_OF_TLV at its end.
    CHIP_ERROR Next();
    // Next() and checks the element's type and tag.
    CHIP_ERROR Next(TLVType expectedType, Tag expectedTag);

    TLVType GetType() const { return mType; }
    Tag GetTag() const { return mTag; }
    // Bytes of a string's value (0 for other types).
    uint32_t GetLength() const {
        return mType == kTLVType_UTF8String || mType == kTLVType_ByteString
                   ? static_cast<uint32_t>(mValueLength)
                   : 0;
    }

    CHIP_ERROR Get(bool& value) const;
    CHIP_ERROR Get(int8_t& value) const;
    CHIP_ERROR Get(int16_t& value) const;
    CHIP_ERROR Get(int32_t& value) const;
    CHIP_ERROR Get(int64_t& value) const;
    CHIP_ERROR Get(uint8_t& value) const;
    CHIP_ERROR Get(uint16_t& value) const;
    CHIP_ERROR Get(uint32_t& value) const;
    CHIP_ERROR Get(uint64_t& value) const;
    // Views into the reader's buffer.
    CHIP_ERROR Get(ByteSpan& value) const;
    CHIP_ERROR Get(CharSpan& value) const;
    // Copies a byte string; buffer too small when it does not fit.
    CHIP_ERROR GetBytes(uint8_t* buffer, size_t size) const;
    // Copies a text string with its terminator; buffer too small when it does not fit.
    CHIP_ERROR GetString(char* buffer, size_t size) const;

    CHIP_ERROR EnterContainer(TLVType& outer);
    // Skips what is left of the container and leaves it.
    CHIP_ERROR ExitContainer(TLVType outer);
    // Success when the current container has no further element.
    CHIP_ERROR VerifyEndOfContainer();

    size_t GetLengthRead() const { return mNext; }

  private:
    CHIP_ERROR GetUnsignedValue(uint64_t& value) const;
    CHIP_ERROR GetSignedValue(int64_t& value) const;
    CHIP_ERROR SkipContainerContents(size_t& position) const;
    CHIP_ERROR ParseHeader(size_t position, TLVType& type, Tag& tag, uint64_t& rawValue,
                           size_t& valueLength, size_t& next, bool& endOfContainer) const;

    const uint8_t* mData = nullptr;
    size_t mSize = 0;
    size_t mNext = 0;        // where the next element starts
    size_t mValueStart = 0;  // value bytes of strings
    size_t mValueLength = 0;
    uint64_t mRawValue = 0;     // integer and boolean values
    uint8_t mIntegerWidth = 0;  // bytes of the integer encoding
    TLVType mType = kTLVType_NotSpecified;
    Tag mTag;
    TLVType mContainerType = kTLVType_NotSpecified;
    bool mAtEnd = false;  // the container's end-of-container element was read
};

}  // namespace chip::TLV
