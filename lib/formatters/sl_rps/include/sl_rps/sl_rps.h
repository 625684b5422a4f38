// Text of the network processor's firmware version, as the device reports it.
#pragma once

#include <cstdint>

struct TekoString;

struct SlRpsNwpVersion {
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint8_t build;
    uint8_t security;
    uint8_t rom_id;
    uint8_t chip_id;
    uint8_t customer_id;
};
static_assert(sizeof(SlRpsNwpVersion) == 8);

// Chip and ROM ids run together in hexadecimal, then major, minor, security, patch, customer and
// build in decimal: {1, 2, 3, 4, 5, 0x0b, 0x1c, 7} gives "1cb.1.2.5.3.7.4".
void sl_rps_format_nwp_version(TekoString* string, const SlRpsNwpVersion* version);
