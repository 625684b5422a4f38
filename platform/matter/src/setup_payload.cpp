// Onboarding codes: the packed payload in Base-38 behind "MT:", and the decimal manual pairing
// code with its Verhoeff check digit.
#include <cstdio>
#include <cstring>

#include "matter/platform/CommissionableDataProvider.h"
#include "matter/platform/DeviceInstanceInfoProvider.h"
#include "matter/setup_payload/SetupPayload.h"
#include "matter/support/CodeUtils.h"

namespace chip {
namespace {

// Digit values 0 to 37 map to these characters in order; Base38Encode picks each character with
// value % 38.
constexpr char kBase38Alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-.";
constexpr uint32_t kBase38Radix = 38;
constexpr char kQRCodePrefix[] = "MT:";
// Base38EncodedLength(11) is 3*5 + 4 = 19, so a QR text is "MT:" followed by 19 characters.
constexpr size_t kPayloadBytes = 11;  // 88 bits

// Field widths of the packed payload, in packing order.
constexpr unsigned kVersionBits = 3;
constexpr unsigned kVendorIdBits = 16;
constexpr unsigned kProductIdBits = 16;
constexpr unsigned kFlowBits = 2;
constexpr unsigned kRendezvousBits = 8;
constexpr unsigned kDiscriminatorBits = 12;
constexpr unsigned kPasscodeBits = 27;
constexpr unsigned kPaddingBits = 4;
// Ties the packing widths to the 11-byte buffer, so a width change that no longer fills exactly 88
// bits stops the build.
static_assert(kVersionBits + kVendorIdBits + kProductIdBits + kFlowBits + kRendezvousBits +
                  kDiscriminatorBits + kPasscodeBits + kPaddingBits ==
              8 * kPayloadBytes);

// Appends `bits` bits of `value`, least significant first, to a little-endian bit string.
class BitPacker {
  public:
    // Bit i of value goes to bit mOffset % 8 of byte mOffset / 8, and mBytes starts zeroed, so
    // only 1 bits are written. Bits of value above `bits` are dropped. Example: Put(5, 3) on a
    // fresh packer sets bits 0 and 2 of byte 0 and leaves mOffset at 3. mOffset only grows, so
    // fields must be put in packing order.
    void Put(uint64_t value, unsigned bits) {
        for (unsigned i = 0; i < bits; ++i, ++mOffset) {
            if (((value >> i) & 1u) != 0) {
                mBytes[mOffset / 8] =
                    static_cast<uint8_t>(mBytes[mOffset / 8] | (1u << (mOffset % 8)));
            }
        }
    }
    // Points into this packer's own array, so it is valid only while the packer lives.
    const uint8_t* Bytes() const { return mBytes; }

  private:
    uint8_t mBytes[kPayloadBytes] = {};
    unsigned mOffset = 0;
};

// Indexed [running state][permuted digit] by VerhoeffState.
constexpr uint8_t kVerhoeffMultiply[10][10] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5}, {2, 3, 4, 0, 1, 7, 8, 9, 5, 6},
    {3, 4, 0, 1, 2, 8, 9, 5, 6, 7}, {4, 0, 1, 2, 3, 9, 5, 6, 7, 8}, {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
    {6, 5, 9, 8, 7, 1, 0, 4, 3, 2}, {7, 6, 5, 9, 8, 2, 1, 0, 4, 3}, {8, 7, 6, 5, 9, 3, 2, 1, 0, 4},
    {9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
};
// Indexed [position mod 8][digit] by VerhoeffState.
constexpr uint8_t kVerhoeffPermute[8][10] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 7, 6, 2, 8, 3, 0, 9, 4}, {5, 8, 0, 3, 7, 9, 6, 1, 4, 2},
    {8, 9, 1, 6, 0, 4, 3, 5, 2, 7}, {9, 4, 5, 3, 1, 2, 6, 8, 7, 0}, {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
    {2, 7, 9, 3, 8, 0, 6, 4, 1, 5}, {7, 0, 4, 6, 9, 1, 3, 2, 5, 8},
};
// VerhoeffCheckChar turns the final state into the check digit through this table.
constexpr uint8_t kVerhoeffInverse[10] = {0, 4, 3, 2, 1, 5, 6, 7, 8, 9};

// The Verhoeff checksum state over `digits`, the rightmost digit at position `first_position`.
int VerhoeffState(std::string_view digits, size_t first_position) {
    // Position i counts from the right end and is offset by first_position, so the same digits
    // give a different state when a check digit will follow them.
    int check = 0;
    for (size_t i = 0; i < digits.size(); ++i) {
        const char digit = digits[digits.size() - 1 - i];
        if (digit < '0' || digit > '9') {
            // Any non-digit makes the whole result -1, which both callers treat as failure.
            return -1;
        }
        check = kVerhoeffMultiply[check][kVerhoeffPermute[(i + first_position) % 8][digit - '0']];
    }
    return check;
}

// Both validity checks reject these listed passcodes even though they are in range.
bool IsTrivialPasscode(uint32_t passcode) {
    static constexpr uint32_t kInvalid[] = {0,        11111111, 22222222, 33333333,
                                            44444444, 55555555, 66666666, 77777777,
                                            88888888, 99999999, 12345678, 87654321};
    for (uint32_t invalid : kInvalid) {
        if (passcode == invalid) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool SetupPayload::isValidQRCodePayload() const {
    // Version must be 0 and the flow must fit its 2-bit field. Rendezvous may use only its low 3
    // bits: a flag above 0x07 makes the payload invalid even though 8 bits are packed for it.
    return version == 0 && discriminator <= kMaxDiscriminatorValue &&
           setUpPINCode <= kSetupPINCodeMaximumValue && !IsTrivialPasscode(setUpPINCode) &&
           static_cast<uint8_t>(commissioningFlow) <= 2 && (rendezvousInformation & ~0x07u) == 0;
}

bool SetupPayload::isValidManualCode() const {
    // The manual code carries no version or rendezvous field, and the flow only selects a layout,
    // so only the discriminator and passcode are checked.
    return discriminator <= kMaxDiscriminatorValue && setUpPINCode <= kSetupPINCodeMaximumValue &&
           !IsTrivialPasscode(setUpPINCode);
}

size_t Base38EncodedLength(size_t bytes) {
    // Each full 3-byte group gives 5 characters; a trailing 2 or 1 bytes give 4 or 2. Example: 11
    // bytes are 3 groups plus 2, so 15 + 4 = 19.
    return (bytes / 3) * 5 + (bytes % 3 == 2 ? 4 : (bytes % 3 == 1 ? 2 : 0));
}

CHIP_ERROR Base38Encode(ByteSpan in, MutableCharSpan& out) {
    const size_t needed = Base38EncodedLength(in.size());
    // Strictly greater, so one more char is left for the terminator written after the loop.
    VerifyOrReturnError(out.size() > needed, CHIP_ERROR_BUFFER_TOO_SMALL);  // and a terminator
    size_t written = 0;
    for (size_t offset = 0; offset < in.size(); offset += 3) {
        const size_t chunk = in.size() - offset < 3 ? in.size() - offset : 3;
        uint32_t value = 0;
        for (size_t i = 0; i < chunk; ++i) {
            // Bytes are combined little-endian: the first byte of the group is the lowest 8 bits.
            value |= static_cast<uint32_t>(in[offset + i]) << (8 * i);
        }
        // 38^5, 38^4 and 38^2 are at least 2^24, 2^16 and 2^8, so these counts hold any 3-, 2- or
        // 1-byte value. Digits come out least significant first.
        const size_t characters = chunk == 3 ? 5 : (chunk == 2 ? 4 : 2);
        for (size_t i = 0; i < characters; ++i) {
            out[written++] = kBase38Alphabet[value % kBase38Radix];
            value /= kBase38Radix;
        }
    }
    out[written] = '\0';
    // The span's size excludes the terminator, which stays just past it in the buffer.
    out.reduce_size(written);
    return CHIP_NO_ERROR;
}

char VerhoeffCheckChar(std::string_view digits) {
    // Position 1 because the check digit appended later sits at position 0. A non-digit gives
    // '\0'.
    const int state = VerhoeffState(digits, 1);
    return state < 0 ? '\0' : static_cast<char>('0' + kVerhoeffInverse[state]);
}

bool VerhoeffValidate(std::string_view digitsWithCheck) {
    // Here the check digit is at position 0, and a correct code brings the state back to 0. Empty
    // input is rejected first.
    return !digitsWithCheck.empty() && VerhoeffState(digitsWithCheck, 0) == 0;
}

CHIP_ERROR GenerateQRCode(const SetupPayload& payload, MutableCharSpan& out) {
    // An invalid payload fails before anything is written to out.
    VerifyOrReturnError(payload.isValidQRCodePayload(), CHIP_ERROR_INVALID_ARGUMENT);
    BitPacker packer;
    packer.Put(payload.version, kVersionBits);
    packer.Put(payload.vendorID, kVendorIdBits);
    packer.Put(payload.productID, kProductIdBits);
    packer.Put(static_cast<uint8_t>(payload.commissioningFlow), kFlowBits);
    packer.Put(payload.rendezvousInformation, kRendezvousBits);
    packer.Put(payload.discriminator, kDiscriminatorBits);
    packer.Put(payload.setUpPINCode, kPasscodeBits);
    // The order here must match the widths listed above; the 4 zero bits complete the 88 bits.
    packer.Put(0, kPaddingBits);

    const size_t prefix = sizeof(kQRCodePrefix) - 1;
    // Base38Encode then needs the rest to exceed 19 chars, so out must hold at least 3 + 19 + 1 =
    // 23.
    VerifyOrReturnError(out.size() > prefix, CHIP_ERROR_BUFFER_TOO_SMALL);
    MutableCharSpan body = out.SubSpan(prefix);
    ReturnErrorOnFailure(Base38Encode(ByteSpan(packer.Bytes(), kPayloadBytes), body));
    // The prefix is copied only after encoding succeeds, so a buffer that is too small leaves out
    // untouched.
    std::memcpy(out.data(), kQRCodePrefix, prefix);
    // body was reduced to the 19 written characters; its terminator follows them.
    out.reduce_size(prefix + body.size());
    return CHIP_NO_ERROR;
}

CHIP_ERROR GenerateManualPairingCode(const SetupPayload& payload, MutableCharSpan& out) {
    VerifyOrReturnError(payload.isValidManualCode(), CHIP_ERROR_INVALID_ARGUMENT);
    const bool withVendorAndProduct = payload.commissioningFlow == CommissioningFlow::kCustom;
    // Example: 3840 (0xF00) gives 15. The low 8 bits are dropped, so 3840 + 0xFF yields the same
    // code.
    const uint32_t shortDiscriminator = payload.discriminator >> 8;  // the top 4 bits
    // First digit: bit 2 marks that vendor and product follow, and the low 2 bits are the top two
    // bits of the short discriminator. Example: 15 gives 3, or 7 with kCustom.
    const uint32_t first = (withVendorAndProduct ? 1u << 2 : 0u) | (shortDiscriminator >> 2);
    // The remaining 2 discriminator bits sit above the low 14 passcode bits, so the value is at
    // most 65535 and fits 5 digits. Example: 20202021 has low bits 549, so (3 << 14) | 549 =
    // 49701.
    const uint32_t second = ((shortDiscriminator & 0x3u) << 14) | (payload.setUpPINCode & 0x3FFFu);
    // Example: 20202021 >> 14 = 1233, so the digits are "3497011233" before the check digit.
    const uint32_t third = payload.setUpPINCode >> 14;

    char digits[kManualCodeBufferSize] = {};
    // Zero padding keeps every chunk at a fixed position, so the digits split back apart without
    // separators.
    int length = std::snprintf(digits, sizeof(digits), "%01u%05u%04u", static_cast<unsigned>(first),
                               static_cast<unsigned>(second), static_cast<unsigned>(third));
    if (withVendorAndProduct) {
        // Five digits each, e.g. 0xFFF1 and 0x8001 give "6552132769", for 21 characters with the
        // check digit.
        length += std::snprintf(digits + length, sizeof(digits) - static_cast<size_t>(length),
                                "%05u%05u", static_cast<unsigned>(payload.vendorID),
                                static_cast<unsigned>(payload.productID));
    }
    // total counts the check digit, and the terminator goes at out[total], so an 11-digit code
    // needs out.size() of at least 12.
    const size_t total = static_cast<size_t>(length) + 1;
    VerifyOrReturnError(out.size() > total, CHIP_ERROR_BUFFER_TOO_SMALL);
    std::memcpy(out.data(), digits, static_cast<size_t>(length));
    // The check digit covers only the digits before it.
    out[static_cast<size_t>(length)] = VerhoeffCheckChar(std::string_view(digits, length));
    out[total] = '\0';
    out.reduce_size(total);
    return CHIP_NO_ERROR;
}

CHIP_ERROR GetSetupPayload(SetupPayload& payload, RendezvousInformationFlags rendezvousFlags) {
    DeviceLayer::CommissionableDataProvider* commissionable =
        DeviceLayer::GetCommissionableDataProvider();
    DeviceLayer::DeviceInstanceInfoProvider* instance =
        DeviceLayer::GetDeviceInstanceInfoProvider();
    VerifyOrReturnError(commissionable != nullptr && instance != nullptr,
                        CHIP_ERROR_INCORRECT_STATE);
    // Resetting gives version, flow and any other field their defaults; only rendezvous and the
    // four provider values are set. On a provider error the payload stays partly filled.
    payload = SetupPayload{};
    payload.rendezvousInformation = rendezvousFlags;
    ReturnErrorOnFailure(commissionable->GetSetupDiscriminator(payload.discriminator));
    ReturnErrorOnFailure(commissionable->GetSetupPasscode(payload.setUpPINCode));
    ReturnErrorOnFailure(instance->GetVendorId(payload.vendorID));
    ReturnErrorOnFailure(instance->GetProductId(payload.productID));
    return CHIP_NO_ERROR;
}

// Errors from reading the providers or from packing are returned unchanged.
CHIP_ERROR GetQRCode(MutableCharSpan& aQRCode, RendezvousInformationFlags aRendezvousFlags) {
    SetupPayload payload;
    ReturnErrorOnFailure(GetSetupPayload(payload, aRendezvousFlags));
    return GenerateQRCode(payload, aQRCode);
}

CHIP_ERROR GetManualPairingCode(MutableCharSpan& aManualPairingCode,
                                RendezvousInformationFlags aRendezvousFlags) {
    SetupPayload payload;
    ReturnErrorOnFailure(GetSetupPayload(payload, aRendezvousFlags));
    return GenerateManualPairingCode(payload, aManualPairingCode);
}

}  // namespace chip
