// TekoString: the runtime's growable text. Always zero-terminated; short texts live inside the
// object, longer ones in a buffer of their own. Bytes, no character set. Positions outside the
// string where an operation forbids them are failed checks. Belongs to one thread at a time.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "teko/core/common.h"

struct TekoString;

// What a search that finds nothing returns.
inline constexpr size_t kTekoStringNotFound = static_cast<size_t>(-1);

// ---- creation and lifetime ----
TekoString* teko_string_alloc();
TekoString* teko_string_alloc_set(const TekoString* source);
TekoString* teko_string_alloc_set_str(const char* text);
TekoString* teko_string_alloc_vprintf(const char* format, va_list args) TEKO_PRINTF_LIKE(1, 0);
void teko_string_free(TekoString* string);
// Empty, with its buffer released.
void teko_string_reset(TekoString* string);
// `destination` takes over the contents of `source`; the `source` object is freed.
void teko_string_move(TekoString* destination, TekoString* source);

// ---- access and comparison ----
// Valid until the next change of the string.
const char* teko_string_get_cstr(const TekoString* string);
size_t teko_string_size(const TekoString* string);
bool teko_string_empty(const TekoString* string);
char teko_string_get_char(const TekoString* string, size_t index);  // index < size
// Byte-wise, with the sign of strcmp.
int teko_string_cmp(const TekoString* a, const TekoString* b);
int teko_string_cmp_str(const TekoString* a, const char* text);
bool teko_string_equal(const TekoString* a, const TekoString* b);
bool teko_string_equal_str(const TekoString* a, const char* text);
bool teko_string_start_with(const TekoString* string, const TekoString* prefix);
// First occurrence at or after `start` (start <= size), else kTekoStringNotFound.
size_t teko_string_search_str(const TekoString* string, const char* needle, size_t start);
size_t teko_string_search_char(const TekoString* string, char c, size_t start);
size_t teko_string_hash(const TekoString* string);

// ---- changing ----
void teko_string_set(TekoString* string, const TekoString* source);
void teko_string_set_str(TekoString* string, const char* text);
// The `length` bytes of `reference` from `offset` (clamped to its end); offset <= its size.
void teko_string_set_n(TekoString* string, const TekoString* reference, size_t offset,
                       size_t length);
void teko_string_cat(TekoString* string, const TekoString* other);
void teko_string_cat_str(TekoString* string, const char* text);
void teko_string_push_back(TekoString* string, char c);
// Replace (printf) or extend (cat_printf) the contents with formatted text; return the number of
// characters formatted. Arguments may point into the string itself.
int teko_string_printf(TekoString* string, const char* format, ...) TEKO_PRINTF_LIKE(2, 3);
int teko_string_vprintf(TekoString* string, const char* format, va_list args)
    TEKO_PRINTF_LIKE(2, 0);
int teko_string_cat_printf(TekoString* string, const char* format, ...) TEKO_PRINTF_LIKE(2, 3);
int teko_string_cat_vprintf(TekoString* string, const char* format, va_list args)
    TEKO_PRINTF_LIKE(2, 0);
// Keeps the first `index` bytes (no change when index >= size).
void teko_string_left(TekoString* string, size_t index);
// Drops the first `index` bytes (empty when index >= size).
void teko_string_right(TekoString* string, size_t index);
// Keeps `size` bytes from `index`.
void teko_string_mid(TekoString* string, size_t index, size_t size);
// Removes every leading and trailing byte that occurs in `chars`.
void teko_string_trim(TekoString* string, const char* chars);
// Replaces the `length` bytes at `position` by `text`; position + length <= size.
void teko_string_replace_at(TekoString* string, size_t position, size_t length, const char* text);
