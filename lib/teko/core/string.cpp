/*
 * Implements a byte string, always zero-terminated, that keeps up to 15 text bytes inside the
 * object and moves larger text to a malloc'd buffer. A heap_capacity of 0 marks the inline form
 * and selects the union member in use. Copying, appending, replacing and cutting go through
 * splice, which copies the source first when it points into the string's own buffer. Formatting
 * builds the result in fresh storage before the old text is released. Positions beyond the text
 * halt the system through teko_check.
 */
#include "teko/core/string.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "print/print.h"
#include "teko/core/check.h"

namespace {

constexpr size_t kLocalBytes = 16;
// Text bytes that fit inside the object, besides the terminating zero.
constexpr size_t kLocalCapacity = kLocalBytes - 1;

}  // namespace

// An all-zero object is a valid empty string (allocations are zero-filled).
struct TekoString {
    // Text bytes, not counting the terminating zero.
    size_t size;
    size_t heap_capacity;  // text bytes of the heap buffer without its terminating zero; 0: inline
    union {
        char* heap;
        char local[kLocalBytes];
    } text;
};

namespace {

bool is_local(const TekoString* string) {
    return string->heap_capacity == 0;
}

char* data(TekoString* string) {
    return is_local(string) ? string->text.local : string->text.heap;
}

const char* data(const TekoString* string) {
    return is_local(string) ? string->text.local : string->text.heap;
}

size_t capacity(const TekoString* string) {
    return is_local(string) ? kLocalCapacity : string->heap_capacity;
}

// Leaves the all-zero object, which is the empty inline string.
void release_buffer(TekoString* string) {
    if (!is_local(string)) {
        free(string->text.heap);
    }
    *string = TekoString{};
}

// Room for `wanted` text bytes; grows by half again at least, so appending is amortised.
void reserve(TekoString* string, size_t wanted) {
    // For example, an inline string (capacity 15) that needs 16 bytes grows to 15 + 7 = 22 and
    // mallocs 23 bytes. A later need for 23 grows it to 33.
    const size_t current = capacity(string);
    if (wanted <= current) {
        return;
    }
    // Bounding wanted keeps both the half-again growth and the + 1 for the terminator from
    // overflowing size_t.
    teko_check(wanted < SIZE_MAX / 2);
    const size_t grown = current + current / 2;
    const size_t new_capacity = wanted > grown ? wanted : grown;
    if (is_local(string)) {
        auto* buffer = static_cast<char*>(malloc(new_capacity + 1));
        // Copying size + 1 bytes carries the terminating zero over to the new buffer.
        memcpy(buffer, string->text.local, string->size + 1);
        string->text.heap = buffer;
    } else {
        string->text.heap = static_cast<char*>(realloc(string->text.heap, new_capacity + 1));
    }
    string->heap_capacity = new_capacity;
}

bool points_into(const TekoString* string, const char* text) {
    const auto begin = reinterpret_cast<uintptr_t>(data(string));
    const auto address = reinterpret_cast<uintptr_t>(text);
    // The upper bound includes the terminator slot, so a pointer to the end of the text also
    // counts as inside.
    return address >= begin && address <= begin + capacity(string);
}

// Replaces [position, position + length) by `count` bytes of `text`, which may lie inside the
// string itself.
void splice(TekoString* string, size_t position, size_t length, const char* text, size_t count) {
    // Text taken from the string itself must be copied aside, because reserve can move the buffer
    // and the memmove below can shift those bytes before they are read.
    char* copy = nullptr;
    if (count != 0 && points_into(string, text)) {
        copy = static_cast<char*>(malloc(count));
        memcpy(copy, text, count);
        text = copy;
    }
    const size_t new_size = string->size - length + count;
    reserve(string, new_size);
    char* bytes = data(string);
    // Shifts the tail together with its terminating zero. For example, "abcd" with position 1,
    // length 2 and count 3 moves "d\0" from offset 3 to offset 4, then writes "XYZ" at offset 1,
    // giving "aXYZd".
    memmove(bytes + position + count, bytes + position + length,
            string->size - position - length + 1);
    memcpy(bytes + position, text, count);
    string->size = new_size;
    free(copy);
}

void set_bytes(TekoString* string, const char* text, size_t count) {
    splice(string, 0, string->size, text, count);
}

void append_bytes(TekoString* string, const char* text, size_t count) {
    splice(string, string->size, 0, text, count);
}

// memcmp compares bytes as unsigned. When the shared prefix is equal, the shorter string sorts
// first.
int compare_bytes(const char* a, size_t a_size, const char* b, size_t b_size) {
    const int result = memcmp(a, b, a_size < b_size ? a_size : b_size);
    if (result != 0) {
        return result;
    }
    return a_size < b_size ? -1 : (a_size > b_size ? 1 : 0);
}

// Formats into fresh storage and installs it, keeping the first `kept` bytes: the arguments may
// point into the string's current text, which must stay intact while it is read.
int format_contents(TekoString* string, size_t kept, const char* format, va_list args) {
    va_list measure;
    // The measuring pass needs its own copy of the argument list, because consuming args would
    // leave nothing for the second pass.
    va_copy(measure, args);
    const int length = teko_vformat_buffer(nullptr, 0, format, measure);
    va_end(measure);
    const size_t total = kept + static_cast<size_t>(length);
    teko_check(total < SIZE_MAX / 2);
    char local[kLocalBytes];
    // A result of up to 15 bytes is built in a stack buffer and later copied inline. For example,
    // "<%s|%s>" with "cde" gives length 9 and stays inline.
    char* target = total <= kLocalCapacity ? local : static_cast<char*>(malloc(total + 1));
    memcpy(target, data(string), kept);
    // The buffer size includes room for the terminator after the formatted bytes.
    teko_vformat_buffer(target + kept, static_cast<size_t>(length) + 1, format, args);
    release_buffer(string);
    if (target == local) {
        memcpy(string->text.local, local, total + 1);
    } else {
        string->text.heap = target;
        string->heap_capacity = total;
    }
    string->size = total;
    return length;
}

// Searching only chars_length bytes keeps the terminator of chars from matching a zero byte in the
// text.
bool is_trimmed_byte(char c, const char* chars, size_t chars_length) {
    return memchr(chars, c, chars_length) != nullptr;
}

}  // namespace

// ---- creation and lifetime ----

TekoString* teko_string_alloc() {
    // Relies on the heap's zero fill, described on the struct, to start as an empty string.
    return static_cast<TekoString*>(malloc(sizeof(TekoString)));
}

TekoString* teko_string_alloc_set(const TekoString* source) {
    TekoString* string = teko_string_alloc();
    teko_string_set(string, source);
    return string;
}

TekoString* teko_string_alloc_set_str(const char* text) {
    TekoString* string = teko_string_alloc();
    teko_string_set_str(string, text);
    return string;
}

TekoString* teko_string_alloc_vprintf(const char* format, va_list args) {
    TekoString* string = teko_string_alloc();
    teko_string_vprintf(string, format, args);
    return string;
}

void teko_string_free(TekoString* string) {
    teko_check(string != nullptr);
    release_buffer(string);
    free(string);
}

void teko_string_reset(TekoString* string) {
    release_buffer(string);
}

// The destination takes the source's fields, including ownership of its heap buffer. The source
// handle is then freed without releasing that buffer, so the caller must not use source again.
void teko_string_move(TekoString* destination, TekoString* source) {
    teko_check(destination != source);
    release_buffer(destination);
    *destination = *source;
    free(source);
}

// ---- access and comparison ----

const char* teko_string_get_cstr(const TekoString* string) {
    // The pointer stays valid only until an edit that can move the buffer.
    return data(string);
}

size_t teko_string_size(const TekoString* string) {
    return string->size;
}

bool teko_string_empty(const TekoString* string) {
    return string->size == 0;
}

char teko_string_get_char(const TekoString* string, size_t index) {
    // The terminator is not a readable character, so the index must be below size.
    teko_check(index < string->size);
    return data(string)[index];
}

int teko_string_cmp(const TekoString* a, const TekoString* b) {
    return compare_bytes(data(a), a->size, data(b), b->size);
}

int teko_string_cmp_str(const TekoString* a, const char* text) {
    return compare_bytes(data(a), a->size, text, strlen(text));
}

bool teko_string_equal(const TekoString* a, const TekoString* b) {
    return a->size == b->size && memcmp(data(a), data(b), a->size) == 0;
}

bool teko_string_equal_str(const TekoString* a, const char* text) {
    return strlen(text) == a->size && memcmp(data(a), text, a->size) == 0;
}

bool teko_string_start_with(const TekoString* string, const TekoString* prefix) {
    return prefix->size <= string->size && memcmp(data(string), data(prefix), prefix->size) == 0;
}

size_t teko_string_search_str(const TekoString* string, const char* needle, size_t start) {
    teko_check(start <= string->size);
    const size_t needle_size = strlen(needle);
    const char* bytes = data(string);
    // Plain scan from start. An empty needle matches at start itself, so a start equal to size
    // still returns size.
    for (size_t position = start; position + needle_size <= string->size; ++position) {
        if (memcmp(bytes + position, needle, needle_size) == 0) {
            return position;
        }
    }
    return kTekoStringNotFound;
}

size_t teko_string_search_char(const TekoString* string, char c, size_t start) {
    teko_check(start <= string->size);
    const char* bytes = data(string);
    // When start equals size the search covers zero bytes and reports not found.
    const void* found = memchr(bytes + start, c, string->size - start);
    return found == nullptr ? kTekoStringNotFound
                            : static_cast<size_t>(static_cast<const char*>(found) - bytes);
}

// FNV-1a over the bytes.
size_t teko_string_hash(const TekoString* string) {
    // Only 32 bits of hash are computed, and the result is widened to size_t.
    uint32_t hash = 2166136261u;
    const char* bytes = data(string);
    for (size_t i = 0; i < string->size; ++i) {
        hash = (hash ^ static_cast<uint8_t>(bytes[i])) * 16777619u;
    }
    return hash;
}

// ---- changing ----

void teko_string_set(TekoString* string, const TekoString* source) {
    set_bytes(string, data(source), source->size);
}

void teko_string_set_str(TekoString* string, const char* text) {
    set_bytes(string, text, strlen(text));
}

void teko_string_set_n(TekoString* string, const TekoString* reference, size_t offset,
                       size_t length) {
    teko_check(offset <= reference->size);
    const size_t available = reference->size - offset;
    // The length is clamped to the bytes that remain after offset. For example, offset 2 and
    // length 3 on "abcdefgh" give "cde", and reference may be the string itself.
    set_bytes(string, data(reference) + offset, length < available ? length : available);
}

void teko_string_cat(TekoString* string, const TekoString* other) {
    append_bytes(string, data(other), other->size);
}

void teko_string_cat_str(TekoString* string, const char* text) {
    append_bytes(string, text, strlen(text));
}

void teko_string_push_back(TekoString* string, char c) {
    append_bytes(string, &c, 1);
}

int teko_string_vprintf(TekoString* string, const char* format, va_list args) {
    return format_contents(string, 0, format, args);
}

int teko_string_printf(TekoString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = format_contents(string, 0, format, args);
    va_end(args);
    return length;
}

int teko_string_cat_vprintf(TekoString* string, const char* format, va_list args) {
    return format_contents(string, string->size, format, args);
}

int teko_string_cat_printf(TekoString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = format_contents(string, string->size, format, args);
    va_end(args);
    return length;
}

// Shortens in place and keeps the buffer. An index at or beyond size leaves the string unchanged.
void teko_string_left(TekoString* string, size_t index) {
    if (index < string->size) {
        string->size = index;
        data(string)[index] = '\0';
    }
}

// Drops the first index bytes and clamps them to size, and the memmove also carries the
// terminator. For example, "abcd" with index 3 gives "d".
void teko_string_right(TekoString* string, size_t index) {
    if (index >= string->size) {
        index = string->size;
    }
    char* bytes = data(string);
    memmove(bytes, bytes + index, string->size - index + 1);
    string->size -= index;
}

void teko_string_mid(TekoString* string, size_t index, size_t size) {
    // For example, "abcd" with index 2 and size 10 becomes "cd" after right, and left leaves it as
    // it is.
    teko_string_right(string, index);
    teko_string_left(string, size);
}

void teko_string_trim(TekoString* string, const char* chars) {
    const size_t chars_length = strlen(chars);
    const char* bytes = data(string);
    size_t end = string->size;
    // The end is found first, so begin cannot pass it. When every byte is trimmed, end reaches 0
    // and the string empties.
    while (end > 0 && is_trimmed_byte(bytes[end - 1], chars, chars_length)) {
        --end;
    }
    size_t begin = 0;
    while (begin < end && is_trimmed_byte(bytes[begin], chars, chars_length)) {
        ++begin;
    }
    // Neither cut reallocates, so the positions found in bytes stay valid across both calls.
    teko_string_left(string, end);
    teko_string_right(string, begin);
}

void teko_string_replace_at(TekoString* string, size_t position, size_t length, const char* text) {
    // The written form avoids overflow: it checks length against the bytes left after position
    // rather than adding the two.
    teko_check(position <= string->size && length <= string->size - position);
    splice(string, position, length, text, strlen(text));
}
