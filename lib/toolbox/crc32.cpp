#include "toolbox/crc32.h"

#include <array>

namespace {

using CrcTables = std::array<std::array<uint32_t, 256>, 4>;

// Four bytes a step ("slicing by four"): the key store's slots, about 1 KiB each, are checked
// on every supervision pass, so the 4 KiB of tables (built by the compiler, kept in flash) pay
// for themselves over a byte-at-a-time loop. Table k maps a byte to its CRC after k more zero
// bytes have passed.
constexpr CrcTables make_tables() {
    CrcTables tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        tables[0][i] = crc;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        for (size_t k = 1; k < tables.size(); ++k) {
            const uint32_t previous = tables[k - 1][i];
            tables[k][i] = tables[0][previous & 0xFFu] ^ (previous >> 8);
        }
    }
    return tables;
}

constexpr CrcTables kTables = make_tables();

uint32_t step_byte(uint32_t crc, uint8_t byte) {
    return kTables[0][(crc ^ byte) & 0xFFu] ^ (crc >> 8);
}

// Assembled byte by byte so the result does not depend on the host's byte order.
uint32_t load_le32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint32_t step_word(uint32_t crc, const uint8_t* bytes) {
    crc ^= load_le32(bytes);
    return kTables[3][crc & 0xFFu] ^ kTables[2][(crc >> 8) & 0xFFu] ^
           kTables[1][(crc >> 16) & 0xFFu] ^ kTables[0][crc >> 24];
}

}  // namespace

uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    crc = ~crc;
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        crc = step_word(crc, bytes + i);
    }
    for (; i < size; ++i) {
        crc = step_byte(crc, bytes[i]);
    }
    return ~crc;
}
