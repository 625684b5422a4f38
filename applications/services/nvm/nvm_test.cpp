/*
 * Tests run the storage service in the harness's thread against a simulated NVM3 store that is
 * reset at the start of each test. The first test drives objects and counters through the public
 * calls, checking sizes, partial reads and failures. The second test checks that starting the
 * service twice halts the system.
 */
#include "nvm/nvm.h"

#include <gtest/gtest.h>

#include "nvm3_sim.h"
#include "teko/core/record.h"
#include "teko/testing/harness.h"

namespace {

// The NWP is up: what the Wi-Fi service announces.
Nvm* start_nvm() {
    // The variable is static so that the "wifi" record still points at something valid after this
    // function returns; nvm_on_system_start waits on that record, so it has to exist first.
    static int wifi_record = 0;
    teko_record_create("wifi", &wifi_record);
    nvm_on_system_start();
    return static_cast<Nvm*>(teko_record_open("nvm"));
}

TEST(Nvm, ObjectsAndCounters) {
    nwp::nvm3_reset("");
    auto run = teko::testing::run_in_thread([] {
        Nvm* nvm = start_nvm();
        // The 99 is a sentinel: after the failed lookup it has to stay 99, because the length is
        // only written for a key that exists.
        size_t length = 99;
        EXPECT_FALSE(nvm_exists(nvm, NvmKeyBlePairingData, &length));
        EXPECT_EQ(length, 99u);
        uint8_t bond[118] = {1, 2, 3};
        ASSERT_TRUE(nvm_write(nvm, NvmKeyBlePairingData, bond, sizeof(bond)));
        EXPECT_TRUE(nvm_exists(nvm, NvmKeyBlePairingData, &length));
        EXPECT_EQ(length, 118u);
        EXPECT_TRUE(nvm_exists(nvm, NvmKeyBlePairingData, nullptr));
        uint8_t part[2] = {};
        // Offset 1 with length 2 reads bond[1] and bond[2], which are 2 and 3.
        ASSERT_TRUE(nvm_read_partial(nvm, NvmKeyBlePairingData, part, 1, 2));
        EXPECT_EQ(part[0], 2);
        EXPECT_EQ(part[1], 3);
        uint8_t back[118] = {};
        // A length of 117, shorter than the stored 118 bytes, is reported as a failure.
        EXPECT_FALSE(nvm_read(nvm, NvmKeyBlePairingData, back, 117));
        EXPECT_TRUE(nvm_read(nvm, NvmKeyBlePairingData, back, 118));

        uint32_t value = 0;
        EXPECT_FALSE(nvm_read_counter(nvm, NvmKeyCryptoAccessMode, &value));
        ASSERT_TRUE(nvm_write_counter(nvm, NvmKeyCryptoAccessMode, 7));
        ASSERT_TRUE(nvm_read_counter(nvm, NvmKeyCryptoAccessMode, &value));
        EXPECT_EQ(value, 7u);
        EXPECT_TRUE(nvm_delete(nvm, NvmKeyCryptoAccessMode));
        // Deleting a key that is already gone returns false.
        EXPECT_FALSE(nvm_delete(nvm, NvmKeyCryptoAccessMode));
    });
    // An empty halt message means no check failed while the test body ran.
    EXPECT_EQ(run.halt_message, "");
    EXPECT_NE(run.log.find("[I][Nvm]"), std::string::npos);
    EXPECT_NE(run.log.find("Init OK"), std::string::npos);
}

TEST(Nvm, ASecondStartStopsTheSystem) {
    nwp::nvm3_reset("");
    auto run = teko::testing::run_in_thread([] {
        start_nvm();
        // At this point "nvm" already exists, so nvm_started() is true and the check fails.
        nvm_on_system_start();
    });
    // The first start completed; the second one, and nothing else, failed its check.
    EXPECT_EQ(run.reason, sim::StopReason::kHalted);
    EXPECT_EQ(run.halt_message, "teko_check failed");
    const size_t started = run.log.find("[I][Nvm]");
    ASSERT_NE(started, std::string::npos) << run.log;
    EXPECT_NE(run.log.find("[CRASH][Test] teko_check failed", started), std::string::npos)
        << run.log;
}

}  // namespace
