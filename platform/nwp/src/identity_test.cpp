/*
 * Tests for the "identity" world section and the firmware-version request. Sections are parsed
 * with World::parse and applied to a fresh Chip's boot record. The tests then read the record back
 * as bytes and over the chip's bus.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "chip/chip.h"
#include "identity_sim.h"
#include "kernel/sim.h"
#include "nwp/wifi.h"
#include "world.h"

namespace nwp {
namespace {

using ::testing::HasSubstr;

// Applies `text` as the identity section to a fresh chip; the error, or "" when it applied.
std::string apply(const std::string& text, chip::Chip& chip) {
    std::string error;
    auto world = World::parse(text, "test.json", &error);
    if (!world) {
        return error;
    }
    return identity_apply_world(world->section("identity"), chip.boot_record(), &error) ? ""
                                                                                        : error;
}

// Each value lands in a fixed byte at a bit position: ta_secure_boot_enable is bit 6 of byte 337,
// ta_encrypt_firmware is bits 1..2 of byte 343, m4_fw_encryption_mode is bits 4..5 of byte 357,
// and mbr_variant is byte 404.
TEST(IdentityWorldTest, EveryMemberReachesTheNwpAndTheBootRecord) {
    sim::Simulation simulation;
    chip::Chip chip(simulation);
    ASSERT_EQ(apply(R"({"identity": {
        "nwp_firmware": {"chip_id": 28, "rom_id": 11, "major": 1, "minor": 2, "security": 5,
                         "patch": 3, "customer_id": 7, "build": 772},
        "nwp_responds": false, "failed_reads": 4,
        "boot_record": {"ta_secure_boot_enable": true, "ta_encrypt_firmware": 2,
                        "m4_fw_encryption_mode": 3, "disable_m4_access_frm_tass_sec": true,
                        "mbr_variant": 171}}})",
                    chip),
              "");
    const IdentityOptions& options = identity_options();
    EXPECT_EQ(options.firmware.chip_id, 28);
    EXPECT_EQ(options.firmware.rom_id, 11);
    EXPECT_EQ(options.firmware.security_version, 5);
    EXPECT_EQ(options.firmware.patch_num, 3);
    EXPECT_EQ(options.firmware.customer_id, 7);
    EXPECT_EQ(options.firmware.build_num, 772);
    EXPECT_FALSE(options.responds);
    EXPECT_EQ(options.failed_reads, 4u);

    const chip::BootRecord::Bytes& bytes = chip.boot_record().bytes();
    EXPECT_EQ(bytes[337], 1u << 6);
    EXPECT_EQ(bytes[343], 2u << 1);
    EXPECT_EQ(bytes[357], 3u << 4);
    EXPECT_EQ(bytes[354], 1u << 4);
    EXPECT_EQ(bytes[404], 171);
    // The firmware reads it at its flash address, little-endian.
    EXPECT_EQ(chip.bus().read(kTekoHalInfoMbrAddress + 404, 4), 171u);
    // Read little-endian, byte 337 becomes bits 8..15 of the value at 336.
    EXPECT_EQ(chip.bus().read(kTekoHalInfoMbrAddress + 336, 2), (1u << 6) << 8);
}

// Applying {} after a section proves that an absent section restores every default and zeroes the
// whole record.
TEST(IdentityWorldTest, WithoutASectionTheDefaults) {
    sim::Simulation simulation;
    chip::Chip chip(simulation);
    ASSERT_EQ(apply(R"({"identity": {"failed_reads": 2}})", chip), "");
    ASSERT_EQ(apply("{}", chip), "");
    EXPECT_TRUE(identity_options().responds);
    EXPECT_EQ(identity_options().failed_reads, 0u);
    EXPECT_EQ(identity_options().firmware.major, IdentityOptions{}.firmware.major);
    for (uint8_t byte : chip.boot_record().bytes()) {
        ASSERT_EQ(byte, 0);
    }
}

// The record is first given mbr_variant 9. Each rejected case must leave byte 404 at 9, which
// shows that nothing was applied.
TEST(IdentityWorldTest, MistakesAreNamedAndChangeNothing) {
    sim::Simulation simulation;
    chip::Chip chip(simulation);
    ASSERT_EQ(apply(R"({"identity": {"boot_record": {"mbr_variant": 9}}})", chip), "");
    const std::pair<const char*, const char*> cases[] = {
        {R"({"identity": {"colour": 1}})", "identity.colour: unknown member"},
        {R"({"identity": {"nwp_firmware": {"major": 256}}})",
         "identity.nwp_firmware.major: 256 is outside 0..255"},
        {R"({"identity": {"nwp_firmware": {"build": 65536}}})",
         "identity.nwp_firmware.build: 65536 is outside 0..65535"},
        {R"({"identity": {"nwp_firmware": {"chip": 1}}})", "identity.nwp_firmware.chip: unknown"},
        {R"({"identity": {"nwp_responds": "no"}})",
         "identity.nwp_responds: expected true or false"},
        {R"({"identity": {"boot_record": {"m4_fw_encryption_mode": 4}}})",
         "identity.boot_record.m4_fw_encryption_mode: 4 is outside 0..3"},
        {R"({"identity": {"boot_record": {"m4_encrypt_firmware": 1}}})",
         "identity.boot_record.m4_encrypt_firmware: expected true or false"},
        {R"({"identity": {"boot_record": {"secure": true}}})",
         "identity.boot_record.secure: unknown member"},
        {R"({"identity": {"boot_record": []}})", "identity.boot_record: expected an object"},
        {R"({"identity": 3})", "identity: expected an object"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_THAT(apply(text, chip), HasSubstr(expected)) << text;
        EXPECT_EQ(chip.boot_record().bytes()[404], 9) << text;
    }
}

// No radio has been started here, so the request reports NOT_INITIALIZED.
TEST(IdentityTest, TheNwpAnswersOnlyOnceStarted) {
    identity_reset();
    sl_wifi_firmware_version_t version{};
    EXPECT_EQ(sl_wifi_get_firmware_version(&version), SL_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(sl_wifi_get_firmware_version(nullptr), SL_STATUS_INVALID_PARAMETER);
}

// A store to flash changes nothing.
TEST(BootRecordTest, StoresAreIgnored) {
    sim::Simulation simulation;
    chip::Chip chip(simulation);
    // The record's flash bytes still read zero afterwards, because no section was applied to this
    // chip.
    chip.bus().write(kTekoHalInfoMbrAddress + 400, 0xFFFFFFFF, 4);
    EXPECT_EQ(chip.bus().read(kTekoHalInfoMbrAddress + 400, 4), 0u);
}

}  // namespace
}  // namespace nwp
