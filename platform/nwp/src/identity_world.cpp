/*
 * Parses the "identity" section into IdentityOptions and a zeroed boot-record struct. Each nested
 * object gets its own WorldReader, whose name becomes the path in error messages, and allow_only
 * refuses unknown members. Everything is read into locals first. identity_reset and set_fields run
 * only after the whole section has parsed, so a WorldError leaves both the identity and the record
 * untouched. A null section applies the defaults and an all-zero record.
 */
#include <string>
#include <vector>

#include "chip/boot_record.h"
#include "identity_sim.h"
#include "world.h"

namespace nwp {
namespace {

// Members accepted at each level. Anything else raises an "unknown member" error.
const std::vector<std::string> kMembers = {"nwp_firmware", "nwp_responds", "failed_reads",
                                           "boot_record"};
const std::vector<std::string> kFirmwareMembers = {"chip_id",  "rom_id", "major",       "minor",
                                                   "security", "patch",  "customer_id", "build"};
const std::vector<std::string> kBootRecordMembers = {"ta_secure_boot_enable",
                                                     "ta_anti_roll_back",
                                                     "ta_digital_signature_validation",
                                                     "ta_encrypt_firmware",
                                                     "m4_secure_boot_enable",
                                                     "m4_anti_roll_back",
                                                     "m4_digital_signature_validation",
                                                     "m4_encrypt_firmware",
                                                     "m4_fw_encryption_mode",
                                                     "disable_ta_jtag",
                                                     "disable_m4_jtag",
                                                     "disable_m4_access_frm_tass_sec",
                                                     "mbr_variant"};

// The value must be in 0..255, and an absent one gives the fallback.
uint8_t byte_or(const WorldReader& reader, const char* name, uint8_t fallback) {
    return static_cast<uint8_t>(reader.integer_or(name, 0, 255, fallback));
}

// An absent member gives 0. A non-boolean such as 1 is refused.
uint8_t bit(const WorldReader& reader, const char* name) {
    return reader.boolean_or(name, false) ? 1 : 0;
}

// The value must be in 0..3, and an absent one gives 0.
uint8_t mode(const WorldReader& reader, const char* name) {
    return static_cast<uint8_t>(reader.integer_or(name, 0, 3, 0));
}

sl_wifi_firmware_version_t read_firmware(const WorldReader& reader,
                                         const sl_wifi_firmware_version_t& fallback) {
    reader.allow_only(kFirmwareMembers);
    // Starting from the fallback keeps every field not overwritten below.
    sl_wifi_firmware_version_t version = fallback;
    version.chip_id = byte_or(reader, "chip_id", fallback.chip_id);
    version.rom_id = byte_or(reader, "rom_id", fallback.rom_id);
    version.major = byte_or(reader, "major", fallback.major);
    version.minor = byte_or(reader, "minor", fallback.minor);
    version.security_version = byte_or(reader, "security", fallback.security_version);
    version.patch_num = byte_or(reader, "patch", fallback.patch_num);
    version.customer_id = byte_or(reader, "customer_id", fallback.customer_id);
    // The build number is the one 16-bit field, so it accepts 0..65535.
    version.build_num =
        static_cast<uint16_t>(reader.integer_or("build", 0, 0xFFFF, fallback.build_num));
    return version;
}

TekoHalInfo917Mbr read_boot_record(const WorldReader& reader) {
    reader.allow_only(kBootRecordMembers);
    TekoHalInfo917Mbr record{};
    record.ta_secure_boot_enable = bit(reader, "ta_secure_boot_enable");
    record.ta_anti_roll_back = bit(reader, "ta_anti_roll_back");
    record.ta_digital_signature_validation = bit(reader, "ta_digital_signature_validation");
    // The range was already checked by mode, so the mask only narrows the value to the 2-bit
    // field.
    record.ta_encrypt_firmware = mode(reader, "ta_encrypt_firmware") & 3u;
    record.m4_secure_boot_enable = bit(reader, "m4_secure_boot_enable");
    record.m4_anti_roll_back = bit(reader, "m4_anti_roll_back");
    record.m4_digital_signature_validation = bit(reader, "m4_digital_signature_validation");
    record.m4_encrypt_firmware = bit(reader, "m4_encrypt_firmware");
    record.m4_fw_encryption_mode = mode(reader, "m4_fw_encryption_mode") & 3u;
    record.disable_ta_jtag = bit(reader, "disable_ta_jtag");
    record.disable_m4_jtag = bit(reader, "disable_m4_jtag");
    record.disable_m4_access_frm_tass_sec = bit(reader, "disable_m4_access_frm_tass_sec");
    record.mbr_variant = byte_or(reader, "mbr_variant", 0);
    return record;
}

}  // namespace

bool identity_apply_world(const nlohmann::json& section, chip::BootRecord& boot_record,
                          std::string* error) {
    IdentityOptions options;
    // Stays all zeros when no "boot_record" member is given.
    TekoHalInfo917Mbr record{};
    if (!section.is_null()) {
        try {
            const WorldReader reader(section, "identity");
            reader.allow_only(kMembers);
            if (reader.has("nwp_firmware")) {
                options.firmware =
                    read_firmware(WorldReader(section.at("nwp_firmware"), "identity.nwp_firmware"),
                                  options.firmware);
            }
            // Defaults to answering.
            options.responds = reader.boolean_or("nwp_responds", true);
            options.failed_reads =
                static_cast<uint32_t>(reader.integer_or("failed_reads", 0, UINT32_MAX, 0));
            if (reader.has("boot_record")) {
                record = read_boot_record(
                    WorldReader(section.at("boot_record"), "identity.boot_record"));
            }
        } catch (const WorldError& failure) {
            if (error != nullptr) {
                *error = failure.what();
            }
            return false;
        }
    }
    // Reached only on success, so the reset and the record update happen together.
    identity_reset(options);
    boot_record.set_fields(record);
    return true;
}

}  // namespace nwp
