/*
 * Checks the onboarding codes against expectations that do not reuse the encoder. QR texts are
 * read back by a separate Base-38 and bit decoder and compared field by field. Manual codes are
 * compared with fixed digit strings and split back into passcode and discriminator bits. The
 * Verhoeff helpers and the rejection paths for bad payloads and small buffers are exercised
 * directly, with qr and manual wrapping the generators in full-size buffers and payload building
 * inputs with the default version.
 */
#include <gtest/gtest.h>

#include <string>

#include "matter/setup_payload/SetupPayload.h"

namespace {

using chip::CommissioningFlow;
using chip::SetupPayload;

// An independent reader of the QR code text, written from the public onboarding rules.
struct Decoded {
    unsigned version, vendor, product, flow, rendezvous, discriminator, passcode, padding;
};

// Reverses Base38Encode: 5, 4 or 2 characters give 3, 2 or 1 bytes, and a remainder of 1 or 3
// characters or any character outside the alphabet fails. The bytes are then read back in packing
// order.
bool decode_qr(const std::string& text, Decoded& out) {
    static const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-.";
    if (text.rfind("MT:", 0) != 0) {
        return false;
    }
    const std::string body = text.substr(3);
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < body.size();) {
        const size_t left = body.size() - i;
        const size_t chars = left >= 5 ? 5 : left;
        const size_t produced = chars == 5 ? 3 : (chars == 4 ? 2 : (chars == 2 ? 1 : 0));
        if (produced == 0) {
            return false;
        }
        uint64_t value = 0;
        // Characters are least significant first, so they are folded from the last one back as
        // value * 38 + digit.
        for (size_t k = chars; k-- > 0;) {
            const size_t digit = alphabet.find(body[i + k]);
            if (digit == std::string::npos) {
                return false;
            }
            value = value * 38 + digit;
        }
        for (size_t k = 0; k < produced; ++k) {
            bytes.push_back(static_cast<uint8_t>(value >> (8 * k)));
        }
        i += chars;
    }
    // Only an 11-byte payload is accepted, so take never reads past the vector.
    if (bytes.size() != 11) {
        return false;
    }
    size_t bit = 0;
    // Reads width bits least significant first from a running bit offset, mirroring
    // BitPacker::Put.
    auto take = [&](unsigned width) {
        unsigned value = 0;
        for (unsigned k = 0; k < width; ++k, ++bit) {
            value |= ((bytes[bit / 8] >> (bit % 8)) & 1u) << k;
        }
        return value;
    };
    out.version = take(3);
    out.vendor = take(16);
    out.product = take(16);
    out.flow = take(2);
    out.rendezvous = take(8);
    out.discriminator = take(12);
    out.passcode = take(27);
    out.padding = take(4);
    return true;
}

std::string qr(const SetupPayload& payload) {
    char buffer[chip::kQRCodeBufferSize];
    chip::MutableCharSpan span(buffer);
    EXPECT_EQ(chip::GenerateQRCode(payload, span), CHIP_NO_ERROR);
    return std::string(span.data(), span.size());
}

std::string manual(const SetupPayload& payload) {
    char buffer[chip::kManualCodeBufferSize];
    chip::MutableCharSpan span(buffer);
    EXPECT_EQ(chip::GenerateManualPairingCode(payload, span), CHIP_NO_ERROR);
    // The generator must place the terminator right after the reported code.
    EXPECT_EQ(buffer[span.size()], '\0');
    return std::string(span.data(), span.size());
}

SetupPayload payload(uint16_t vendor, uint16_t product, uint16_t discriminator, uint32_t passcode,
                     uint8_t rendezvous, CommissioningFlow flow = CommissioningFlow::kStandard) {
    SetupPayload p;
    p.vendorID = vendor;
    p.productID = product;
    p.discriminator = discriminator;
    p.setUpPINCode = passcode;
    p.rendezvousInformation = rendezvous;
    p.commissioningFlow = flow;
    return p;
}

TEST(SetupPayloadTest, QrCodeRoundTripsThroughAnIndependentDecoder) {
    // Cases cover all-zero and all-ones IDs, the largest 12-bit discriminator, all three allowed
    // rendezvous bits and each named flow.
    const SetupPayload cases[] = {
        payload(0xFFF1, 0x8001, 3840, 20202021, 4),
        payload(0x0000, 0x0000, 0, 1, 4),
        payload(0xFFFF, 0xFFFF, 0xFFF, 99999998, 7, CommissioningFlow::kCustom),
        payload(0x1234, 0xABCD, 0x5A5, 34567890, 2, CommissioningFlow::kUserActionRequired),
    };
    for (const SetupPayload& p : cases) {
        const std::string text = qr(p);
        // 11 packed bytes always encode to 19 characters.
        ASSERT_EQ(text.size(), 3u + 19u) << text;
        Decoded d{};
        ASSERT_TRUE(decode_qr(text, d)) << text;
        EXPECT_EQ(d.version, 0u);
        EXPECT_EQ(d.vendor, p.vendorID);
        EXPECT_EQ(d.product, p.productID);
        EXPECT_EQ(d.flow, static_cast<unsigned>(p.commissioningFlow));
        EXPECT_EQ(d.rendezvous, p.rendezvousInformation);
        EXPECT_EQ(d.discriminator, p.discriminator);
        EXPECT_EQ(d.passcode, p.setUpPINCode);
        // The 4 padding bits must come back zero.
        EXPECT_EQ(d.padding, 0u);
    }
}

TEST(SetupPayloadTest, ManualCodeKnownVectors) {
    // The well-known test device: passcode 20202021, discriminator 3840.
    EXPECT_EQ(manual(payload(0xFFF1, 0x8001, 3840, 20202021, 4)), "34970112332");
    // Only the top 4 bits of the discriminator are carried.
    EXPECT_EQ(manual(payload(0xFFF1, 0x8001, 3840 + 0xFF, 20202021, 4)), "34970112332");
    const std::string custom =
        manual(payload(0xFFF1, 0x8001, 3840, 20202021, 4, CommissioningFlow::kCustom));
    // 1 + 5 + 4 + 5 + 5 digits plus the check digit.
    ASSERT_EQ(custom.size(), 21u);
    EXPECT_EQ(custom.substr(0, 1), "7");  // vendor and product follow
    EXPECT_EQ(custom.substr(10, 10), "6552132769");
    EXPECT_TRUE(chip::VerhoeffValidate(custom));
}

TEST(SetupPayloadTest, ManualCodeCarriesThePasscodeAndAValidCheckDigit) {
    // 16383 and 16384 sit on either side of the 14-bit split, so both passcode chunks are checked.
    for (uint32_t passcode : {1u, 16383u, 16384u, 12345679u, 99999998u}) {
        const std::string code = manual(payload(1, 2, 0xA00, passcode, 4));
        ASSERT_EQ(code.size(), 11u);
        EXPECT_TRUE(chip::VerhoeffValidate(code)) << code;
        // The mask strips the 2 discriminator bits carried above the low passcode bits.
        const uint32_t low = static_cast<uint32_t>(std::stoul(code.substr(1, 5))) & 0x3FFF;
        const uint32_t high = static_cast<uint32_t>(std::stoul(code.substr(6, 4)));
        EXPECT_EQ((high << 14) | low, passcode);
        // Rebuilds the short discriminator from the first digit's low bits and the top 2 bits of
        // the second chunk: 0xA00 >> 8 = 0xA.
        EXPECT_EQ(((code[0] - '0') << 2) | (std::stoul(code.substr(1, 5)) >> 14), 0xAu);
    }
}

TEST(SetupPayloadTest, VerhoeffDetectsSingleDigitErrorsAndTranspositions) {
    EXPECT_EQ(chip::VerhoeffCheckChar("236"), '3');  // the classic worked example
    EXPECT_TRUE(chip::VerhoeffValidate("2363"));
    EXPECT_FALSE(chip::VerhoeffValidate("2364"));
    // Swapping the first two digits must change the result.
    EXPECT_FALSE(chip::VerhoeffValidate("3263"));
    EXPECT_FALSE(chip::VerhoeffValidate("23a3"));
    // A non-digit gives '\0' instead of a check digit.
    EXPECT_EQ(chip::VerhoeffCheckChar("12x"), '\0');
}

TEST(SetupPayloadTest, RejectsInvalidPayloadsAndSmallBuffers) {
    char buffer[chip::kQRCodeBufferSize];
    // All but the last are on the trivial list; 100000000 is expected to fail the range check.
    for (uint32_t passcode : {0u, 11111111u, 12345678u, 87654321u, 99999999u, 100000000u}) {
        chip::MutableCharSpan span(buffer);
        EXPECT_EQ(chip::GenerateQRCode(payload(1, 2, 3, passcode, 4), span),
                  CHIP_ERROR_INVALID_ARGUMENT)
            << passcode;
        chip::MutableCharSpan manualSpan(buffer);
        EXPECT_EQ(chip::GenerateManualPairingCode(payload(1, 2, 3, passcode, 4), manualSpan),
                  CHIP_ERROR_INVALID_ARGUMENT);
    }
    chip::MutableCharSpan wide(buffer);
    // 0x1000 needs 13 bits, one more than the discriminator field.
    EXPECT_EQ(chip::GenerateQRCode(payload(1, 2, 0x1000, 20202021, 4), wide),
              CHIP_ERROR_INVALID_ARGUMENT);
    // 3 + 19 characters fit exactly, leaving nothing for the terminator.
    chip::MutableCharSpan small(buffer, 22);  // no room for the terminator
    EXPECT_EQ(chip::GenerateQRCode(payload(1, 2, 3, 20202021, 4), small),
              CHIP_ERROR_BUFFER_TOO_SMALL);
    // An 11-digit code needs 12 chars with its terminator.
    chip::MutableCharSpan smallManual(buffer, 11);
    EXPECT_EQ(chip::GenerateManualPairingCode(payload(1, 2, 3, 20202021, 4), smallManual),
              CHIP_ERROR_BUFFER_TOO_SMALL);
}

}  // namespace
