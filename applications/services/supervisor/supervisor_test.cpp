/*
 * Runs the supervisor service on a simulated fresh device and judges it only by the halt message
 * and the log it leaves. Each test starts the service thread, then changes the key store or flips
 * a flash bit during timed delays, so the supervisor's periodic checks see a missing, valid or
 * unreadable device key. The expected counts of log lines follow from those delays.
 */
#include "supervisor/supervisor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys_test_support.h"
#include "teko/core/thread.h"
#include "teko_hal/crypto.h"
#include "teko_hal/key_storage.h"

namespace {

// Counts the occurrences of what in text. The search resumes one character past each hit, so
// overlapping matches count: count("aaa", "aa") is 2.
size_t count(const std::string& text, const std::string& what) {
    size_t found = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        found++;
    }
    return found;
}

// Generates a random ECDSA P-256 private key and stores it in the main partition under id 0x11,
// the id the TLS service uses for its device key.
void store_device_key() {
    TekoHalCryptoKey* key = nullptr;
    ASSERT_EQ(teko_hal_crypto_gen_random_key(&key, TekoHalCryptoKeyTypeEcdsaPriv256),
              TekoHalCryptoStatusOk);
    ASSERT_EQ(teko_hal_crypto_storage_write(key, TekoHalCryptoPartitionMain, 0x11),
              TekoHalCryptoStatusOk);
    teko_hal_crypto_key_free(key);
}

// The stored device key no longer reads back (a data bit flipped on flash).
void break_device_key() {
    // Reads the current flash image and writes back the byte at offset 28 with its lowest bit
    // flipped.
    uint8_t byte = nwp::flash_contents()[28] ^ 1;
    nwp::flash_store(28, std::vector<uint8_t>{byte});
}

void start_supervisor() {
    TekoThread* thread = teko_thread_alloc_service("Supervisor", 2048, supervisor_srv, nullptr);
    teko_thread_start(thread);
}

TEST(Supervisor, HealthyOrUnprovisionedKeysPassQuietly) {
    auto run = keys_test::run_on_fresh_device([] {
        start_supervisor();
        // Starts with no key, so the first polls see an unprovisioned device. A valid key then
        // appears and must also pass without a failure line.
        teko_delay_ms(5500);
        store_device_key();
        teko_delay_ms(5000);
    });
    EXPECT_EQ(run.halt_message, "");
    EXPECT_EQ(count(run.log, "Health check failed"), 0u);
}

TEST(Supervisor, TenFailuresAreForgivenTheEleventhStopsTheSystem) {
    auto run = keys_test::run_on_fresh_device([] {
        store_device_key();
        break_device_key();
        start_supervisor();
        teko_delay_ms(10500);  // ten failing polls
        // Wiping the partition removes the broken key, so the next polls stop failing.
        ASSERT_EQ(teko_hal_crypto_storage_wipe(TekoHalCryptoPartitionMain), TekoHalCryptoStatusOk);
        teko_delay_ms(11000);  // a quiet period resets the count
        store_device_key();
        break_device_key();
        teko_delay_ms(10000);  // ten more
        teko_delay_ms(5000);   // the eleventh stops the system
    });
    EXPECT_EQ(run.halt_message, "Error threshold exceeded");
    // 21 is the ten failures of the first phase plus the eleven of the second. The reset in
    // between is what keeps the first ten from adding to the second run.
    EXPECT_EQ(count(run.log, "Health check failed: TlsCrypto"), 21u);
    EXPECT_EQ(count(run.log, "Resetting error count"), 1u);
    EXPECT_NE(run.log.find("[W][Supervisor]"), std::string::npos);
}

}  // namespace
