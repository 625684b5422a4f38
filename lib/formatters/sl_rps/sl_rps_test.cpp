/*
 * Checks the network processor version text against expected strings, and checks that null
 * arguments stop the thread at a failed check. Each case runs inside run_in_thread, whose result
 * carries a stop reason and a halt message. format() expects a normal stop and returns the text
 * that was produced.
 */
#include "sl_rps/sl_rps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "teko/core/string.h"
#include "teko/testing/harness.h"

namespace {

using teko::testing::run_in_thread;

// The string starts with text already in it, so an exact match also shows that formatting replaces
// the earlier content rather than adding to it.
std::string format(const SlRpsNwpVersion& version) {
    std::string text;
    const auto run = run_in_thread([&] {
        TekoString* string = teko_string_alloc_set_str("previous text");
        sl_rps_format_nwp_version(string, &version);
        text = teko_string_get_cstr(string);
        teko_string_free(string);
    });
    // A halt inside the thread leaves text empty; this expectation reports the halt message
    // alongside the mismatch.
    EXPECT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    return text;
}

TEST(SlRpsTest, VersionText) {
    // Chip and ROM ids run together in hexadecimal without padding; the order of the decimal
    // parts is not the order of the record.
    EXPECT_EQ(format({.major = 1,
                      .minor = 2,
                      .patch = 3,
                      .build = 4,
                      .security = 5,
                      .rom_id = 0x0b,
                      .chip_id = 0x1c,
                      .customer_id = 7}),
              "1cb.1.2.5.3.7.4");
    // Edge values: 255 prints as three decimal digits, a zero ROM id still prints as a single 0,
    // and the hex digits come out lowercase even though the chip id is written as 0xAB.
    EXPECT_EQ(format({.major = 255,
                      .minor = 0,
                      .patch = 200,
                      .build = 99,
                      .security = 0,
                      .rom_id = 0,
                      .chip_id = 0xAB,
                      .customer_id = 255}),
              "ab0.255.0.0.200.255.99");
}

TEST(SlRpsTest, NullArgumentsAreFailedChecks) {
    const SlRpsNwpVersion version{};
    // A null string is checked first, so the thread halts before the version is read.
    auto run = run_in_thread([&] { sl_rps_format_nwp_version(nullptr, &version); });
    EXPECT_EQ(run.reason, sim::StopReason::kHalted);
    run = run_in_thread([] {
        // The string is valid here, so the halt comes from the version check; the thread stops at
        // that check and the string is never freed.
        TekoString* string = teko_string_alloc();
        sl_rps_format_nwp_version(string, nullptr);
    });
    EXPECT_EQ(run.reason, sim::StopReason::kHalted);
    EXPECT_THAT(run.halt_message, ::testing::HasSubstr("teko_check failed"));
}

}  // namespace
