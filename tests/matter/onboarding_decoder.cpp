/*
 * Decodes Matter onboarding codes so that tests can check what the firmware generates. decode_qr
 * requires the "MT:" prefix, turns the rest into bytes with base38_decode, and reads fixed-width
 * fields out of those bytes with bits, taking the least significant bit first. decode_manual
 * removes hyphens and requires 11 digits whose check passes verhoeff_valid. It then splits the
 * digits into three numbers and rearranges their bits into the short discriminator and the
 * passcode. Each function returns nullopt for input it cannot decode instead of a partial result.
 */
#include "onboarding_decoder.h"

#include <string_view>
#include <vector>

namespace matter_test {
namespace {

// A character's position in this string is its digit value, from 0 to 37.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-.";

// Base-38: 5 characters give 3 bytes, 4 give 2, 2 give 1; little-endian within each chunk.
std::optional<std::vector<uint8_t>> base38_decode(std::string_view text) {
    std::vector<uint8_t> bytes;
    size_t position = 0;
    while (position < text.size()) {
        const size_t left = text.size() - position;
        const size_t chars = left >= 5 ? 5 : left;
        size_t out_bytes = 0;
        if (chars == 5) {
            out_bytes = 3;
        } else if (chars == 4) {
            out_bytes = 2;
        } else if (chars == 2) {
            out_bytes = 1;
        } else {
            // A remainder of 1 or 3 characters has no byte count, so the text is rejected.
            return std::nullopt;
        }
        uint32_t value = 0;
        // Characters are read from last to first, so the first character of a chunk is its least
        // significant digit. For example, "A0" gives 0 * 38 + 10 = 10, which is one byte of value
        // 10.
        for (size_t i = chars; i > 0; --i) {
            const size_t digit = kAlphabet.find(text[position + i - 1]);
            if (digit == std::string_view::npos) {
                return std::nullopt;
            }
            value = value * 38 + static_cast<uint32_t>(digit);
        }
        for (size_t i = 0; i < out_bytes; ++i) {
            bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
        // A value too large for its byte count is rejected. For example, "ZZ" is 35 * 38 + 35 =
        // 1365, which is more than one byte holds.
        if (out_bytes < 4 && (value >> (8 * out_bytes)) != 0) {
            return std::nullopt;
        }
        position += chars;
    }
    return bytes;
}

// Bits taken least significant first across the little-endian byte string.
uint32_t bits(const std::vector<uint8_t>& bytes, size_t offset, size_t count) {
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t bit = offset + i;
        // The caller must keep offset + count within the bytes. decode_qr's minimum of 11 bytes
        // covers its last field, which ends at bit 88.
        if ((bytes[bit / 8] >> (bit % 8)) & 1) {
            value |= 1u << i;
        }
    }
    return value;
}

const int kVerhoeffD[10][10] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5},
                                {2, 3, 4, 0, 1, 7, 8, 9, 5, 6}, {3, 4, 0, 1, 2, 8, 9, 5, 6, 7},
                                {4, 0, 1, 2, 3, 9, 5, 6, 7, 8}, {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
                                {6, 5, 9, 8, 7, 1, 0, 4, 3, 2}, {7, 6, 5, 9, 8, 2, 1, 0, 4, 3},
                                {8, 7, 6, 5, 9, 3, 2, 1, 0, 4}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
const int kVerhoeffP[8][10] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 7, 6, 2, 8, 3, 0, 9, 4},
                               {5, 8, 0, 3, 7, 9, 6, 1, 4, 2}, {8, 9, 1, 6, 0, 4, 3, 5, 2, 7},
                               {9, 4, 5, 3, 1, 2, 6, 8, 7, 0}, {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
                               {2, 7, 9, 3, 8, 0, 6, 4, 1, 5}, {7, 0, 4, 6, 9, 1, 3, 2, 5, 8}};

// Digits are taken from the right. Each is permuted by the kVerhoeffP row of its position modulo 8
// and combined into the running check through kVerhoeffD. The string is valid only when the check
// ends at 0.
bool verhoeff_valid(const std::string& digits) {
    int check = 0;
    for (size_t i = 0; i < digits.size(); ++i) {
        const int digit = digits[digits.size() - 1 - i] - '0';
        check = kVerhoeffD[check][kVerhoeffP[i % 8][digit]];
    }
    return check == 0;
}

}  // namespace

std::optional<Payload> decode_qr(const std::string& text) {
    if (text.rfind("MT:", 0) != 0) {
        return std::nullopt;
    }
    auto bytes = base38_decode(std::string_view(text).substr(3));
    // The fields below span 3+16+16+2+8+12+27+4 = 88 bits, exactly 11 bytes. A longer payload is
    // accepted, and its extra bytes are ignored.
    if (!bytes || bytes->size() < 11) {
        return std::nullopt;
    }
    Payload payload;
    payload.version = static_cast<uint8_t>(bits(*bytes, 0, 3));
    payload.vendor_id = static_cast<uint16_t>(bits(*bytes, 3, 16));
    payload.product_id = static_cast<uint16_t>(bits(*bytes, 19, 16));
    payload.flow = static_cast<uint8_t>(bits(*bytes, 35, 2));
    payload.rendezvous = static_cast<uint8_t>(bits(*bytes, 37, 8));
    payload.discriminator = static_cast<uint16_t>(bits(*bytes, 45, 12));
    payload.passcode = bits(*bytes, 57, 27);
    // The last 4 bits are padding and must be zero.
    if (bits(*bytes, 84, 4) != 0) {
        return std::nullopt;
    }
    return payload;
}

std::optional<ManualCode> decode_manual(const std::string& text) {
    std::string digits;
    // Hyphens may stand anywhere. Any other non-digit character is kept, and the digit check then
    // rejects the code.
    for (char c : text) {
        if (c != '-') {
            digits.push_back(c);
        }
    }
    if (digits.size() != 11 || digits.find_first_not_of("0123456789") != std::string::npos ||
        !verhoeff_valid(digits)) {
        return std::nullopt;
    }
    // The first digit, the next five and the next four form three chunks; the eleventh digit is
    // only the check digit.
    const uint32_t chunk1 = static_cast<uint32_t>(std::stoul(digits.substr(0, 1)));
    const uint32_t chunk2 = static_cast<uint32_t>(std::stoul(digits.substr(1, 5)));
    const uint32_t chunk3 = static_cast<uint32_t>(std::stoul(digits.substr(6, 4)));
    if ((chunk1 >> 2) & 1) {
        return std::nullopt;  // a vendor and product id would follow
    }
    ManualCode code;
    // For example, with chunk1 = 1, chunk2 = 20000 and chunk3 = 5, the short discriminator is (1 &
    // 3) << 2 | (20000 >> 14 & 3) = 5. The passcode is (20000 & 0x3FFF) | 5 << 14 = 3616 + 81920 =
    // 85536.
    code.short_discriminator = static_cast<uint8_t>(((chunk1 & 3) << 2) | ((chunk2 >> 14) & 3));
    code.passcode = (chunk2 & 0x3FFF) | (chunk3 << 14);
    return code;
}

}  // namespace matter_test
