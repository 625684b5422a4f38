// The TLV writer and reader: control byte (tag form in the top 3 bits, element type in the low 5),
// optional 1-byte context tag, then the value: little-endian integers of 1, 2, 4 or 8 bytes,
// strings with a 1/2/4/8-byte length, containers closed by an end-of-container byte.
#include <cstring>
#include <limits>

#include "matter/core/TLV.h"
#include "matter/support/CodeUtils.h"

namespace chip::TLV {
namespace {

// Tag control sits in the top 3 bits of the control byte; only anonymous and context forms are
// written or accepted here.
constexpr uint8_t kTagControlAnonymous = 0x00;
constexpr uint8_t kTagControlContext = 0x20;
constexpr uint8_t kTagControlMask = 0xE0;
constexpr uint8_t kElementTypeMask = 0x1F;
// Always written with anonymous tag control, so the whole control byte is 0x18.
constexpr uint8_t kEndOfContainer = 0x18;
// Booleans carry their value in the element type and have no value bytes.
constexpr uint8_t kFalse = 0x08;
constexpr uint8_t kTrue = 0x09;

// Returns log2 of the byte count: 0 to 3 for 1, 2, 4 or 8 bytes. Example: 300 gives 1, so 2 bytes.
// Used for unsigned values and string lengths.
uint8_t width_code(uint64_t magnitude) {
    if (magnitude <= 0xFF) {
        return 0;
    }
    if (magnitude <= 0xFFFF) {
        return 1;
    }
    if (magnitude <= 0xFFFFFFFF) {
        return 2;
    }
    return 3;
}

// Smallest two's-complement width: -128 gives 0 (1 byte), -129 gives 1 (2 bytes).
uint8_t signed_width_code(int64_t value) {
    if (value >= INT8_MIN && value <= INT8_MAX) {
        return 0;
    }
    if (value >= INT16_MIN && value <= INT16_MAX) {
        return 1;
    }
    if (value >= INT32_MIN && value <= INT32_MAX) {
        return 2;
    }
    return 3;
}

// The first byte is the lowest; callers pass 1 to 8 bytes.
uint64_t read_le(const uint8_t* data, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) {
        value |= static_cast<uint64_t>(data[i]) << (8 * i);
    }
    return value;
}

}  // namespace

// ---- Writer ----

void TLVWriter::Init(uint8_t* buffer, size_t size) {
    // The buffer is not copied or owned; the caller keeps it alive while writing.
    mBuffer = buffer;
    mSize = size;
    mLength = 0;
    mContainerType = kTLVType_NotSpecified;
    mDepth = 0;
}

CHIP_ERROR TLVWriter::WriteBytes(const void* data, size_t size) {
    // A zero-length write needs no buffer.
    VerifyOrReturnError(mBuffer != nullptr || size == 0, CHIP_ERROR_INCORRECT_STATE);
    // Comparing with the remaining space instead of mLength + size keeps the sum from wrapping,
    // since mLength never exceeds mSize.
    VerifyOrReturnError(size <= mSize - mLength, CHIP_ERROR_BUFFER_TOO_SMALL);
    if (size > 0) {
        std::memcpy(mBuffer + mLength, data, size);
    }
    mLength += size;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::WriteHeader(Tag tag, uint8_t elementType) {
    // Structures carry tagged members; arrays carry anonymous ones.
    if (mContainerType == kTLVType_Structure) {
        VerifyOrReturnError(tag.IsContext(), CHIP_ERROR_INVALID_TLV_TAG);
    } else if (mContainerType == kTLVType_Array) {
        VerifyOrReturnError(tag.IsAnonymous(), CHIP_ERROR_INVALID_TLV_TAG);
    }
    if (tag.IsAnonymous()) {
        const uint8_t control = kTagControlAnonymous | elementType;
        return WriteBytes(&control, 1);
    }
    // The context tag number is one byte after the control byte.
    const uint8_t header[2] = {static_cast<uint8_t>(kTagControlContext | elementType),
                               tag.Number()};
    return WriteBytes(header, sizeof(header));
}

CHIP_ERROR TLVWriter::CopyElement(Tag tag, ByteSpan anonymousElement) {
    // Expects a complete anonymous element, a control byte with zero tag bits followed by its
    // value. Only the header is rebuilt with the new tag; the value bytes are copied verbatim.
    // Example: {0x04, 0x2A} under context tag 1 becomes 0x24 0x01 0x2A.
    VerifyOrReturnError(!anonymousElement.empty() && (anonymousElement[0] & 0xE0) == 0,
                        CHIP_ERROR_INVALID_TLV_ELEMENT);
    ReturnErrorOnFailure(WriteHeader(tag, anonymousElement[0] & 0x1F));
    return WriteBytes(anonymousElement.data() + 1, anonymousElement.size() - 1);
}

CHIP_ERROR TLVWriter::PutBoolean(Tag tag, bool value) {
    return WriteHeader(tag, value ? kTrue : kFalse);
}

CHIP_ERROR TLVWriter::PutUnsigned(Tag tag, uint64_t value) {
    const uint8_t code = width_code(value);
    // Example: 300 gives code 1, so 2 bytes 0x2C 0x01.
    const size_t bytes = size_t{1} << code;
    uint8_t encoded[8];
    for (size_t i = 0; i < bytes; ++i) {
        encoded[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    const size_t start = mLength;
    // The element type is the base type plus the width code, the four widths taking consecutive
    // types.
    CHIP_ERROR err = WriteHeader(tag, static_cast<uint8_t>(kTLVType_UnsignedInteger + code));
    if (err == CHIP_NO_ERROR) {
        err = WriteBytes(encoded, bytes);
    }
    // On any failure mLength rolls back, so a header without its value never stays in the buffer.
    if (err != CHIP_NO_ERROR) {
        mLength = start;
    }
    return err;
}

CHIP_ERROR TLVWriter::PutSigned(Tag tag, int64_t value) {
    const uint8_t code = signed_width_code(value);
    const size_t bytes = size_t{1} << code;
    // The two's-complement bits are cut to the chosen width: -2 gives code 0 and the single byte
    // 0xFE.
    const uint64_t raw = static_cast<uint64_t>(value);
    uint8_t encoded[8];
    for (size_t i = 0; i < bytes; ++i) {
        encoded[i] = static_cast<uint8_t>(raw >> (8 * i));
    }
    const size_t start = mLength;
    CHIP_ERROR err = WriteHeader(tag, static_cast<uint8_t>(kTLVType_SignedInteger + code));
    if (err == CHIP_NO_ERROR) {
        err = WriteBytes(encoded, bytes);
    }
    if (err != CHIP_NO_ERROR) {
        mLength = start;
    }
    return err;
}

CHIP_ERROR TLVWriter::PutLengthPrefixed(Tag tag, uint8_t baseType, const void* data,
                                        size_t length) {
    // The length's own width picks the element variant, e.g. a 300-byte string gets a 2-byte
    // length.
    const uint8_t code = width_code(length);
    const size_t lengthBytes = size_t{1} << code;
    uint8_t encodedLength[8];
    for (size_t i = 0; i < lengthBytes; ++i) {
        encodedLength[i] = static_cast<uint8_t>(static_cast<uint64_t>(length) >> (8 * i));
    }
    const size_t start = mLength;
    CHIP_ERROR err = WriteHeader(tag, static_cast<uint8_t>(baseType + code));
    if (err == CHIP_NO_ERROR) {
        err = WriteBytes(encodedLength, lengthBytes);
    }
    if (err == CHIP_NO_ERROR) {
        err = WriteBytes(data, length);
    }
    // The rollback also removes a header and length already written.
    if (err != CHIP_NO_ERROR) {
        mLength = start;
    }
    return err;
}

CHIP_ERROR TLVWriter::PutBytes(Tag tag, const uint8_t* data, size_t length) {
    VerifyOrReturnError(data != nullptr || length == 0, CHIP_ERROR_INVALID_ARGUMENT);
    return PutLengthPrefixed(tag, kTLVType_ByteString, data, length);
}

CHIP_ERROR TLVWriter::PutString(Tag tag, const char* text) {
    VerifyOrReturnError(text != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    // The length comes from strlen; no terminator is encoded.
    return PutString(tag, text, std::strlen(text));
}

CHIP_ERROR TLVWriter::PutString(Tag tag, const char* text, size_t length) {
    VerifyOrReturnError(text != nullptr || length == 0, CHIP_ERROR_INVALID_ARGUMENT);
    return PutLengthPrefixed(tag, kTLVType_UTF8String, text, length);
}

CHIP_ERROR TLVWriter::PutNull(Tag tag) {
    return WriteHeader(tag, kTLVType_Null);
}

CHIP_ERROR TLVWriter::StartContainer(Tag tag, TLVType type, TLVType& outer) {
    VerifyOrReturnError(TLVTypeIsContainer(type), CHIP_ERROR_WRONG_TLV_TYPE);
    ReturnErrorOnFailure(WriteHeader(tag, static_cast<uint8_t>(type)));
    // The caller holds the previous container type and passes it back to EndContainer; the writer
    // keeps no stack of its own.
    outer = mContainerType;
    mContainerType = type;
    // mDepth counts open containers for EndContainer and Finalize.
    ++mDepth;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::EndContainer(TLVType outer) {
    VerifyOrReturnError(mDepth > 0, CHIP_ERROR_INCORRECT_STATE);
    // If the end byte does not fit, the state is unchanged and the container stays open.
    ReturnErrorOnFailure(WriteBytes(&kEndOfContainer, 1));
    mContainerType = outer;
    --mDepth;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::Finalize() {
    // Only reports unclosed containers; the written bytes are not touched.
    return mDepth == 0 ? CHIP_NO_ERROR : CHIP_ERROR_TLV_CONTAINER_OPEN;
}

// ---- Reader ----

void TLVReader::Init(const uint8_t* data, size_t size) {
    mData = data;
    // With no data the size becomes 0, so every read ends with CHIP_ERROR_END_OF_TLV.
    mSize = data == nullptr ? 0 : size;
    mNext = 0;
    mType = kTLVType_NotSpecified;
    mTag = AnonymousTag();
    mContainerType = kTLVType_NotSpecified;
    mAtEnd = false;
}

// Decodes the element at position into the outputs without changing reader state; next receives
// the offset just after the element, or just after the header for a container.
CHIP_ERROR TLVReader::ParseHeader(size_t position, TLVType& type, Tag& tag, uint64_t& rawValue,
                                  size_t& valueLength, size_t& next, bool& endOfContainer) const {
    // Starting past the data is the normal end; data cut inside an element gives
    // CHIP_ERROR_TLV_UNDERRUN.
    VerifyOrReturnError(position < mSize, CHIP_ERROR_END_OF_TLV);
    const uint8_t control = mData[position];
    size_t cursor = position + 1;
    const uint8_t element = control & kElementTypeMask;
    const uint8_t tagControl = control & kTagControlMask;
    endOfContainer = element == kEndOfContainer;
    if (endOfContainer) {
        // An end marker must be anonymous; only next and endOfContainer are set for it.
        VerifyOrReturnError(tagControl == kTagControlAnonymous, CHIP_ERROR_INVALID_TLV_ELEMENT);
        next = cursor;
        return CHIP_NO_ERROR;
    }
    if (tagControl == kTagControlAnonymous) {
        tag = AnonymousTag();
    } else if (tagControl == kTagControlContext) {
        VerifyOrReturnError(cursor < mSize, CHIP_ERROR_TLV_UNDERRUN);
        tag = ContextTag(mData[cursor++]);
    } else {
        return CHIP_ERROR_INVALID_TLV_TAG;  // profile tags are not used by this stack
    }
    rawValue = 0;
    valueLength = 0;
    // 0x00-0x03 are signed and 0x04-0x07 unsigned, with the low 2 bits as width code: 0x05 is a
    // 2-byte unsigned integer.
    if (element <= 0x07) {  // signed and unsigned integers
        const size_t bytes = size_t{1} << (element & 0x03);
        // Subtracting from mSize, with cursor never past mSize, keeps the check from wrapping.
        VerifyOrReturnError(bytes <= mSize - cursor, CHIP_ERROR_TLV_UNDERRUN);
        rawValue = read_le(mData + cursor, bytes);
        valueLength = bytes;
        type = element < 0x04 ? kTLVType_SignedInteger : kTLVType_UnsignedInteger;
        next = cursor + bytes;
    } else if (element == kFalse || element == kTrue) {
        type = kTLVType_Boolean;
        rawValue = element == kTrue ? 1 : 0;
        next = cursor;
    } else if (element == 0x0A || element == 0x0B) {
        const size_t bytes = element == 0x0A ? 4 : 8;
        VerifyOrReturnError(bytes <= mSize - cursor, CHIP_ERROR_TLV_UNDERRUN);
        rawValue = read_le(mData + cursor, bytes);
        type = kTLVType_FloatingPointNumber;
        next = cursor + bytes;
    } else if (element >= 0x0C && element <= 0x13) {
        // 0x0C-0x0F are UTF-8 strings and 0x10-0x13 byte strings; the low 2 bits give the width of
        // the length field.
        const size_t lengthBytes = size_t{1} << (element & 0x03);
        VerifyOrReturnError(lengthBytes <= mSize - cursor, CHIP_ERROR_TLV_UNDERRUN);
        const uint64_t length = read_le(mData + cursor, lengthBytes);
        cursor += lengthBytes;
        // The declared length must fit the remaining bytes, so the string never reaches past the
        // data.
        VerifyOrReturnError(length <= mSize - cursor, CHIP_ERROR_TLV_UNDERRUN);
        valueLength = static_cast<size_t>(length);
        // For strings rawValue holds an offset into mData, not a value.
        rawValue = cursor;  // where the string's bytes start
        type = element < 0x10 ? kTLVType_UTF8String : kTLVType_ByteString;
        next = cursor + valueLength;
    } else if (element == kTLVType_Null) {
        type = kTLVType_Null;
        next = cursor;
    } else if (element == kTLVType_Structure || element == kTLVType_Array ||
               element == kTLVType_List) {
        type = static_cast<TLVType>(element);
        // Only the header is consumed; the contents are read by later Next calls or skipped.
        next = cursor;  // the container's contents follow
    } else {
        return CHIP_ERROR_INVALID_TLV_ELEMENT;
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::SkipContainerContents(size_t& position) const {
    // Starts just inside a container whose header was consumed and stops after its matching end
    // marker. Example: nested container, its end, outer end takes depth 1 to 2 to 1 to 0.
    int depth = 1;
    while (depth > 0) {
        TLVType type;
        Tag tag;
        uint64_t raw;
        size_t length;
        size_t next;
        bool end;
        const CHIP_ERROR err = ParseHeader(position, type, tag, raw, length, next, end);
        if (err != CHIP_NO_ERROR) {
            // Running out before the matching marker is an underrun, not a normal end.
            return err == CHIP_ERROR_END_OF_TLV ? CHIP_ERROR_TLV_UNDERRUN : err;
        }
        if (end) {
            --depth;
        } else if (TLVTypeIsContainer(type)) {
            ++depth;
        }
        position = next;
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Next() {
    VerifyOrReturnError(!mAtEnd, CHIP_ERROR_END_OF_TLV);
    // An unentered container is skipped whole.
    if (TLVTypeIsContainer(mType)) {
        ReturnErrorOnFailure(SkipContainerContents(mNext));
    }
    if (mNext >= mSize) {
        mType = kTLVType_NotSpecified;
        // Running out of data inside a container is an underrun; at the top it is the end.
        return mContainerType == kTLVType_NotSpecified ? CHIP_ERROR_END_OF_TLV
                                                       : CHIP_ERROR_TLV_UNDERRUN;
    }
    TLVType type = kTLVType_NotSpecified;
    Tag tag;
    uint64_t raw = 0;
    size_t length = 0;
    size_t next = 0;
    bool end = false;
    ReturnErrorOnFailure(ParseHeader(mNext, type, tag, raw, length, next, end));
    if (end) {
        // An end marker at the top level is malformed.
        VerifyOrReturnError(mContainerType != kTLVType_NotSpecified,
                            CHIP_ERROR_INVALID_TLV_ELEMENT);
        // mAtEnd makes further Next calls return CHIP_ERROR_END_OF_TLV until ExitContainer.
        mAtEnd = true;
        mNext = next;
        mType = kTLVType_NotSpecified;
        return CHIP_ERROR_END_OF_TLV;
    }
    mType = type;
    mTag = tag;
    // The width in bytes lets GetSignedValue sign-extend; other types store 0.
    mIntegerWidth = static_cast<uint8_t>(
        type == kTLVType_SignedInteger || type == kTLVType_UnsignedInteger ? length : 0);
    if (type == kTLVType_UTF8String || type == kTLVType_ByteString) {
        mValueStart = static_cast<size_t>(raw);
        mValueLength = length;
        mRawValue = 0;
    } else {
        mRawValue = raw;
        mValueLength = 0;
    }
    mNext = next;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Next(TLVType expectedType, Tag expectedTag) {
    ReturnErrorOnFailure(Next());
    // On a mismatch the reader has still advanced; the error does not rewind.
    VerifyOrReturnError(mType == expectedType, CHIP_ERROR_WRONG_TLV_TYPE);
    VerifyOrReturnError(mTag == expectedTag, CHIP_ERROR_INVALID_TLV_TAG);
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetUnsignedValue(uint64_t& value) const {
    if (mType == kTLVType_UnsignedInteger) {
        value = mRawValue;
        return CHIP_NO_ERROR;
    }
    if (mType == kTLVType_SignedInteger) {
        int64_t signedValue = 0;
        ReturnErrorOnFailure(GetSignedValue(signedValue));
        // A negative signed value cannot be read as unsigned.
        VerifyOrReturnError(signedValue >= 0, CHIP_ERROR_WRONG_TLV_TYPE);
        value = static_cast<uint64_t>(signedValue);
        return CHIP_NO_ERROR;
    }
    return CHIP_ERROR_WRONG_TLV_TYPE;
}

CHIP_ERROR TLVReader::GetSignedValue(int64_t& value) const {
    if (mType == kTLVType_SignedInteger) {
        const unsigned bits = 8u * mIntegerWidth;
        uint64_t raw = mRawValue;
        // Sign-extends from the stored width: a 1-byte 0xFE has bit 7 set, so the upper bits fill
        // and the value is -2. The bits < 64 test avoids a shift by 64, which is undefined.
        if (bits < 64 && (raw & (uint64_t{1} << (bits - 1))) != 0) {
            raw |= ~uint64_t{0} << bits;  // sign extension
        }
        value = static_cast<int64_t>(raw);
        return CHIP_NO_ERROR;
    }
    if (mType == kTLVType_UnsignedInteger) {
        // An unsigned value above INT64_MAX does not fit.
        VerifyOrReturnError(mRawValue <= static_cast<uint64_t>(INT64_MAX),
                            CHIP_ERROR_WRONG_TLV_TYPE);
        value = static_cast<int64_t>(mRawValue);
        return CHIP_NO_ERROR;
    }
    return CHIP_ERROR_WRONG_TLV_TYPE;
}

CHIP_ERROR TLVReader::Get(bool& value) const {
    VerifyOrReturnError(mType == kTLVType_Boolean, CHIP_ERROR_WRONG_TLV_TYPE);
    value = mRawValue != 0;
    return CHIP_NO_ERROR;
}

namespace {
template <typename T>
CHIP_ERROR narrow_unsigned(uint64_t wide, T& value) {
    // For small T, ~T{0} promotes to int, so casting back to T is what gives its maximum, e.g.
    // 0xFF for uint8_t; 256 then fails.
    VerifyOrReturnError(wide <= static_cast<uint64_t>(static_cast<T>(~T{0})),
                        CHIP_ERROR_INVALID_INTEGER_VALUE);
    value = static_cast<T>(wide);
    return CHIP_NO_ERROR;
}
template <typename T>
CHIP_ERROR narrow_signed(int64_t wide, T& value) {
    // Example: -129 fails for int8_t.
    VerifyOrReturnError(wide >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                            wide <= static_cast<int64_t>(std::numeric_limits<T>::max()),
                        CHIP_ERROR_INVALID_INTEGER_VALUE);
    value = static_cast<T>(wide);
    return CHIP_NO_ERROR;
}
}  // namespace

// Each overload widens through the 64-bit getters, so signed and unsigned elements are both
// accepted when the value fits, then narrows to T.
#define TLV_GET_UNSIGNED(T)                           \
    CHIP_ERROR TLVReader::Get(T& value) const {       \
        uint64_t wide = 0;                            \
        ReturnErrorOnFailure(GetUnsignedValue(wide)); \
        return narrow_unsigned(wide, value);          \
    }
#define TLV_GET_SIGNED(T)                           \
    CHIP_ERROR TLVReader::Get(T& value) const {     \
        int64_t wide = 0;                           \
        ReturnErrorOnFailure(GetSignedValue(wide)); \
        return narrow_signed(wide, value);          \
    }
TLV_GET_UNSIGNED(uint8_t)
TLV_GET_UNSIGNED(uint16_t)
TLV_GET_UNSIGNED(uint32_t)
TLV_GET_UNSIGNED(uint64_t)
TLV_GET_SIGNED(int8_t)
TLV_GET_SIGNED(int16_t)
TLV_GET_SIGNED(int32_t)
TLV_GET_SIGNED(int64_t)
#undef TLV_GET_UNSIGNED
#undef TLV_GET_SIGNED

CHIP_ERROR TLVReader::Get(ByteSpan& value) const {
    VerifyOrReturnError(mType == kTLVType_ByteString, CHIP_ERROR_WRONG_TLV_TYPE);
    // The span points into the reader's input, so it is valid only while that data lives.
    value = ByteSpan(mData + mValueStart, mValueLength);
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(CharSpan& value) const {
    VerifyOrReturnError(mType == kTLVType_UTF8String, CHIP_ERROR_WRONG_TLV_TYPE);
    value = CharSpan(reinterpret_cast<const char*>(mData + mValueStart), mValueLength);
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetBytes(uint8_t* buffer, size_t size) const {
    VerifyOrReturnError(mType == kTLVType_ByteString, CHIP_ERROR_WRONG_TLV_TYPE);
    VerifyOrReturnError(mValueLength <= size, CHIP_ERROR_BUFFER_TOO_SMALL);
    if (mValueLength > 0) {
        std::memcpy(buffer, mData + mValueStart, mValueLength);
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetString(char* buffer, size_t size) const {
    VerifyOrReturnError(mType == kTLVType_UTF8String, CHIP_ERROR_WRONG_TLV_TYPE);
    // Strictly less, leaving room for the terminator.
    VerifyOrReturnError(buffer != nullptr && mValueLength < size, CHIP_ERROR_BUFFER_TOO_SMALL);
    if (mValueLength > 0) {
        std::memcpy(buffer, mData + mValueStart, mValueLength);
    }
    buffer[mValueLength] = '\0';
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::EnterContainer(TLVType& outer) {
    // Only valid right after Next stopped on a container.
    VerifyOrReturnError(TLVTypeIsContainer(mType), CHIP_ERROR_INCORRECT_STATE);
    outer = mContainerType;
    mContainerType = mType;
    // Clearing mType keeps the next Next from skipping the contents just entered.
    mType = kTLVType_NotSpecified;
    mAtEnd = false;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::ExitContainer(TLVType outer) {
    VerifyOrReturnError(mContainerType != kTLVType_NotSpecified, CHIP_ERROR_INCORRECT_STATE);
    // If the end marker was already read, nothing is left to skip.
    if (!mAtEnd) {
        // Skip the rest of this container, the current element included.
        if (TLVTypeIsContainer(mType)) {
            // An unentered current container is skipped first, so the following skip counts only
            // this container's depth.
            ReturnErrorOnFailure(SkipContainerContents(mNext));
        }
        mType = kTLVType_NotSpecified;
        // A depth-1 skip consumes the remaining siblings and this container's end marker.
        ReturnErrorOnFailure(SkipContainerContents(mNext));
    }
    mContainerType = outer;
    mType = kTLVType_NotSpecified;
    mAtEnd = false;
    return CHIP_NO_ERROR;
}

// Succeeds only when the next item is the end marker, or the end of data at the top level; an
// element there gives CHIP_ERROR_INVALID_TLV_ELEMENT. The item is consumed either way.
CHIP_ERROR TLVReader::VerifyEndOfContainer() {
    const CHIP_ERROR err = Next();
    if (err == CHIP_ERROR_END_OF_TLV) {
        return CHIP_NO_ERROR;
    }
    return err == CHIP_NO_ERROR ? CHIP_ERROR_INVALID_TLV_ELEMENT : err;
}

}  // namespace chip::TLV
