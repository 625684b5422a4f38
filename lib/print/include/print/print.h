// The firmware's formatter: printf conversion syntax over a character sink.
//
// Conversions: d i u o x X b c s p % f F e E g G, flags "-+ #0", width and precision as digits or
// "*", length modifiers hh h l ll j z t. An unknown conversion character is written as itself.
// Differences from the C library:
//   - "p" prints the address as (at least) eight upper-case hexadecimal digits, no prefix;
//   - "b" prints binary ("0b" prefix with "#");
//   - at most 9 fraction digits are computed, a larger precision is filled with "0";
//   - "f" of a value beyond +-1e9 switches to the exponential form;
//   - an exact half rounds the kept fraction up when it is odd or zero, and with precision 0
//     rounds the integer part to the even neighbour;
//   - NaN prints "nan", infinity "inf" ("+inf" with "+", "-inf" when negative), in every case;
//   - precision zero-padding of integers stops at 32 digits.
#pragma once

#include <cstdarg>
#include <cstddef>

#define TEKO_PRINT_PRINTF_LIKE(format_index, first_arg) \
    __attribute__((format(printf, format_index, first_arg)))

// Receives the formatted text one character at a time.
using TekoPrintCharCallback = void (*)(char c, void* context);

// Formats into `callback`; returns the number of characters produced.
int teko_vformat(TekoPrintCharCallback callback, void* context, const char* format, va_list args)
    TEKO_PRINT_PRINTF_LIKE(3, 0);
int teko_format(TekoPrintCharCallback callback, void* context, const char* format, ...)
    TEKO_PRINT_PRINTF_LIKE(3, 4);

// Formats into `buffer`, writing at most `size` bytes including the terminating zero (nothing when
// `size` is 0); returns the length of the full text.
int teko_vformat_buffer(char* buffer, size_t size, const char* format, va_list args)
    TEKO_PRINT_PRINTF_LIKE(3, 0);
int teko_format_buffer(char* buffer, size_t size, const char* format, ...)
    TEKO_PRINT_PRINTF_LIKE(3, 4);
