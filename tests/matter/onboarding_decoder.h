// An onboarding-payload reader written from the public Matter rules, independent of the firmware:
// the QR code text ("MT:" + Base-38 of the packed bits) and the manual pairing code's digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace matter_test {

struct Payload {
    uint8_t version = 0;
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint8_t flow = 0;
    uint8_t rendezvous = 0;
    uint16_t discriminator = 0;  // 12 bits
    uint32_t passcode = 0;
};

std::optional<Payload> decode_qr(const std::string& text);

struct ManualCode {
    uint8_t short_discriminator = 0;  // the discriminator's top 4 bits
    uint32_t passcode = 0;
};
// 11 digits (hyphens ignored), with a valid Verhoeff check digit.
std::optional<ManualCode> decode_manual(const std::string& text);

}  // namespace matter_test
