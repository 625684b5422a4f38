// Readers that take a command's argument text apart from its front. Words are separated by single
// spaces; there is no quoting.
#pragma once

#include <cstddef>
#include <cstdint>

struct TekoString;

// Index of the first space, or the whole length when there is none.
size_t args_get_first_word_length(const TekoString* args);

// False when the first word is empty. Otherwise moves it into `word` and trims space, LF, CR and
// TAB from both ends of what is left.
bool args_read_string_and_trim(TekoString* args, TekoString* word);

// False when the first word is empty or is not a 32-bit integer (decimal, "0x" hexadecimal, "0b"
// binary or "0" octal). Otherwise stores it, removes the word and trims as above.
bool args_read_int_and_trim(TekoString* args, int* value);

// The first word must be exactly 2 x `count` hexadecimal digits; fills `bytes` and leaves the word
// in place. `count` 0 gives true.
bool args_read_hex_bytes(TekoString* args, uint8_t* bytes, size_t count);
