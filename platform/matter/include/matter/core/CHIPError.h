// Error values of the Matter stack: a range in the top byte and a value in the low 24 bits.
#pragma once

#include <cstdint>

namespace chip {

// Wraps one 32-bit integer. All comparisons and the success test look at the whole integer, so two
// errors are equal only when both range and value match.
class ChipError {
  public:
    using StorageType = uint32_t;

    enum class Range : uint8_t {
        kSDK = 0x0,       // the stack's own errors
        kPlatform = 0x1,  // a platform status carried as is (low 24 bits)
    };

    constexpr ChipError() = default;
    // Takes the integer as it is, with no masking, so the top byte may hold a range that names no
    // enumerator.
    constexpr explicit ChipError(StorageType value) : mValue(value) {}
    // Puts the range in the top byte and keeps only the low 24 bits of value. For example,
    // Range::kPlatform with 0x12345678 stores 0x01345678, and the 0x12 is dropped.
    constexpr ChipError(Range range, StorageType value)
        : mValue((static_cast<StorageType>(range) << 24) | (value & 0xFFFFFF)) {}

    constexpr StorageType AsInteger() const { return mValue; }
    // GetRange shifts out the low 24 bits and GetValue masks them, so together they give back what
    // the two-argument constructor kept after masking.
    constexpr Range GetRange() const { return static_cast<Range>(mValue >> 24); }
    constexpr StorageType GetValue() const { return mValue & 0xFFFFFF; }
    // Only the all-zero integer counts as success. Because kSDK is zero, CHIP_SDK_ERROR(0) is a
    // success too.
    constexpr bool IsSuccess() const { return mValue == 0; }
    constexpr bool operator==(const ChipError& other) const { return mValue == other.mValue; }
    constexpr bool operator!=(const ChipError& other) const { return mValue != other.mValue; }

    // Short text for logs: "CHIP Error 0x000000AC" style, or a name for the well-known ones.
    const char* Format() const;

  private:
    // Zero by default, so a default-constructed ChipError equals CHIP_NO_ERROR.
    StorageType mValue = 0;
};

// Text of an error for "%s" logging (static storage, overwritten by the next call).
const char* ErrorStr(ChipError error);

}  // namespace chip

using CHIP_ERROR = ::chip::ChipError;

// Because kSDK is zero, the result's integer is just the masked value: CHIP_SDK_ERROR(0xAC) has
// AsInteger() 0xAC.
#define CHIP_SDK_ERROR(value) ::chip::ChipError(::chip::ChipError::Range::kSDK, (value))

#define CHIP_NO_ERROR ::chip::ChipError(0)
#define CHIP_ERROR_INCORRECT_STATE CHIP_SDK_ERROR(0x03)
#define CHIP_ERROR_NO_MEMORY CHIP_SDK_ERROR(0x0B)
#define CHIP_ERROR_INVALID_KEY_LENGTH CHIP_SDK_ERROR(0x0F)
#define CHIP_ERROR_INTEGRITY_CHECK_FAILED CHIP_SDK_ERROR(0x13)
#define CHIP_ERROR_BUFFER_TOO_SMALL CHIP_SDK_ERROR(0x19)
#define CHIP_ERROR_DUPLICATE_KEY_ID CHIP_SDK_ERROR(0x1A)
#define CHIP_ERROR_INVALID_STRING_LENGTH CHIP_SDK_ERROR(0x1E)
#define CHIP_ERROR_WRONG_TLV_TYPE CHIP_SDK_ERROR(0x25)
#define CHIP_ERROR_TLV_UNDERRUN CHIP_SDK_ERROR(0x26)
#define CHIP_ERROR_INVALID_TLV_ELEMENT CHIP_SDK_ERROR(0x27)
#define CHIP_ERROR_INVALID_TLV_TAG CHIP_SDK_ERROR(0x28)
#define CHIP_ERROR_NOT_IMPLEMENTED CHIP_SDK_ERROR(0x2D)
#define CHIP_ERROR_INVALID_ARGUMENT CHIP_SDK_ERROR(0x2F)
#define CHIP_ERROR_TIMEOUT CHIP_SDK_ERROR(0x32)
#define CHIP_ERROR_END_OF_TLV CHIP_SDK_ERROR(0x21)
#define CHIP_ERROR_TLV_CONTAINER_OPEN CHIP_SDK_ERROR(0x24)
#define CHIP_ERROR_INVALID_FABRIC_INDEX CHIP_SDK_ERROR(0x37)
#define CHIP_ERROR_CERT_NOT_FOUND CHIP_SDK_ERROR(0x53)
#define CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE CHIP_SDK_ERROR(0x6C)
#define CHIP_ERROR_UNSUPPORTED_ATTRIBUTE CHIP_SDK_ERROR(0x86)
#define CHIP_ERROR_INVALID_INTEGER_VALUE CHIP_SDK_ERROR(0x8F)
#define CHIP_ERROR_PERSISTED_STORAGE_FAILED CHIP_SDK_ERROR(0x9F)
#define CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND CHIP_SDK_ERROR(0xA0)
#define CHIP_ERROR_INVALID_PASE_PARAMETER CHIP_SDK_ERROR(0xA7)
#define CHIP_ERROR_INTERNAL CHIP_SDK_ERROR(0xAC)
#define CHIP_ERROR_WRITE_FAILED CHIP_SDK_ERROR(0xAF)
#define CHIP_ERROR_REAL_TIME_NOT_SYNCED CHIP_SDK_ERROR(0xBF)
#define CHIP_ERROR_NOT_FOUND CHIP_SDK_ERROR(0xD8)
// An alias, not a separate code: it compares equal to
// CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND, which storage delegates return for a missing key.
#define CHIP_ERROR_KEY_NOT_FOUND CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND
#define CHIP_ERROR_VERSION_MISMATCH CHIP_SDK_ERROR(0x10)
#define CHIP_ERROR_INVALID_MESSAGE_LENGTH CHIP_SDK_ERROR(0x1C)
#define CHIP_ERROR_INVALID_MESSAGE_TYPE CHIP_SDK_ERROR(0x1D)
#define CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED CHIP_SDK_ERROR(0x5F)
#define CHIP_ERROR_MESSAGE_COUNTER_EXHAUSTED CHIP_SDK_ERROR(0x4F)
#define CHIP_ERROR_NO_UNSOLICITED_MESSAGE_HANDLER CHIP_SDK_ERROR(0x8C)
#define CHIP_ERROR_UNSOLICITED_MSG_NO_ORIGINATOR CHIP_SDK_ERROR(0x8D)
#define CHIP_ERROR_INVALID_FORMAT CHIP_SDK_ERROR(0x5C)
#define CHIP_ERROR_INVALID_SIGNATURE CHIP_SDK_ERROR(0x74)
#define CHIP_ERROR_CERT_NOT_TRUSTED CHIP_SDK_ERROR(0x57)
// 0x201 fits in the 24-bit value field, so this stays in the SDK range with the integer 0x201.
#define CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND CHIP_SDK_ERROR(0x201)
