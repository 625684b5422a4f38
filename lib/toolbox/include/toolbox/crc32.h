// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, all bits inverted in and out).
#pragma once

#include <cstddef>
#include <cstdint>

// Pass 0 to start and the previous result to continue over more data.
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);
