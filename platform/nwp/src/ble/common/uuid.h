// A UUID as the air carries it: 16 bytes, least significant first. 16-bit UUIDs are aliases in the
// Bluetooth base UUID and travel in their 2-byte form wherever a PDU allows it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nwp::ble {

class Uuid {
  public:
    Uuid() = default;
    static Uuid from16(uint16_t value);
    // Air order: 2 or 16 bytes; nullopt for any other length.
    static std::optional<Uuid> from_air(std::span<const uint8_t> bytes);
    // Text order (most significant byte first), 16 bytes.
    static Uuid from_text_order(std::span<const uint8_t, 16> bytes);

    bool is16() const;
    uint16_t short16() const;  // 0 unless is16()
    // The shortest air form: 2 bytes for an alias of the base UUID, else 16.
    std::vector<uint8_t> air() const;
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;

  private:
    std::array<uint8_t, 16> bytes_{};
};

// Attribute types the server gives meaning to.
inline constexpr uint16_t kPrimaryServiceType = 0x2800;
inline constexpr uint16_t kSecondaryServiceType = 0x2801;
inline constexpr uint16_t kIncludeType = 0x2802;
inline constexpr uint16_t kCharacteristicType = 0x2803;
inline constexpr uint16_t kCccdType = 0x2902;

}  // namespace nwp::ble
