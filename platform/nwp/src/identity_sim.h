// Host-side control of what the simulated NWP says about itself, and the world file's "identity"
// section, which also gives the chip its boot record:
//
//   "identity": {
//     "nwp_firmware": {"chip_id": 28, "rom_id": 11, "major": 1, "minor": 2, "security": 5,
//                      "patch": 3, "customer_id": 7, "build": 4},
//     "nwp_responds": true,      false: identity requests are never answered (they time out)
//     "failed_reads": 0,         the first n firmware-version requests fail
//     "boot_record": {
//       "ta_secure_boot_enable": true, "ta_anti_roll_back": true,
//       "ta_digital_signature_validation": true, "ta_encrypt_firmware": 1,
//       "m4_secure_boot_enable": true, "m4_anti_roll_back": false,
//       "m4_digital_signature_validation": true, "m4_encrypt_firmware": true,
//       "m4_fw_encryption_mode": 1, "disable_ta_jtag": true, "disable_m4_jtag": false,
//       "disable_m4_access_frm_tass_sec": true, "mbr_variant": 2
//     }
//   }
//
// Every member is optional. Encryption modes are the 2-bit codes 0..3, the variant 0..255, the
// rest true or false; an absent boot-record member is 0.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "nwp/identity.h"

namespace chip {
class BootRecord;
}

namespace nwp {

struct IdentityOptions {
    sl_wifi_firmware_version_t firmware = {.chip_id = 0x1c,
                                           .rom_id = 0x0b,
                                           .major = 2,
                                           .minor = 10,
                                           .security_version = 0,
                                           .patch_num = 3,
                                           .customer_id = 0,
                                           .build_num = 7};
    bool responds = true;
    uint32_t failed_reads = 0;
};

// Starts a device's identity afresh (the request counter too).
void identity_reset(const IdentityOptions& options = {});
const IdentityOptions& identity_options();
// Firmware-version requests so far, answered or not.
uint32_t identity_version_requests();

// Applies the "identity" section (null: the defaults): the NWP's identity and the contents of
// `boot_record`. False, with `error` naming the member, when the section is malformed; nothing
// is applied then.
bool identity_apply_world(const nlohmann::json& section, chip::BootRecord& boot_record,
                          std::string* error);

}  // namespace nwp
