/*
 * A single parser skips white space and reads a sign, a prefix and digits into a 64-bit magnitude,
 * checked against the calling type's limits. Thin wrappers supply those limits and narrow the
 * result. Every error returns before the caller's outputs are touched.
 */
#include "toolbox/strint.h"

#include "teko/core/check.h"

namespace {

struct Limits {
    uint64_t negative;  // largest magnitude accepted after "-", 0 for unsigned types
    uint64_t positive;
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_sign(char c) {
    return c == '+' || c == '-';
}

constexpr uint8_t kNotADigit = 0xFF;  // above every base a uint8_t can name

// Digit value: "0"-"9", then letters for 10..35.
uint8_t digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'z') {
        return static_cast<uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'Z') {
        return static_cast<uint8_t>(c - 'A' + 10);
    }
    return kNotADigit;
}

bool has_prefix(const char* p, char letter) {
    // `letter - 'a' + 'A'` is the upper-case form of the letter, so "0X" and "0B" match too.
    return p[0] == '0' && (p[1] == letter || p[1] == letter - 'a' + 'A');
}

struct Parsed {
    uint64_t magnitude;
    bool negative;
    const char* end;
};

StrintParseError parse(const char* str, Limits limits, uint8_t base, Parsed* result) {
    teko_check(str != nullptr);
    const char* p = str;
    while (is_space(*p)) {
        p++;
    }
    bool negative = false;
    if (is_sign(*p)) {
        negative = *p == '-';
        p++;
        // This catches a second sign, or a "-" for a type whose negative limit is 0. For example,
        // "-42" parsed as uint32 gives a sign error.
        if (is_sign(*p) || (negative && limits.negative == 0)) {
            return StrintParseSignError;
        }
    }
    uint8_t prefix_base = 10;
    bool lone_zero = false;
    if (has_prefix(p, 'x')) {
        prefix_base = 16;
        p += 2;
    } else if (has_prefix(p, 'b')) {
        prefix_base = 2;
        p += 2;
    } else if (*p == '0') {
        prefix_base = 8;
        lone_zero = true;
        p++;
    }
    // The prefix is skipped even when a base is given. So "0x10" in base 10 reads 10.
    if (base == 0) {
        base = prefix_base;
    }
    const uint64_t limit = negative ? limits.negative : limits.positive;
    uint64_t value = 0;
    bool any_digit = false;
    // `kNotADigit` is above every base, so the loop stops at the first character that is not a
    // digit in `base`.
    for (uint8_t digit = digit_value(*p); digit < base; digit = digit_value(*++p)) {
        // This tests value*base + digit > limit without overflowing. For uint16 "65536": after
        // "6553" the value is 6553, which is not above 65535/10 = 6553. But 65530 > 65535 - 6 =
        // 65529, so the parser reports overflow.
        if (value > limit / base || value * base > limit - digit) {
            return StrintParseOverflowError;
        }
        value = value * base + digit;
        any_digit = true;
    }
    if (!any_digit && !lone_zero) {
        return StrintParseAbsentError;
    }
    *result = {value, negative, p};
    return StrintParseNoError;
}

template <typename T>
StrintParseError parse_as(const char* str, char** end, T* out, uint8_t base, Limits limits) {
    Parsed parsed{};
    const StrintParseError error = parse(str, limits, base, &parsed);
    if (error != StrintParseNoError) {
        return error;
    }
    if (out != nullptr) {
        // The magnitude is negated modulo 2^64, then narrowed to T's width. A magnitude of
        // 0x80000000 for int32 becomes INT32_MIN.
        const uint64_t value = parsed.negative ? 0 - parsed.magnitude : parsed.magnitude;
        *out = static_cast<T>(value);
    }
    if (end != nullptr) {
        *end = const_cast<char*>(parsed.end);
    }
    return StrintParseNoError;
}

}  // namespace

StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base) {
    return parse_as(str, end, out, base, {0, 0xFFFFFFFFu});
}

StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base) {
    // The negative limit is one above the positive one, so that INT32_MIN is accepted.
    return parse_as(str, end, out, base, {0x80000000u, 0x7FFFFFFFu});
}

StrintParseError strint_to_uint16(const char* str, char** end, uint16_t* out, uint8_t base) {
    return parse_as(str, end, out, base, {0, 0xFFFFu});
}
