// The property list on a device whose network processor was never started: everything the chip
// itself knows, and "unknown" for what only the NWP could tell.
#include "teko_hal/info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "flash_sim.h"
#include "teko/core/record.h"
#include "teko/testing/harness.h"
#include "version/version.h"

namespace {

using teko::testing::run_in_thread;
using ::testing::HasSubstr;

// One callback invocation, in arrival order.
struct Property {
    std::string key;
    std::string value;
    bool last;
};

// Context must be a std::vector<Property>*; the strings are copied because info.cpp frees its key
// and value strings when teko_hal_info_get returns.
void collect(const char* key, const char* value, bool last, void* context) {
    static_cast<std::vector<Property>*>(context)->push_back({key, value, last});
}

struct InfoRun {
    std::vector<Property> properties;
    teko::testing::FirmwareRun run;

    // Returns the first match; a missing key gives "<missing key>" so a failing EXPECT names the
    // key.
    std::string value(const std::string& key) const {
        for (const Property& property : properties) {
            if (property.key == key) {
                return property.value;
            }
        }
        return "<missing " + key + ">";
    }
};

// Empties the simulated NWP flash, loads the given boot record into the chip model and creates the
// "wifi" record that read_nwp_info opens, then collects properties with '_' as separator. The
// result is returned even after a failed run, and the EXPECT reports the failure.
InfoRun info_with_boot_record(const TekoHalInfo917Mbr& record) {
    nwp::flash_reset("");
    InfoRun result;
    result.run = run_in_thread([&] {
        chip::Chip::current()->boot_record().set_fields(record);
        static int nwp_up = 0;
        teko_record_create("wifi", &nwp_up);
        teko_hal_info_get(collect, '_', &result.properties);
    });
    EXPECT_EQ(result.run.reason, sim::StopReason::kCondition) << result.run.halt_message;
    return result;
}

// Twenty-seven keys in emission order; the last flag must be true on the final entry only.
TEST(TekoHalInfoTest, EveryPropertyInOrderWithOnlyTheLastMarked) {
    const InfoRun info = info_with_boot_record({});
    const std::vector<std::string> keys = {"sl_firmware_commit",
                                           "sl_firmware_commit_dirty",
                                           "sl_firmware_branch",
                                           "sl_firmware_version",
                                           "sl_firmware_builddate",
                                           "sl_firmware_target",
                                           "sl_firmware_api_major",
                                           "sl_firmware_api_minor",
                                           "sl_firmware_origin_fork",
                                           "sl_firmware_origin_git",
                                           "sl_wifi_mac",
                                           "sl_ble_mac",
                                           "sl_nwp_firmware",
                                           "sl_nwp_antirollback",
                                           "sl_nwp_signature",
                                           "sl_nwp_encrypt",
                                           "sl_nwp_secureboot",
                                           "sl_m4_antirollback",
                                           "sl_m4_signature",
                                           "sl_m4_encrypt",
                                           "sl_m4_secureboot",
                                           "sl_m4_encryptionmode",
                                           "sl_m4_accessfromtass",
                                           "sl_m4_debug",
                                           "sl_enclave_valid",
                                           "sl_nwp_debug",
                                           "sl_mbr_variant"};
    // ASSERT so that the indexing below stays in range.
    ASSERT_EQ(info.properties.size(), keys.size());
    for (size_t i = 0; i < keys.size(); i++) {
        EXPECT_EQ(info.properties[i].key, keys[i]);
        EXPECT_EQ(info.properties[i].last, i + 1 == keys.size()) << keys[i];
    }
    const Version* version = version_get();
    EXPECT_EQ(info.value("sl_firmware_commit"), version->git_hash);
    EXPECT_EQ(info.value("sl_firmware_commit_dirty"), version->build_is_dirty ? "true" : "false");
    EXPECT_EQ(info.value("sl_firmware_target"), std::to_string(version->target));
    EXPECT_EQ(info.value("sl_firmware_api_major"), "0");
    EXPECT_EQ(info.value("sl_firmware_api_minor"), "0");
    EXPECT_EQ(info.value("sl_firmware_origin_fork"), "Official");
    // An erased key store is not a valid enclave.
    EXPECT_EQ(info.value("sl_enclave_valid"), "false");
}

// With no NWP running, every read attempt fails, so all three values stay "unknown" and the error
// appears exactly once despite ten attempts.
TEST(TekoHalInfoTest, AnNwpThatNeverStartedLeavesItsValuesUnknown) {
    const InfoRun info = info_with_boot_record({});
    EXPECT_EQ(info.value("sl_wifi_mac"), "unknown");
    EXPECT_EQ(info.value("sl_ble_mac"), "unknown");
    EXPECT_EQ(info.value("sl_nwp_firmware"), "unknown");
    const size_t first = info.run.log.find("Failed to get NWP info");
    ASSERT_NE(first, std::string::npos) << info.run.log;
    // Searching again from just past the first hit shows there is no second occurrence.
    EXPECT_EQ(info.run.log.find("Failed to get NWP info", first + 1), std::string::npos);
    EXPECT_THAT(info.run.log, HasSubstr("[E][TekoHalInfo] "));
}

// Traced through emit_security: ta_encrypt_firmware 2 gives "xts", m4_fw_encryption_mode 3 gives
// "unknown", the disable_*_jtag flags set to 1 give debug "false", and
// disable_m4_access_frm_tass_sec left 0 gives accessfromtass "true".
TEST(TekoHalInfoTest, BootRecordFields) {
    TekoHalInfo917Mbr record{};
    record.ta_anti_roll_back = 1;
    record.ta_encrypt_firmware = 2;
    record.m4_digital_signature_validation = 1;
    record.m4_encrypt_firmware = 1;
    record.m4_fw_encryption_mode = 3;
    record.disable_m4_jtag = 1;
    record.disable_ta_jtag = 1;
    record.mbr_variant = 0x0a;
    const InfoRun info = info_with_boot_record(record);
    EXPECT_EQ(info.value("sl_nwp_antirollback"), "true");
    EXPECT_EQ(info.value("sl_nwp_signature"), "false");
    EXPECT_EQ(info.value("sl_nwp_encrypt"), "xts");
    EXPECT_EQ(info.value("sl_nwp_secureboot"), "false");
    EXPECT_EQ(info.value("sl_m4_antirollback"), "false");
    EXPECT_EQ(info.value("sl_m4_signature"), "true");
    EXPECT_EQ(info.value("sl_m4_encrypt"), "true");
    EXPECT_EQ(info.value("sl_m4_secureboot"), "false");
    EXPECT_EQ(info.value("sl_m4_encryptionmode"), "unknown");
    // The record holds prohibitions; the properties say what is allowed.
    EXPECT_EQ(info.value("sl_m4_accessfromtass"), "true");
    EXPECT_EQ(info.value("sl_m4_debug"), "false");
    EXPECT_EQ(info.value("sl_nwp_debug"), "false");
    EXPECT_EQ(info.value("sl_mbr_variant"), "0a");
}

// The named fields sit at the bytes and bits the boot loader uses.
TEST(TekoHalInfoTest, BootRecordLayout) {
    struct Case {
        size_t byte;
        uint8_t bits;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {337, 1u << 6, "sl_nwp_secureboot", "true"},
        {337, 1u << 7, "sl_nwp_antirollback", "true"},
        {338, 1u << 0, "sl_nwp_signature", "true"},
        {338, 1u << 1, "sl_m4_antirollback", "true"},
        {338, 1u << 2, "sl_m4_signature", "true"},
        {343, 1u << 1, "sl_nwp_encrypt", "ctr"},
        {343, 3u << 1, "sl_nwp_encrypt", "unknown"},
        {345, 1u << 4, "sl_m4_secureboot", "true"},
        {345, 1u << 5, "sl_m4_encrypt", "true"},
        {351, 1u << 4, "sl_nwp_debug", "false"},
        {354, 1u << 2, "sl_m4_debug", "false"},
        {354, 1u << 4, "sl_m4_accessfromtass", "false"},
        {357, 2u << 4, "sl_m4_encryptionmode", "xts"},
        {404, 0xc3, "sl_mbr_variant", "c3"},
        // Neighbouring bits belong to the boot loader and change nothing.
        {337, 0x3f, "sl_nwp_secureboot", "false"},
        {343, 0xf9, "sl_nwp_encrypt", "none"},
        {357, 0xcf, "sl_m4_encryptionmode", "none"},
    };
    for (const Case& c : cases) {
        // A fresh zeroed buffer per case keeps the cases from affecting each other; memcpy builds
        // the record from raw bytes.
        uint8_t bytes[sizeof(TekoHalInfo917Mbr)] = {};
        bytes[c.byte] = c.bits;
        TekoHalInfo917Mbr record;
        std::memcpy(&record, bytes, sizeof(record));
        // Every case is a full firmware run with its own boot record.
        EXPECT_EQ(info_with_boot_record(record).value(c.key), c.value)
            << "byte " << c.byte << " bits 0x" << std::hex << int(c.bits);
    }
}

TEST(TekoHalInfoTest, EncryptionModesAndApiVersion) {
    EXPECT_STREQ(teko_hal_info_get_encryption_mode(0), "none");
    EXPECT_STREQ(teko_hal_info_get_encryption_mode(1), "ctr");
    EXPECT_STREQ(teko_hal_info_get_encryption_mode(2), "xts");
    EXPECT_STREQ(teko_hal_info_get_encryption_mode(3), "unknown");
    // Starting at 7 shows that teko_hal_info_get_api_version writes both outputs rather than
    // leaving them.
    uint16_t major = 7;
    uint16_t minor = 7;
    teko_hal_info_get_api_version(&major, &minor);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, 0);
}

}  // namespace
