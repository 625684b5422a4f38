/*
 * Tests the `crypto` console command by capturing everything it prints and matching the text. Each
 * test runs its commands inside keys_test::run_on_fresh_device, which returns a result with a halt
 * message that the tests expect to be empty. The crypto helper routes the thread's stdout into a
 * string for one call and restores it afterwards. Assertions match exact CRLF line sequences,
 * including the final RET line.
 */
#include "system/crypto_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "keys_test_support.h"
#include "teko/core/string.h"
#include "teko/core/thread.h"

namespace {

using ::testing::HasSubstr;

void capture(const char* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(data, size);
}

// Runs `crypto <args>` in the calling thread and returns what it printed.
std::string crypto(const char* args) {
    std::string output;
    teko_thread_set_stdout_callback(capture, &output);
    TekoString* text = teko_string_alloc_set_str(args);
    crypto_command(nullptr, text, nullptr);
    teko_string_free(text);
    // Flushed before the callback is removed, so buffered output still reaches `output`.
    teko_thread_stdout_flush();
    teko_thread_set_stdout_callback(nullptr, nullptr);
    return output;
}

// Counts overlapping matches too, since each search resumes one character after the last hit.
size_t count(const std::string& text, const std::string& what) {
    size_t found = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        found++;
    }
    return found;
}

TEST(CryptoCommand, DumpListsTheWholeRegion) {
    std::string out;
    auto run = keys_test::run_on_fresh_device([&out] { out = crypto("dump"); });
    EXPECT_EQ(run.halt_message, "");
    // Twenty 1024-byte reads cover a 0x5000-byte region, so the last chunk starts at 0x4c00.
    EXPECT_EQ(count(out, "Read data from NWP flash address:: 0x"), 20u);
    EXPECT_THAT(out, HasSubstr("Read data from NWP flash address:: 0x00004c00\r\n00004c00: ff ff"));
    // 20 chunks of 32 lines each; ": " occurs only after the offset, so each all-0xff line matches
    // exactly once.
    EXPECT_EQ(count(out, ": ff ff ff"), 640u);
    std::string last_line = "00004fe0: ";
    for (int i = 0; i < 32; ++i) {
        last_line += "ff ";
    }
    EXPECT_THAT(out, HasSubstr(last_line + "\r\nRET: 0\r\n"));
}

TEST(CryptoCommand, DumpStopsAtAFailedRead) {
    std::string out;
    auto run = keys_test::run_on_fresh_device([&out] {
        nwp::flash_fail(nwp::FlashCommand::kRead, 1, 1);
        out = crypto("dump");
    });
    // The read at 0x400 fails with status 1, so exactly two address lines appear and the dump ends
    // with RET: 1.
    EXPECT_THAT(out, HasSubstr("Read data from NWP flash address:: 0x00000400\r\n"
                               "Error: Failed to read from NWP flash:: 0x00000001\r\nRET: 1\r\n"));
    EXPECT_EQ(count(out, "Read data from NWP flash address"), 2u);
}

TEST(CryptoCommand, WrappingUnavailable) {
    nwp::CryptoOptions options;
    options.wrapping_available = false;
    std::string write;
    std::string gen;
    std::string csr;
    auto run = keys_test::run_on_fresh_device(
        [&] {
            // Type 2 is AES-256 and 32 bytes are given; the write fails at the wrap step, before
            // storage.
            write = crypto(
                "write 0 2 5 1 32 "
                "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
            gen = crypto("gen 0 8 11 1");
            // The id prints as "12" because show_status writes ids in unpadded hex, and type 8 is
            // ECDSA private 256.
            csr = crypto("gen_csr 0 12 0 CN=x");
        },
        options);
    EXPECT_THAT(write,
                HasSubstr("Wrapping the key\r\nKey wrapping is unavailable on this device\r\n"));
    EXPECT_THAT(write, HasSubstr("RET: 1"));
    EXPECT_THAT(gen, HasSubstr("Generated public key successfully\r\n"
                               "Error: Key wrapping is unsupported\r\nRET: 1\r\n"));
    // gen_csr stores the plain key instead.
    EXPECT_THAT(csr,
                HasSubstr("Key wrapping is unsupported\r\nGenerated private key successfully\r\n"
                          "Key 0:8:12 write private key SUCCESS\r\nRET: 0\r\n"));
    EXPECT_EQ(run.halt_message, "");
}

}  // namespace
