// Strict integer parsing with error codes. Leading white space and one sign are accepted; the
// prefixes "0x", "0b" and "0" are always consumed and give the base when `base` is 0.
#pragma once

#include <cstdint>

enum StrintParseError : uint8_t {
    StrintParseNoError = 0,
    StrintParseSignError = 1,
    StrintParseAbsentError = 2,
    StrintParseOverflowError = 3,
};

// On success `out` receives the value and `end` points just past the last digit (either may be
// null); on error neither is written.
StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base);
StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base);
StrintParseError strint_to_uint16(const char* str, char** end, uint16_t* out, uint8_t base);
