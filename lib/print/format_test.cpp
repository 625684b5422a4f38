/*
 * Tests the firmware formatter against the host C library, and against fixed strings where the
 * formatter's documented rules differ. firmware() formats through teko_vformat_buffer and host()
 * through vsnprintf, each into a 256-byte buffer. EXPECT_LIKE_HOST runs the same arguments through
 * both and requires equal text. The remaining tests pin the firmware-only behaviour: upper-case
 * pointers, binary, the 32-digit zero limit, the exponential switch above 1e9, zeros past nine
 * fraction digits, nan and inf, unknown conversions, truncating buffers and the character
 * callback.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "print/print.h"

// The cases use flag combinations the compiler calls redundant and conversions it does not know.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-overflow"

namespace {

// Any case whose text would reach 256 bytes fails the length check below, because the returned
// length counts the whole text while strlen sees only what fit.
__attribute__((format(printf, 1, 2))) std::string firmware(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buffer[256];
    const int length = teko_vformat_buffer(buffer, sizeof buffer, format, args);
    va_end(args);
    EXPECT_EQ(static_cast<size_t>(length), strlen(buffer)) << format;
    return buffer;
}

// The result of vsnprintf is not used; only the text that fit in the buffer is compared.
__attribute__((format(printf, 1, 2))) std::string host(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buffer[256];
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Every argument is evaluated twice, once for each side, so arguments must not have side effects;
// the stringified arguments label the failure.
#define EXPECT_LIKE_HOST(...) EXPECT_EQ(firmware(__VA_ARGS__), host(__VA_ARGS__)) << #__VA_ARGS__

TEST(Format, IntegersAgreeWithTheCLibrary) {
    EXPECT_LIKE_HOST("%d|%i|%d", 0, 42, -42);
    EXPECT_LIKE_HOST("%d|%d", INT_MIN, INT_MAX);
    EXPECT_LIKE_HOST("[%5d|%-5d|%05d|%-05d]", 42, 42, -42, 42);
    EXPECT_LIKE_HOST("[%+d|% d|%+d|% d]", 42, 42, -42, -42);
    // In C, precision turns the 0 flag off, so "%08.3d" of 7 gives five spaces and "007", while
    // "%.0d" of 0 gives no digits at all.
    EXPECT_LIKE_HOST("[%.3d|%.0d|%.0d|%8.3d|%08.3d]", 7, 0, 3, -7, 7);
    EXPECT_LIKE_HOST("%u|%lu|%llu", 4294967295u, ULONG_MAX, ULLONG_MAX);
    EXPECT_LIKE_HOST("%ld|%lld|%jd", LONG_MIN, LLONG_MIN, INTMAX_MIN);
    // The values are narrowed by the length modifier: 300 as hh gives 300 - 256 = 44, and 70000 as
    // h gives 70000 - 65536 = 4464.
    EXPECT_LIKE_HOST("%hhd|%hhu|%hd|%hu", 300, 300, 70000, 70000);
    EXPECT_LIKE_HOST("%zu|%zd|%td|%tu", SIZE_MAX, static_cast<ssize_t>(-3),
                     static_cast<ptrdiff_t>(-9), static_cast<ptrdiff_t>(-1));
    EXPECT_LIKE_HOST("%x|%X|%o|%lx", 0xBEEFu, 0xBEEFu, 8u,
                     static_cast<unsigned long>(0x123456789ABCDEFull));
    // With "#", zero gets no "0x" prefix, and "%#.0o" of 0 still prints one "0".
    EXPECT_LIKE_HOST("[%#x|%#X|%#o|%#x|%#o|%#.0o|%#.3o]", 255u, 255u, 8u, 0u, 0u, 0u, 8u);
    EXPECT_LIKE_HOST("[%#010x|%-#10x|%10.4x]", 255u, 255u, 255u);
    // A negative "*" width means left-justified ("1" then four spaces), and a negative "*"
    // precision counts as none.
    EXPECT_LIKE_HOST("[%*d|%*d|%.*d|%.*d]", 5, 1, -5, 1, 3, 1, -1, 1);
}

TEST(Format, TextAgreesWithTheCLibrary) {
    EXPECT_LIKE_HOST("plain text, 100%% sure");
    EXPECT_LIKE_HOST("[%c|%3c|%-3c]", 'A', 'b', 'c');
    EXPECT_LIKE_HOST("[%s|%.3s|%8s|%-8s|%.*s]", "hello", "hello", "hi", "hi", 2, "hello");
    EXPECT_LIKE_HOST("[%.10s]", "short");
    const char* null_text = nullptr;
    // The firmware must print, for a null string, the same text the host library prints.
    EXPECT_LIKE_HOST("[%s]", null_text);
}

TEST(Format, FloatsAgreeWithTheCLibrary) {
    EXPECT_LIKE_HOST("%f|%f|%f", 3.14159, -2.5, 0.0);
    EXPECT_LIKE_HOST("[%.2f|%.3f|%10.4f|%-10.2f|%+.1f|%010.3f]", 2.675, -1.5, 3.14159, 2.5, 1.25,
                     -3.5);
    // Exact halves: the even neighbour at precision 0, an odd kept fraction goes up.
    EXPECT_LIKE_HOST("%.0f|%.0f|%.0f|%.0f|%.0f", 0.5, 1.5, 2.5, 3.5, -2.5);
    // 0.125 keeps the even fraction 12 and prints 0.12, while 0.375 keeps the odd 37 and goes up
    // to 0.38, the same as the host.
    EXPECT_LIKE_HOST("%.1f|%.2f|%.2f|%.3f", 0.25, 0.125, 0.375, 0.9375);
    // Values that only look like halves once scaled.
    EXPECT_LIKE_HOST("%.1f|%.2f|%.1f|%.2f", 0.95, 1.005, 0.35, 2.675);
    EXPECT_LIKE_HOST("%.9f|%.9f|%.4f", 0.1, 1.0 / 3.0, 0.99996);
    // -999999999.5 lies just inside the 1e9 limit, so it must stay in fixed form.
    EXPECT_LIKE_HOST("%f|%f|%.3f", 1e9, -999999999.5, 123456.0005);
    // "#" keeps the point in "3.", and -0.0 must keep its minus sign.
    EXPECT_LIKE_HOST("%#.0f|%.0f|%f", 3.0, 1e-10, -0.0);
    EXPECT_LIKE_HOST("%e|%.2e|%E|%e|%.0e", 12345.678, 0.0, 1e100, 1e-300, 5e4);
    // 9.9999999 rounds up to 1.000000e+01: the carry must raise the exponent.
    EXPECT_LIKE_HOST("%e|%.3e|%e", 9.9999999, 9.9996, 1.0);
    EXPECT_LIKE_HOST("[%12.3e|%-12.2E|%+e]", 1234.5, 0.000125, 7.0);
    EXPECT_LIKE_HOST("%g|%g|%g|%g|%g", 0.0001234, 123456.0, 1234567.0, 100.0, 0.0);
    // 999999.5 rounds to six significant digits as 1e+06.
    EXPECT_LIKE_HOST("%#g|%.3g|%G|%g|%.0g|%g", 1.5, 3.14159, 1e-10, 1e-5, 123.0, 999999.5);
    EXPECT_LIKE_HOST("[%10g|%-10g|%+g]", 0.5, 2.25, 1e20);
}

TEST(Format, PointersAreEightUpperCaseHexDigits) {
    EXPECT_EQ(firmware("%p", reinterpret_cast<void*>(0x1D890)), "0001D890");
    EXPECT_EQ(firmware("%p", nullptr), "00000000");
    EXPECT_EQ(firmware("[%12p|%-10p]", reinterpret_cast<void*>(0xABCDEF01),
                       reinterpret_cast<void*>(0x2A)),
              "[    ABCDEF01|0000002A  ]");
    // Wider host addresses keep every digit.
    if constexpr (sizeof(void*) > 4) {
        EXPECT_EQ(firmware("%p", reinterpret_cast<void*>(uint64_t{0x7F0012345678})),
                  "7F0012345678");
    }
}

TEST(Format, Binary) {
    // As with "%#x", "%#b" of zero gets no prefix.
    EXPECT_EQ(firmware("%b|%#b|%08b|%#b", 5u, 5u, 5u, 0u), "101|0b101|00000101|0");
    EXPECT_EQ(firmware("%llb", 1ull << 40), "1" + std::string(40, '0'));
}

TEST(Format, IntegerZeroPaddingStopsAtThirtyTwoDigits) {
    EXPECT_EQ(firmware("%.40d", 1), std::string(31, '0') + "1");
    // Width 40 with the 0 flag fills only 32 digits with zeros, and the other 7 columns become
    // spaces before the sign: 7 + 1 + 32 = 40.
    EXPECT_EQ(firmware("%040d", -1), std::string(7, ' ') + "-" + std::string(31, '0') + "1");
}

TEST(Format, FixedBeyondOneBillionTurnsExponential) {
    EXPECT_EQ(firmware("%f", 1e10), "1.000000e+10");
    EXPECT_EQ(firmware("%.2f|%F", -2e9, 3e12), "-2.00e+09|3.000000E+12");
    // With twelve significant digits only nine fraction digits are computed; "%g" drops the zero
    // fill, which leaves 1.23456789e+10.
    EXPECT_EQ(firmware("%g|%.12g", 1e10, 12345678901.0), "1e+10|1.23456789e+10");
}

TEST(Format, FractionDigitsBeyondNineAreZeros) {
    EXPECT_EQ(firmware("%.12f", 0.5), "0.500000000000");
    EXPECT_EQ(firmware("%.11f|%.12e", 1.0 / 3.0, 1.0 / 3.0), "0.33333333300|3.333333333000e-01");
    // The fraction digits beyond nine are zeros, and "%g" strips them as trailing zeros.
    EXPECT_EQ(firmware("%.15g", 0.1), "0.1");
}

TEST(Format, NanAndInfinity) {
    // The sign of a NaN and the "+" flag are both ignored.
    EXPECT_EQ(firmware("%f|%+f|%F|%e|%g", NAN, NAN, -NAN, NAN, NAN), "nan|nan|nan|nan|nan");
    EXPECT_EQ(firmware("%f|%+f|%f|%E", INFINITY, INFINITY, -INFINITY, -INFINITY),
              "inf|+inf|-inf|-inf");
    // The 0 flag pads inf with spaces, not zeros.
    EXPECT_EQ(firmware("[%6f|%-6f|%06f]", INFINITY, NAN, -INFINITY), "[   inf|nan   |  -inf]");
}

TEST(Format, UnknownConversionIsWrittenAsItself) {
    // "%n" stores nothing and prints "n", and a lone "%" at the end is dropped.
    EXPECT_EQ(firmware("%y|%n|%k%d", 7), "y|n|k7");
    EXPECT_EQ(firmware("ends with %"), "ends with ");
}

TEST(Format, BufferTakesAtMostSizeBytesAndCountsTheWholeText) {
    char buffer[8];
    memset(buffer, 'x', sizeof buffer);
    // Size 4 holds "123" and the terminator, leaves byte 4 untouched, and still returns 5 for the
    // full text.
    EXPECT_EQ(teko_format_buffer(buffer, 4, "%d", 12345), 5);
    EXPECT_STREQ(buffer, "123");
    EXPECT_EQ(buffer[4], 'x');
    EXPECT_EQ(teko_format_buffer(buffer, 1, "abc"), 3);
    EXPECT_STREQ(buffer, "");
    // A null buffer of size 0 only counts: "abc-42" is 6 characters.
    EXPECT_EQ(teko_format_buffer(nullptr, 0, "%s-%d", "abc", 42), 6);
}

TEST(Format, CallbackReceivesEveryCharacter) {
    std::string received;
    const int count =
        teko_format([](char c, void* context) { static_cast<std::string*>(context)->push_back(c); },
                    &received, "%s=%04d", "id", 7);
    EXPECT_EQ(received, "id=0007");
    EXPECT_EQ(count, 7);
}

}  // namespace
