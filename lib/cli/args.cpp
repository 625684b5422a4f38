/*
 * Reads words off the front of a command's argument string, where a word runs up to the first
 * space. The string and int readers consume the word and trim what follows, so calls can be
 * chained. The hex reader only inspects the word and leaves the string unchanged.
 */
#include "cli/args.h"

#include "teko/core/check.h"
#include "teko/core/string.h"
#include "toolbox/hex.h"
#include "toolbox/strint.h"

namespace {

constexpr const char* kTrimmedCharacters = " \n\r\t";

void drop_first_word_and_trim(TekoString* args, size_t word_length) {
    // Trims both ends, so "one  two \r\n" leaves "two".
    teko_string_right(args, word_length);
    teko_string_trim(args, kTrimmedCharacters);
}

}  // namespace

size_t args_get_first_word_length(const TekoString* args) {
    teko_check(args != nullptr);
    const size_t space = teko_string_search_char(args, ' ', 0);
    // A leading space gives length 0, which every reader treats as no argument.
    return space == kTekoStringNotFound ? teko_string_size(args) : space;
}

bool args_read_string_and_trim(TekoString* args, TekoString* word) {
    teko_check(word != nullptr);
    const size_t length = args_get_first_word_length(args);
    if (length == 0) {
        return false;
    }
    teko_string_set_n(word, args, 0, length);
    drop_first_word_and_trim(args, length);
    return true;
}

bool args_read_int_and_trim(TekoString* args, int* value) {
    teko_check(value != nullptr);
    const size_t length = args_get_first_word_length(args);
    if (length == 0) {
        return false;
    }
    int32_t parsed = 0;
    // Base 0 lets the prefix choose: 0x1F is 31, 0b101 is 5, 017 is 15. On failure neither
    // `*value` nor `args` changes.
    if (strint_to_int32(teko_string_get_cstr(args), nullptr, &parsed, 0) != StrintParseNoError) {
        return false;
    }
    *value = parsed;
    drop_first_word_and_trim(args, length);
    return true;
}

bool args_read_hex_bytes(TekoString* args, uint8_t* bytes, size_t count) {
    const size_t length = args_get_first_word_length(args);
    // Four bytes need exactly eight digits.
    if (length != count * 2) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    teko_check(bytes != nullptr);
    size_t written = 0;
    return hex_string_to_bytes(teko_string_get_cstr(args), bytes, count, &written) &&
           written == count;
}
