/*
 * Unit tests for CRC-32, hex conversion, strict integer parsing, property output and cycle-counter
 * timers. The property and timer tests run their bodies through `run_in_thread`. They carry
 * results out through captured variables and check them after the run. They also confirm the run
 * ended on its condition rather than halting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/sim.h"
#include "teko/core/string.h"
#include "teko/testing/harness.h"
#include "toolbox/crc32.h"
#include "toolbox/hex.h"
#include "toolbox/precise_timer.h"
#include "toolbox/property.h"
#include "toolbox/strint.h"

namespace {

using teko::testing::run_in_thread;

// A halt, such as a failed `teko_check`, ends the run with a different stop reason. The halt
// message is printed to show why.
void expect_completed(const teko::testing::FirmwareRun& run) {
    EXPECT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
}

TEST(Crc32Test, StandardCheckValueAndContinuation) {
    const char digits[] = "123456789";
    // This is the well-known CRC-32 check value for "123456789".
    EXPECT_EQ(crc32_calc_buffer(0, digits, 9), 0xCBF43926u);
    // The CRC of the first five bytes is passed as the starting value of the rest, so a split
    // computation must give the same result.
    EXPECT_EQ(crc32_calc_buffer(crc32_calc_buffer(0, digits, 5), digits + 5, 4), 0xCBF43926u);
    // With no bytes and a starting value of 0, the result is 0.
    EXPECT_EQ(crc32_calc_buffer(0, digits, 0), 0u);
    const uint8_t all_ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(crc32_calc_buffer(0, all_ones, 4), 0xFFFFFFFFu);
    // Every table entry once.
    uint8_t every_byte[256];
    for (unsigned i = 0; i < 256; ++i) {
        every_byte[i] = static_cast<uint8_t>(i);
    }
    EXPECT_EQ(crc32_calc_buffer(0, every_byte, sizeof every_byte), 0x29058C73u);
}

// The word-at-a-time loop against the bit-at-a-time definition, for every length around the word
// boundaries and every misalignment of the start.
TEST(Crc32Test, MatchesTheBitwiseDefinitionAtEveryLengthAndAlignment) {
    // Reference implementation, one bit at a time. It starts from all ones, shifts right, XORs the
    // polynomial whenever the low bit is set, and inverts the result at the end.
    auto bitwise = [](const uint8_t* bytes, size_t size) {
        uint32_t crc = 0xFFFFFFFFu;
        for (size_t i = 0; i < size; ++i) {
            crc ^= bytes[i];
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
            }
        }
        return ~crc;
    };
    std::array<uint8_t, 48> data{};
    for (size_t i = 0; i < data.size(); ++i) {
        // The multiplier 167 is odd, so the 48 byte values are all distinct.
        data[i] = static_cast<uint8_t>(i * 167u + 13u);
    }
    // Starts 0 to 3 cover every offset within a 4-byte word, and each start is tried with every
    // size up to the end of the array.
    for (size_t start = 0; start < 4; ++start) {
        for (size_t size = 0; start + size <= data.size(); ++size) {
            EXPECT_EQ(crc32_calc_buffer(0, data.data() + start, size),
                      bitwise(data.data() + start, size))
                << "start " << start << " size " << size;
        }
    }
}

TEST(HexTest, NibblesAndPairs) {
    // The output is given a known value, so that failed calls below can be shown to leave it
    // unchanged.
    uint8_t nibble = 0x55;
    EXPECT_TRUE(hex_char_to_hex_nibble('7', &nibble));
    EXPECT_EQ(nibble, 7);
    EXPECT_TRUE(hex_char_to_hex_nibble('b', &nibble));
    EXPECT_EQ(nibble, 11);
    EXPECT_TRUE(hex_char_to_hex_nibble('F', &nibble));
    EXPECT_EQ(nibble, 15);
    // These are the ASCII neighbours of the valid ranges: '/' and ':' around the digits, '@'
    // before 'A', and '`' before 'a', plus the first letters past 'f'.
    for (char bad : {'g', 'G', ' ', '/', ':', '@', '`'}) {
        EXPECT_FALSE(hex_char_to_hex_nibble(bad, &nibble)) << bad;
        EXPECT_EQ(nibble, 15);
    }
    uint8_t value = 0;
    EXPECT_TRUE(hex_char_to_uint8('a', '5', &value));
    EXPECT_EQ(value, 0xA5);
    // A second character that is not hex makes the pair fail.
    EXPECT_FALSE(hex_char_to_uint8('a', 'x', &value));
}

struct HexCase {
    const char* text;
    size_t capacity;
    bool result;
    std::vector<uint8_t> bytes;
};

TEST(HexTest, StringToBytes) {
    // `written` counts the bytes stored even when the call fails, as the "0aZZ11" case shows. An
    // empty text or zero capacity gives false with nothing written.
    const HexCase cases[] = {
        {"0aFF", 2, true, {0x0A, 0xFF}},
        {"0aF", 2, true, {0x0A}},           // a trailing odd character is ignored
        {"zz", 2, false, {}},               // nothing valid
        {"0aZZ11", 3, false, {0x0A}},       // stops at the first invalid pair
        {"010203", 2, true, {0x01, 0x02}},  // no more than fits
        {"", 4, false, {}},
        {"01", 0, false, {}},
    };
    for (const HexCase& c : cases) {
        std::array<uint8_t, 4> bytes{};
        // The value 99 shows that `written` is set on every path, failures included.
        size_t written = 99;
        EXPECT_EQ(hex_string_to_bytes(c.text, bytes.data(), c.capacity, &written), c.result)
            << c.text;
        // This must be an assertion, because the next line slices the array by `written` and would
        // run past its end if the count were wrong.
        ASSERT_EQ(written, c.bytes.size()) << c.text;
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + written), c.bytes) << c.text;
    }
    std::array<uint8_t, 2> bytes{};
    // A null `written` pointer is accepted.
    EXPECT_TRUE(hex_string_to_bytes("beef", bytes.data(), bytes.size(), nullptr));
    EXPECT_EQ(bytes[1], 0xEF);
}

struct StrintCase {
    const char* text;
    uint8_t base;
    StrintParseError error;
    uint32_t value;
    size_t end;  // offset of `end` on success
};

TEST(StrintTest, Uint32) {
    const StrintCase cases[] = {
        {"  +42abc", 10, StrintParseNoError, 42, 5},
        {"-42", 10, StrintParseSignError, 0, 0},
        {"+-1", 10, StrintParseSignError, 0, 0},
        {"4294967295", 10, StrintParseNoError, 0xFFFFFFFFu, 10},
        {"4294967296", 10, StrintParseOverflowError, 0, 0},
        {"", 10, StrintParseAbsentError, 0, 0},
        {"abc", 10, StrintParseAbsentError, 0, 0},
        {"0", 10, StrintParseNoError, 0, 1},
        {"0x", 0, StrintParseAbsentError, 0, 0},
        {"0x10", 10, StrintParseNoError, 10, 4},  // the prefix is consumed, the digits are decimal
        {"0x1F", 0, StrintParseNoError, 0x1F, 4},
        {"0XfF", 0, StrintParseNoError, 0xFF, 4},
        {"0b101", 0, StrintParseNoError, 5, 5},
        {"017", 0, StrintParseNoError, 15, 3},
        {"09", 0, StrintParseNoError, 0, 1},  // the lone octal zero; 9 is no octal digit
        {"\t\r\n 7 ", 0, StrintParseNoError, 7, 5},
        {"zz", 36, StrintParseNoError, 35 * 36 + 35, 2},
        {"0xFFFFFFFF", 0, StrintParseNoError, 0xFFFFFFFFu, 10},
        {"0x100000000", 0, StrintParseOverflowError, 0, 0},
    };
    for (const StrintCase& c : cases) {
        // These starting values show that both outputs stay unwritten on every error.
        uint32_t value = 12345;
        char* end = nullptr;
        EXPECT_EQ(strint_to_uint32(c.text, &end, &value, c.base), c.error) << c.text;
        if (c.error == StrintParseNoError) {
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_EQ(end, c.text + c.end) << c.text;
        } else {
            EXPECT_EQ(value, 12345u) << c.text;
            EXPECT_EQ(end, nullptr) << c.text;
        }
    }
    // Both output pointers may be null.
    EXPECT_EQ(strint_to_uint32("5", nullptr, nullptr, 10), StrintParseNoError);
}

TEST(StrintTest, Int32AndUint16Limits) {
    int32_t value = 0;
    // This succeeds because the negative limit admits one more than INT32_MAX.
    EXPECT_EQ(strint_to_int32("-2147483648", nullptr, &value, 0), StrintParseNoError);
    EXPECT_EQ(value, INT32_MIN);
    EXPECT_EQ(strint_to_int32("2147483647", nullptr, &value, 0), StrintParseNoError);
    EXPECT_EQ(value, INT32_MAX);
    EXPECT_EQ(strint_to_int32("2147483648", nullptr, &value, 0), StrintParseOverflowError);
    EXPECT_EQ(strint_to_int32("-2147483649", nullptr, &value, 0), StrintParseOverflowError);
    // The sign comes before the prefix. The magnitude 16 is then negated.
    EXPECT_EQ(strint_to_int32("-0x10", nullptr, &value, 0), StrintParseNoError);
    EXPECT_EQ(value, -16);
    EXPECT_EQ(strint_to_int32("--1", nullptr, &value, 0), StrintParseSignError);

    uint16_t small = 0;
    EXPECT_EQ(strint_to_uint16("65535", nullptr, &small, 10), StrintParseNoError);
    EXPECT_EQ(small, 65535);
    EXPECT_EQ(strint_to_uint16("65536", nullptr, &small, 10), StrintParseOverflowError);
    // An unsigned type rejects the minus sign itself, so the error is a sign error, not an
    // overflow.
    EXPECT_EQ(strint_to_uint16("-1", nullptr, &small, 10), StrintParseSignError);
}

struct Property {
    std::string key;
    std::string value;
    bool last;
};

void collect(const char* key, const char* value, bool last, void* context) {
    // The callback's context is the vector of collected properties.
    static_cast<std::vector<Property>*>(context)->push_back({key, value, last});
}

TEST(PropertyTest, JoinsKeyPartsAndFormatsTheValue) {
    std::vector<Property> seen;
    expect_completed(run_in_thread([&seen] {
        // The key and value strings are allocated inside the thread body and freed at its end.
        PropertyValueContext ctx{
            teko_string_alloc(), teko_string_alloc(), collect, '_', false, &seen};
        // The three strings are the key parts, and 917 is the argument for "%d".
        property_value_out(&ctx, "%d", 3, "sl", "firmware", "target", 917);
        // With a null format, the one string after the key parts is copied as the value.
        property_value_out(&ctx, nullptr, 1, "single", "plain text");
        ctx.sep = '.';
        ctx.last = true;
        // "%s-%02x" takes "x" and 7, giving "x-07", and the key becomes "a.b" with the new
        // separator.
        property_value_out(&ctx, "%s-%02x", 2, "a", "b", "x", 7);
        teko_string_free(ctx.key);
        teko_string_free(ctx.value);
    }));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].key, "sl_firmware_target");
    EXPECT_EQ(seen[0].value, "917");
    EXPECT_FALSE(seen[0].last);
    EXPECT_EQ(seen[1].key, "single");
    EXPECT_EQ(seen[1].value, "plain text");
    EXPECT_EQ(seen[2].key, "a.b");
    EXPECT_EQ(seen[2].value, "x-07");
    EXPECT_TRUE(seen[2].last);
}

// This condition never holds, so a wait on it can only end by expiry.
bool never(void*) {
    return false;
}
// This condition always holds, so a wait on it returns at its first check.
bool always(void*) {
    return true;
}

// Becomes true exactly when the timer has run out.
bool when_expired(void* context) {
    return precise_timer_is_expired(*static_cast<PreciseTimer*>(context));
}

TEST(PreciseTimerTest, DeadlinesOnTheCycleCounter) {
    sim::Nanoseconds waited = 0;
    expect_completed(run_in_thread([&waited] {
        // A 50 µs deadline.
        PreciseTimer timer = precise_timer_create(50);
        EXPECT_FALSE(precise_timer_is_expired(timer));
        // The condition holds before expiry, so the wait returns true at once.
        EXPECT_TRUE(precise_timer_wait_for(timer, always, nullptr));
        const sim::Nanoseconds start = sim::Simulation::current()->now();
        // This wait spins until the same timer runs out. The simulated time it takes is recorded
        // for the bounds checked after the run.
        EXPECT_FALSE(precise_timer_wait_for(timer, never, nullptr));
        waited = sim::Simulation::current()->now() - start;
        EXPECT_TRUE(precise_timer_is_expired(timer));

        PreciseTimer late = precise_timer_create(20);
        EXPECT_FALSE(precise_timer_wait_for(late, when_expired, &late));
    }));
    // The measured wait is allowed 1 µs either side of the 50 µs timeout.
    EXPECT_GE(waited, 49'000u);
    EXPECT_LE(waited, 51'000u);
}

TEST(PreciseTimerTest, RefusesTimeoutsBeyondTheCounter) {
    // For a rate of 180 or more cycles per µs, this timeout is not below 0xFFFFFFFF /
    // cycles_per_us, so `teko_check` halts the run.
    const auto run = run_in_thread([] { precise_timer_create(0xFFFFFFFFu / 180); });
    EXPECT_EQ(run.reason, sim::StopReason::kHalted);
    EXPECT_THAT(run.halt_message, ::testing::HasSubstr("teko_check failed"));
}

}  // namespace
