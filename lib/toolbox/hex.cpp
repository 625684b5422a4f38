/*
 * Converts hexadecimal text to bytes in three layers: a character to a nibble, two characters to a
 * byte, and a string by pairs into a buffer. Each layer builds on the one below it and reports an
 * invalid character by returning false.
 */
#include "toolbox/hex.h"

#include <cstring>

#include "teko/core/check.h"

bool hex_char_to_hex_nibble(char c, uint8_t* nibble) {
    teko_check(nibble != nullptr);
    if (c >= '0' && c <= '9') {
        *nibble = static_cast<uint8_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
        *nibble = static_cast<uint8_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
        *nibble = static_cast<uint8_t>(c - 'a' + 10);
    } else {
        return false;
    }
    return true;
}

bool hex_char_to_uint8(char hi, char lo, uint8_t* value) {
    teko_check(value != nullptr);
    uint8_t high = 0;
    uint8_t low = 0;
    // The check short-circuits, so an invalid `hi` skips `lo`, and `value` is left untouched on
    // failure.
    if (!hex_char_to_hex_nibble(hi, &high) || !hex_char_to_hex_nibble(lo, &low)) {
        return false;
    }
    *value = static_cast<uint8_t>(high * 16 + low);
    return true;
}

bool hex_string_to_bytes(const char* string, uint8_t* bytes, size_t bytes_count,
                         size_t* bytes_written) {
    teko_check(string != nullptr);
    teko_check(bytes != nullptr);
    if (bytes_written != nullptr) {
        *bytes_written = 0;
    }
    // A trailing odd character is dropped, so "abc" gives one pair.
    const size_t pairs = strlen(string) / 2;
    const size_t count = pairs < bytes_count ? pairs : bytes_count;
    for (size_t i = 0; i < count; i++) {
        // Bytes before a failing pair stay written, and bytes_written counts them.
        if (!hex_char_to_uint8(string[2 * i], string[2 * i + 1], &bytes[i])) {
            return false;
        }
        if (bytes_written != nullptr) {
            (*bytes_written)++;
        }
    }
    // An empty or one-character string, or a bytes_count of 0, gives false.
    return count > 0;
}
