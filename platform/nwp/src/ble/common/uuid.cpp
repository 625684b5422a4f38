/*
 * Builds and compares UUIDs in air byte order. A 16-bit alias is stored as the full base UUID with
 * its value in bytes 12 and 13, so equality holds across the 2- and 16-byte air forms. air()
 * shrinks any UUID matching the base back to 2 bytes.
 */
#include "uuid.h"

#include <algorithm>

namespace nwp::ble {
namespace {

// 00000000-0000-1000-8000-00805F9B34FB, least significant byte first.
constexpr std::array<uint8_t, 16> kBase = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80,
                                           0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

}  // namespace

// For example, 0x2A19 sets byte 12 to 0x19 and byte 13 to 0x2A.
Uuid Uuid::from16(uint16_t value) {
    Uuid uuid;
    uuid.bytes_ = kBase;
    uuid.bytes_[12] = static_cast<uint8_t>(value);
    uuid.bytes_[13] = static_cast<uint8_t>(value >> 8);
    return uuid;
}

std::optional<Uuid> Uuid::from_air(std::span<const uint8_t> bytes) {
    if (bytes.size() == 2) {
        return from16(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)));
    }
    if (bytes.size() != 16) {
        return std::nullopt;
    }
    Uuid uuid;
    std::copy(bytes.begin(), bytes.end(), uuid.bytes_.begin());
    return uuid;
}

Uuid Uuid::from_text_order(std::span<const uint8_t, 16> bytes) {
    Uuid uuid;
    std::reverse_copy(bytes.begin(), bytes.end(), uuid.bytes_.begin());
    return uuid;
}

// Bytes 0 to 11 must equal the base and bytes 14 and 15 must be zero; bytes 12 and 13 may hold
// anything.
bool Uuid::is16() const {
    return std::equal(kBase.begin(), kBase.begin() + 12, bytes_.begin()) && bytes_[14] == 0 &&
           bytes_[15] == 0;
}

uint16_t Uuid::short16() const {
    return is16() ? static_cast<uint16_t>(bytes_[12] | (bytes_[13] << 8)) : 0;
}

std::vector<uint8_t> Uuid::air() const {
    if (is16()) {
        return {bytes_[12], bytes_[13]};
    }
    return {bytes_.begin(), bytes_.end()};
}

}  // namespace nwp::ble
