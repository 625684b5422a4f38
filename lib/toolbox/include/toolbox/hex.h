// Hexadecimal text to bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// "0"-"9", "A"-"F", "a"-"f"; anything else returns false and leaves `nibble` untouched.
bool hex_char_to_hex_nibble(char c, uint8_t* nibble);
bool hex_char_to_uint8(char hi, char lo, uint8_t* value);
// Reads pairs of characters from the start of `string` (at most `bytes_count`; a trailing odd
// character is ignored) and stops at the first invalid pair. True when at least one pair was read
// and every pair read was valid. `bytes_written` may be null.
bool hex_string_to_bytes(const char* string, uint8_t* bytes, size_t bytes_count,
                         size_t* bytes_written);
