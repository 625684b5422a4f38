/*
 * Implements printf-style formatting that passes each output character to a caller-supplied
 * callback and returns the number of characters produced. format_into scans the format string and
 * parses each conversion into a Conversion, reading '*' arguments as it goes; format_conversion
 * then reads the matching argument and builds a Field of prefix, zeros, body and suffix.
 * emit_field lays that Field out with space or zero padding through a Sink, which forwards and
 * counts the characters. Floating point is converted here rather than by the C library: a value is
 * split into an integer and a fraction of at most nine digits, then rounded by the rules in
 * split_fixed. The buffer entry points cut output to the buffer and terminate it when there is
 * room, while still returning the full count.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "print/print.h"

namespace {

// Zero padding of an integer (precision or the "0" flag) stops at this many digits.
constexpr int kIntegerBufferSize = 32;
// Fraction digits computed; a larger precision is filled with zeros.
constexpr int kMaxFractionDigits = 9;
// Beyond this magnitude "f" switches to the exponential form.
constexpr double kMaxFixedValue = 1e9;
// Used by "%f", "%e" and "%g" when no precision is given.
constexpr int kDefaultFloatPrecision = 6;

// Indexed by the number of fraction digits, 0 to 9; 10^9 still fits in 32 bits.
constexpr uint32_t kPowersOf10[kMaxFractionDigits + 1] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000,
};

// Forwards characters to the callback and counts every one, so callers get the full length even
// when the callback drops characters.
class Sink {
  public:
    Sink(TekoPrintCharCallback callback, void* context) : callback_(callback), context_(context) {}

    void put(char c) {
        callback_(c, context_);
        ++count_;
    }
    void put(const char* text, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            put(text[i]);
        }
    }
    void repeat(char c, int times) {
        for (int i = 0; i < times; ++i) {
            put(c);
        }
    }
    int count() const { return count_; }

  private:
    TekoPrintCharCallback callback_;
    void* context_;
    int count_ = 0;
};

enum Flag : unsigned {
    kFlagLeft = 1u << 0,
    kFlagPlus = 1u << 1,
    kFlagSpace = 1u << 2,
    kFlagAlternate = 1u << 3,
    kFlagZero = 1u << 4,
};

// The length modifiers hh, h, l, ll, j, z and t, in that order after the default.
enum class Length { kDefault, kChar, kShort, kLong, kLongLong, kIntMax, kSize, kPtrDiff };

// Parsed form of one conversion. Precision stays -1 when none is given, which integers, strings
// and "%g" treat differently from an explicit 0.
struct Conversion {
    unsigned flags = 0;
    int width = 0;
    int precision = -1;  // none given
    Length length = Length::kDefault;
    char specifier = 0;

    bool has(Flag flag) const { return (flags & flag) != 0; }
};

// One converted field: [prefix][zeros][body][trailing zeros][suffix], padded to the width.
struct Field {
    const char* prefix = "";
    int leading_zeros = 0;
    const char* body = "";
    size_t body_length = 0;
    int trailing_zeros = 0;
    const char* suffix = "";
    // Zero padding up to the width goes between prefix and body; capped for integers.
    bool zero_pad = false;
    // Caps the total leading zeros, counting those from precision and from padding together. The
    // default is the int maximum, so only format_integer sets a real cap.
    int zero_pad_limit = 0x7FFFFFFF;
};

// Lays out one field. When zero padding is allowed and "-" is absent, zeros fill the width between
// prefix and body up to the limit; the rest of the width is spaces, before the field or, with "-",
// after it. Example: for "%08d" of -42 the content "-" + "42" is 3 characters, width 8, so 5 zeros
// give "-0000042".
void emit_field(Sink& sink, const Conversion& conversion, const Field& field) {
    const int prefix_length = static_cast<int>(strlen(field.prefix));
    const int suffix_length = static_cast<int>(strlen(field.suffix));
    int leading_zeros = field.leading_zeros;
    int content = prefix_length + leading_zeros + static_cast<int>(field.body_length) +
                  field.trailing_zeros + suffix_length;
    if (field.zero_pad && !conversion.has(kFlagLeft) && content < conversion.width) {
        const int extra = conversion.width - content;
        const int allowed = field.zero_pad_limit - leading_zeros;
        // If precision zeros have already used up the limit, no more are added; a negative
        // allowance is clamped to zero.
        const int zeros = extra < allowed ? extra : (allowed > 0 ? allowed : 0);
        leading_zeros += zeros;
        content += zeros;
    }
    const int padding = conversion.width > content ? conversion.width - content : 0;
    if (!conversion.has(kFlagLeft)) {
        sink.repeat(' ', padding);
    }
    sink.put(field.prefix, static_cast<size_t>(prefix_length));
    sink.repeat('0', leading_zeros);
    sink.put(field.body, field.body_length);
    sink.repeat('0', field.trailing_zeros);
    sink.put(field.suffix, static_cast<size_t>(suffix_length));
    if (conversion.has(kFlagLeft)) {
        sink.repeat(' ', padding);
    }
}

// A minus sign wins over "+", which wins over " "; only signed integers and floats get a prefix
// from here.
const char* sign_prefix(const Conversion& conversion, bool negative) {
    if (negative) {
        return "-";
    }
    if (conversion.has(kFlagPlus)) {
        return "+";
    }
    if (conversion.has(kFlagSpace)) {
        return " ";
    }
    return "";
}

// ---- integers ----

unsigned base_of(char specifier) {
    // 'p' maps to 16 here, though format_pointer passes its base directly; d, i, u and any other
    // specifier use 10.
    switch (specifier) {
        case 'o':
            return 8;
        case 'x':
        case 'X':
        case 'p':
            return 16;
        case 'b':
            return 2;
        default:
            return 10;
    }
}

// Writes the digits right-aligned into `buffer`; returns the index of the first one.
size_t to_digits(uint64_t value, unsigned base, bool upper, char* buffer, size_t size) {
    // The do-while makes zero still yield the single digit "0". Digits are written from the end
    // backwards: 255 in base 16 fills the last two bytes with "ff" and returns size - 2. The
    // buffer must hold every digit, and 64 bytes cover a 64-bit value in base 2.
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    size_t position = size;
    do {
        buffer[--position] = digits[value % base];
        value /= base;
    } while (value != 0);
    return position;
}

void format_integer(Sink& sink, const Conversion& conversion, uint64_t magnitude, bool negative,
                    bool is_signed) {
    const char specifier = conversion.specifier;
    char buffer[64];
    size_t first =
        to_digits(magnitude, base_of(specifier), specifier == 'X', buffer, sizeof buffer);
    Field field;
    field.body = buffer + first;
    field.body_length = sizeof buffer - first;
    if (conversion.precision == 0 && magnitude == 0) {
        field.body_length = 0;  // "%.0d" of zero prints no digit
    }
    const int digit_count = static_cast<int>(field.body_length);
    // Precision adds leading zeros, capped at 32 digits in all: "%.40d" of 5 gives 31 zeros and
    // the digit.
    if (conversion.precision > digit_count) {
        const int wanted =
            conversion.precision < kIntegerBufferSize ? conversion.precision : kIntegerBufferSize;
        field.leading_zeros = wanted > digit_count ? wanted - digit_count : 0;
    }
    // Signed conversions get a sign, "+" or " " prefix. For unsigned ones, "#" adds an octal
    // leading zero only when no zero leads already, and a 0x, 0X or 0b prefix only for nonzero
    // values, so "%#x" of 0 prints "0".
    if (is_signed) {
        field.prefix = sign_prefix(conversion, negative);
    } else if (conversion.has(kFlagAlternate)) {
        if (specifier == 'o' && field.leading_zeros == 0 &&
            (field.body_length == 0 || field.body[0] != '0')) {
            field.leading_zeros = 1;
        } else if (magnitude != 0 && specifier == 'x') {
            field.prefix = "0x";
        } else if (magnitude != 0 && specifier == 'X') {
            field.prefix = "0X";
        } else if (magnitude != 0 && specifier == 'b') {
            field.prefix = "0b";
        }
    }
    // The "0" flag is ignored when a precision is given; the limit keeps digits plus zeros within
    // 32.
    field.zero_pad = conversion.has(kFlagZero) && conversion.precision < 0;
    field.zero_pad_limit = kIntegerBufferSize - digit_count;
    emit_field(sink, conversion, field);
}

// Char and short arguments arrive promoted to int, so they are read as int and narrowed: "%hhd" of
// 300 prints 44.
int64_t read_signed(const Conversion& conversion, va_list& args) {
    switch (conversion.length) {
        case Length::kChar:
            return static_cast<signed char>(va_arg(args, int));
        case Length::kShort:
            return static_cast<short>(va_arg(args, int));
        case Length::kLong:
            return va_arg(args, long);
        case Length::kLongLong:
            return va_arg(args, long long);
        case Length::kIntMax:
            return va_arg(args, intmax_t);
        case Length::kSize:  // %zd: the signed type of size_t's width, whatever the word size
            return va_arg(args, std::make_signed_t<size_t>);
        case Length::kPtrDiff:
            return va_arg(args, ptrdiff_t);
        case Length::kDefault:
            break;
    }
    return va_arg(args, int);
}

// The same promotion rule applies to unsigned values: "%hhu" of 300 prints 44.
uint64_t read_unsigned(const Conversion& conversion, va_list& args) {
    switch (conversion.length) {
        case Length::kChar:
            return static_cast<unsigned char>(va_arg(args, unsigned));
        case Length::kShort:
            return static_cast<unsigned short>(va_arg(args, unsigned));
        case Length::kLong:
            return va_arg(args, unsigned long);
        case Length::kLongLong:
            return va_arg(args, unsigned long long);
        case Length::kIntMax:
            return va_arg(args, uintmax_t);
        case Length::kSize:
            return va_arg(args, size_t);
        case Length::kPtrDiff:  // %tu: ptrdiff_t's width, not 64 bits of its sign
            return va_arg(args, std::make_unsigned_t<ptrdiff_t>);
        case Length::kDefault:
            break;
    }
    return va_arg(args, unsigned);
}

// Prints uppercase hex with at least eight digits and no prefix, so 0x1A2B appears as "00001A2B".
// Width pads with spaces only, and "#" has no effect.
void format_pointer(Sink& sink, const Conversion& conversion, const void* pointer) {
    char buffer[32];
    const size_t first =
        to_digits(reinterpret_cast<uintptr_t>(pointer), 16, true, buffer, sizeof buffer);
    Field field;
    field.body = buffer + first;
    field.body_length = sizeof buffer - first;
    const int digit_count = static_cast<int>(field.body_length);
    field.leading_zeros = digit_count < 8 ? 8 - digit_count : 0;
    emit_field(sink, conversion, field);
}

// ---- floating point ----

// A non-negative value cut at a number of fraction digits, rounded by the firmware's rules.
struct FixedParts {
    uint64_t whole = 0;
    uint32_t fraction = 0;
    int fraction_digits = 0;  // digits computed (at most kMaxFractionDigits)
};

// Rounds to fraction_digits decimal places and carries into the whole part when the rounded
// fraction overflows.
FixedParts split_fixed(double value, int precision) {
    FixedParts parts;
    parts.fraction_digits = precision < kMaxFractionDigits ? precision : kMaxFractionDigits;
    // Callers pass either at most kMaxFixedValue or a mantissa below 10, so this cast stays in
    // range.
    parts.whole = static_cast<uint64_t>(value);
    const double rest = value - static_cast<double>(parts.whole);
    if (parts.fraction_digits == 0) {
        // With zero digits, an exact half rounds to even: 2.5 gives 2, 3.5 gives 4, and 2.6 gives
        // 3.
        if (rest > 0.5 || (rest == 0.5 && (parts.whole & 1u) != 0)) {
            ++parts.whole;  // a half goes to the even neighbour
        }
        return parts;
    }
    const uint32_t scale = kPowersOf10[parts.fraction_digits];
    const double scaled = rest * scale;
    // The product's rounding error tells a true half from a value that only rounds to one
    // (0.95 * 10 is 9.4999... but the product reads 9.5).
    const double product_error = std::fma(rest, scale, -scaled);
    parts.fraction = static_cast<uint32_t>(scaled);
    const double remainder = scaled - parts.fraction;
    // A remainder that reads exactly 0.5 counts as above half only when the exact product was
    // larger; if it reached 0.5 by rounding up, it truncates.
    const bool above_half = remainder > 0.5 || (remainder == 0.5 && product_error > 0.0);
    const bool exact_half = remainder == 0.5 && product_error == 0.0;
    // An exact tie rounds up only when the truncated fraction is odd or zero, so 1.25 at one digit
    // stays 1.2 and 1.75 becomes 1.8.
    const bool round_up =
        above_half || (exact_half && (parts.fraction == 0 || (parts.fraction & 1u) != 0));
    if (round_up) {
        ++parts.fraction;
    }
    if (parts.fraction >= scale) {  // carried into the integer part (also by the product itself)
        // Example: 0.96 at one digit rounds 9 up to 10, which becomes whole 1 and fraction 0.
        parts.fraction = 0;
        ++parts.whole;
    }
    return parts;
}

// Digits of `parts` ("123.4560") into `buffer`; returns the length.
size_t write_fixed(const FixedParts& parts, bool with_point, char* buffer, size_t size) {
    // Whole parts up to 10^9 and fractions below 10^9 need at most 10 digits each.
    char digits[24];
    size_t first = to_digits(parts.whole, 10, false, digits, sizeof digits);
    size_t length = 0;
    while (first < sizeof digits && length < size) {
        buffer[length++] = digits[first++];
    }
    if (with_point) {
        buffer[length++] = '.';
    }
    if (parts.fraction_digits > 0) {
        first = to_digits(parts.fraction, 10, false, digits, sizeof digits);
        // These zeros restore the fraction's leading zeros, which to_digits does not produce:
        // fraction 45 at three digits is written "045", so whole 123 gives "123.045".
        for (size_t zeros = parts.fraction_digits - (sizeof digits - first); zeros > 0; --zeros) {
            buffer[length++] = '0';
        }
        while (first < sizeof digits) {
            buffer[length++] = digits[first++];
        }
    }
    return length;
}

// The body holds at most ten whole digits, the point and nine fraction digits. Precision beyond
// nine becomes trailing_zeros, and the suffix holds an exponent such as "e+308" with its
// terminator.
struct FloatText {
    char body[48];
    size_t body_length = 0;
    int trailing_zeros = 0;
    char suffix[8] = {};
};

// Removes the fraction's trailing zeros and a bare point ("%g" without "#").
void strip_fraction_zeros(FloatText& text) {
    // Only a body with a point is stripped, so "100" keeps its zeros. The exponent lives in the
    // suffix, so the body "1.200" of "1.200e+05" becomes "1.2" and the exponent stays intact.
    if (memchr(text.body, '.', text.body_length) == nullptr) {
        return;
    }
    // The zeros owed beyond the nine computed digits are dropped as well.
    text.trailing_zeros = 0;
    while (text.body[text.body_length - 1] == '0') {
        --text.body_length;
    }
    if (text.body[text.body_length - 1] == '.') {
        --text.body_length;
    }
}

void fill_fixed(FloatText& text, double value, int precision, bool alternate) {
    const FixedParts parts = split_fixed(value, precision);
    // A point is written when fraction digits follow or "#" asks for one; "%.12f" computes nine
    // digits and appends three zeros.
    text.body_length = write_fixed(parts, precision > 0 || alternate, text.body, sizeof text.body);
    text.trailing_zeros = precision - parts.fraction_digits;
}

double scale_by_power_of_10(double value, int exponent) {
    // 10^-308 is the smallest normal power; go there in two steps for subnormal values.
    if (exponent < -300) {
        // Example: for 1e-310, exponent -310 gives (1e-310 * 1e300) / 1e-10 = 1.
        return (value * 1e300) / std::pow(10.0, exponent + 300);
    }
    return value / std::pow(10.0, exponent);
}

// The mantissa's parts at `precision` and the decimal exponent, for a non-negative value.
FixedParts split_exponential(double value, int precision, int* exponent) {
    *exponent = 0;
    // A zero value keeps mantissa 0 and exponent 0.
    double mantissa = value;
    if (value != 0.0) {
        *exponent = static_cast<int>(std::floor(std::log10(value)));
        mantissa = scale_by_power_of_10(value, *exponent);
        // The floor of log10 can be off by one near powers of ten, so the mantissa is corrected
        // back into [1, 10).
        if (mantissa >= 10.0) {
            mantissa /= 10.0;
            ++*exponent;
        } else if (mantissa < 1.0) {
            mantissa *= 10.0;
            --*exponent;
        }
    }
    FixedParts parts = split_fixed(mantissa, precision);
    if (parts.whole >= 10) {  // 9.99... rounded up
        // Example: 9.9996 at three digits rounds to 10.000, which becomes 1.000 with the exponent
        // raised by one.
        parts.whole = 1;
        parts.fraction = 0;
        ++*exponent;
    }
    return parts;
}

// Writes the mantissa digits into the body and the exponent into the suffix with a sign and at
// least two digits: exponent -5 gives "e-05" and 308 gives "e+308".
void fill_exponential(FloatText& text, double value, int precision, bool alternate, bool upper) {
    int exponent = 0;
    const FixedParts parts = split_exponential(value, precision, &exponent);
    text.body_length = write_fixed(parts, precision > 0 || alternate, text.body, sizeof text.body);
    text.trailing_zeros = precision - parts.fraction_digits;
    char* out = text.suffix;
    *out++ = upper ? 'E' : 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
    if (magnitude >= 100) {
        *out++ = static_cast<char>('0' + magnitude / 100);
    }
    *out++ = static_cast<char>('0' + magnitude / 10 % 10);
    *out++ = static_cast<char>('0' + magnitude % 10);
    *out = '\0';
}

// Handles "%g". The number of significant digits P is the precision, 6 when none is given and 1
// when it is 0. The exponent X is taken after rounding to P digits. Fixed form with P-1-X fraction
// digits is used when -4 <= X < P and the value is at most kMaxFixedValue; otherwise exponential
// form with P-1 digits. Trailing zeros are then stripped unless "#" is given.
void fill_general(FloatText& text, double value, int precision, bool alternate, bool upper) {
    const int significant =
        precision < 0 ? kDefaultFloatPrecision : (precision == 0 ? 1 : precision);
    int exponent = 0;
    if (value != 0.0) {
        split_exponential(value, significant - 1, &exponent);
    }
    // Examples at P = 6: 123456789 has X = 8 and prints "1.23457e+08"; 0.0001234 has X = -4 and
    // prints "0.0001234" after "0.000123400" is stripped.
    if (significant > exponent && exponent >= -4 && value <= kMaxFixedValue) {
        fill_fixed(text, value, significant - 1 - exponent, alternate);
    } else {
        fill_exponential(text, value, significant - 1, alternate, upper);
    }
    if (!alternate) {
        strip_fraction_zeros(text);
    }
}

void format_float(Sink& sink, const Conversion& conversion, double value) {
    const bool negative = std::signbit(value);
    Field field;
    // NaN prints without a sign prefix; infinity keeps "-", "+" or " ".
    if (std::isnan(value)) {
        field.body = "nan";
        field.body_length = 3;
        emit_field(sink, conversion, field);
        return;
    }
    field.prefix = sign_prefix(conversion, negative);
    if (std::isinf(value)) {
        field.body = "inf";
        field.body_length = 3;
        emit_field(sink, conversion, field);
        return;
    }
    const double magnitude = negative ? -value : value;
    const int precision = conversion.precision < 0 ? kDefaultFloatPrecision : conversion.precision;
    const bool alternate = conversion.has(kFlagAlternate);
    FloatText text;
    switch (conversion.specifier) {
        case 'e':
        case 'E':
            fill_exponential(text, magnitude, precision, alternate, conversion.specifier == 'E');
            break;
        case 'g':
        case 'G':
            // The raw precision is passed so fill_general can tell an absent precision from zero.
            fill_general(text, magnitude, conversion.precision, alternate,
                         conversion.specifier == 'G');
            break;
        default:
            // "%f" switches to exponential form beyond kMaxFixedValue, with 'E' for "%F".
            if (magnitude > kMaxFixedValue) {
                fill_exponential(text, magnitude, precision, alternate,
                                 conversion.specifier == 'F');
            } else {
                fill_fixed(text, magnitude, precision, alternate);
            }
            break;
    }
    field.body = text.body;
    field.body_length = text.body_length;
    field.trailing_zeros = text.trailing_zeros;
    field.suffix = text.suffix;
    // The "0" flag pads floats without a cap; NaN and infinity return above and are never
    // zero-padded.
    field.zero_pad = conversion.has(kFlagZero);
    emit_field(sink, conversion, field);
}

// ---- strings and characters ----

void format_string(Sink& sink, const Conversion& conversion, const char* text) {
    if (text == nullptr) {
        text = "(null)";
    }
    size_t length = 0;
    if (conversion.precision >= 0) {
        // With a precision, at most that many bytes are examined, so an unterminated array can be
        // printed when an explicit precision is given.
        const void* end = memchr(text, '\0', static_cast<size_t>(conversion.precision));
        length = end == nullptr ? static_cast<size_t>(conversion.precision)
                                : static_cast<size_t>(static_cast<const char*>(end) - text);
    } else {
        length = strlen(text);
    }
    Field field;
    field.body = text;
    field.body_length = length;
    emit_field(sink, conversion, field);
}

void format_char(Sink& sink, const Conversion& conversion, char c) {
    Field field;
    // The body points to the local copy, which stays valid until emit_field returns; "%c" of 0
    // sends a zero byte to the callback.
    field.body = &c;
    field.body_length = 1;
    emit_field(sink, conversion, field);
}

// ---- conversion parsing ----

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Consumes every digit but stops growing past 10^8, so a huge width stays below 10^9 instead of
// overflowing int.
int parse_number(const char*& format) {
    int value = 0;
    while (is_digit(*format)) {
        if (value < 100000000) {
            value = value * 10 + (*format - '0');
        }
        ++format;
    }
    return value;
}

// Flags may come in any order and repeat. The loop ends at the first other character, so a '0'
// after a nonzero digit is part of the width.
void parse_flags(const char*& format, Conversion& conversion) {
    for (;; ++format) {
        switch (*format) {
            case '-':
                conversion.flags |= kFlagLeft;
                break;
            case '+':
                conversion.flags |= kFlagPlus;
                break;
            case ' ':
                conversion.flags |= kFlagSpace;
                break;
            case '#':
                conversion.flags |= kFlagAlternate;
                break;
            case '0':
                conversion.flags |= kFlagZero;
                break;
            default:
                return;
        }
    }
}

void parse_width_and_precision(const char*& format, Conversion& conversion, va_list& args) {
    if (*format == '*') {
        const int width = va_arg(args, int);
        // A negative '*' width means left alignment with its absolute value; INT32_MIN, whose
        // negation overflows, becomes width 0.
        if (width < 0) {
            conversion.flags |= kFlagLeft;
            conversion.width = width == INT32_MIN ? 0 : -width;
        } else {
            conversion.width = width;
        }
        ++format;
    } else {
        conversion.width = parse_number(format);
    }
    if (*format != '.') {
        return;
    }
    ++format;
    if (*format == '*') {
        const int precision = va_arg(args, int);
        // A negative '*' precision counts as none, and a '.' with no digits after it yields
        // precision 0.
        conversion.precision = precision < 0 ? -1 : precision;
        ++format;
    } else {
        conversion.precision = parse_number(format);
    }
}

// An unknown modifier is not consumed, so it becomes the specifier.
void parse_length(const char*& format, Conversion& conversion) {
    switch (*format) {
        case 'h':
            ++format;
            conversion.length = Length::kShort;
            if (*format == 'h') {
                ++format;
                conversion.length = Length::kChar;
            }
            break;
        case 'l':
            ++format;
            conversion.length = Length::kLong;
            if (*format == 'l') {
                ++format;
                conversion.length = Length::kLongLong;
            }
            break;
        case 'j':
            ++format;
            conversion.length = Length::kIntMax;
            break;
        case 'z':
            ++format;
            conversion.length = Length::kSize;
            break;
        case 't':
            ++format;
            conversion.length = Length::kPtrDiff;
            break;
        default:
            break;
    }
}

void format_conversion(Sink& sink, const Conversion& conversion, va_list& args) {
    switch (conversion.specifier) {
        case 'd':
        case 'i': {
            const int64_t value = read_signed(conversion, args);
            // Negating in unsigned arithmetic gives INT64_MIN its magnitude 2^63 without signed
            // overflow.
            const uint64_t magnitude =
                value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
            format_integer(sink, conversion, magnitude, value < 0, true);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'b':
            format_integer(sink, conversion, read_unsigned(conversion, args), false, false);
            break;
        case 'c':
            format_char(sink, conversion, static_cast<char>(va_arg(args, int)));
            break;
        case 's':
            format_string(sink, conversion, va_arg(args, const char*));
            break;
        case 'p':
            format_pointer(sink, conversion, va_arg(args, const void*));
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            format_float(sink, conversion, va_arg(args, double));
            break;
        // These consume no argument and ignore flags and width.
        default:
            sink.put(conversion.specifier);  // "%%" and unknown conversions
            break;
    }
}

// Each conversion is parsed as flags, then width and precision, then length, then specifier; '*'
// arguments are read before the value they apply to.
int format_into(Sink& sink, const char* format, va_list& args) {
    while (*format != '\0') {
        if (*format != '%') {
            sink.put(*format++);
            continue;
        }
        ++format;
        Conversion conversion;
        parse_flags(format, conversion);
        parse_width_and_precision(format, conversion, args);
        parse_length(format, conversion);
        conversion.specifier = *format;
        // A lone '%' at the end of the format ends output without printing anything for it.
        if (conversion.specifier == '\0') {
            break;
        }
        ++format;
        format_conversion(sink, conversion, args);
    }
    return sink.count();
}

struct BufferContext {
    char* buffer;
    size_t capacity;  // characters that fit before the terminating zero
    size_t length;
};

// Characters beyond the capacity are dropped, but the Sink still counts them.
void put_into_buffer(char c, void* context) {
    auto* target = static_cast<BufferContext*>(context);
    if (target->length < target->capacity) {
        target->buffer[target->length++] = c;
    }
}

}  // namespace

int teko_vformat(TekoPrintCharCallback callback, void* context, const char* format, va_list args) {
    Sink sink(callback, context);
    // format_into takes a va_list reference so that every helper's va_arg advances one shared
    // list; the local copy gives that reference an object to bind to and leaves the caller's list
    // unadvanced.
    va_list own;
    va_copy(own, args);
    const int count = format_into(sink, format, own);
    va_end(own);
    return count;
}

int teko_format(TekoPrintCharCallback callback, void* context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int count = teko_vformat(callback, context, format, args);
    va_end(args);
    return count;
}

int teko_vformat_buffer(char* buffer, size_t size, const char* format, va_list args) {
    // One byte is kept for the terminator; a size of zero leaves no room, and nothing is written.
    BufferContext target{buffer, size == 0 ? 0 : size - 1, 0};
    const int count = teko_vformat(put_into_buffer, &target, format, args);
    // Example: size 4 with "hello" stores "hel" and a terminator and returns 5, so a return of
    // size or more means the output was cut.
    if (size != 0) {
        buffer[target.length] = '\0';
    }
    return count;
}

// Variadic form of teko_vformat_buffer, with the same truncation and return rules.
int teko_format_buffer(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int count = teko_vformat_buffer(buffer, size, format, args);
    va_end(args);
    return count;
}
