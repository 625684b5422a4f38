// The onboarding payload and its two text forms: the QR code text ("MT:" and Base-38 of the packed
// payload) and the 11-digit manual pairing code with its Verhoeff check digit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "matter/core/CHIPError.h"
#include "matter/support/Span.h"

namespace chip {

enum class RendezvousInformationFlag : uint8_t {
    kNone = 0,
    kSoftAP = 1 << 0,
    kBLE = 1 << 1,
    kOnNetwork = 1 << 2,
};
using RendezvousInformationFlags = uint8_t;

inline constexpr RendezvousInformationFlags operator|(RendezvousInformationFlag a,
                                                      RendezvousInformationFlag b) {
    return static_cast<uint8_t>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}

enum class CommissioningFlow : uint8_t {
    kStandard = 0,
    kUserActionRequired = 1,
    kCustom = 2,
};

inline constexpr uint32_t kSetupPINCodeMaximumValue = 99999998;
inline constexpr uint16_t kMaxDiscriminatorValue = 0xFFF;
inline constexpr size_t kQRCodeBufferSize = 256;     // enough for the text and its terminator
inline constexpr size_t kManualCodeBufferSize = 22;  // 21 digits and the terminator

struct SetupPayload {
    uint8_t version = 0;
    uint16_t vendorID = 0;
    uint16_t productID = 0;
    CommissioningFlow commissioningFlow = CommissioningFlow::kStandard;
    RendezvousInformationFlags rendezvousInformation = 0;
    uint16_t discriminator = 0;  // 12 bits
    uint32_t setUpPINCode = 0;   // 27 bits

    // A passcode of 1..99999998 other than the trivial ones, a 12-bit discriminator.
    bool isValidQRCodePayload() const;
    bool isValidManualCode() const;
};

// "MT:" + Base-38 of the 88-bit packed payload, NUL-terminated into `out` (shrunk to the text).
CHIP_ERROR GenerateQRCode(const SetupPayload& payload, MutableCharSpan& out);
// The 11-digit manual code (21 digits with vendor and product id for the custom flow).
CHIP_ERROR GenerateManualPairingCode(const SetupPayload& payload, MutableCharSpan& out);

// Base-38 of `in`: every 3 bytes give 5 characters, 2 give 4 and 1 gives 2.
CHIP_ERROR Base38Encode(ByteSpan in, MutableCharSpan& out);
size_t Base38EncodedLength(size_t bytes);

// The Verhoeff check digit of a string of decimal digits.
char VerhoeffCheckChar(std::string_view digits);
bool VerhoeffValidate(std::string_view digitsWithCheck);

// Onboarding codes of this device from its providers (commissionable data, instance info).
CHIP_ERROR GetSetupPayload(SetupPayload& payload, RendezvousInformationFlags rendezvousFlags);
CHIP_ERROR GetQRCode(MutableCharSpan& aQRCode, RendezvousInformationFlags aRendezvousFlags);
CHIP_ERROR GetManualPairingCode(MutableCharSpan& aManualPairingCode,
                                RendezvousInformationFlags aRendezvousFlags);

}  // namespace chip
