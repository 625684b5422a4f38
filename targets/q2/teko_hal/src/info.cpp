/*
 * Builds the device's information property list. It reads the network processor's firmware version
 * and MAC addresses into a heap struct, with retries, and copies the boot record out of flash. It
 * then streams build, NWP and security properties through property_value_out to the caller's
 * callback. Values the NWP never supplied stay "unknown". teko_hal_info_get owns every allocation
 * and frees it after emission, and the order of the emit calls is the order in which properties
 * reach the caller.
 */
#include "teko_hal/info.h"

#include "nwp/ble.h"
#include "nwp/identity.h"
#include "nwp/wifi.h"
#include "sl_rps/sl_rps.h"
#include "system/crypto_backup.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/memmgr.h"
#include "teko/core/record.h"
#include "teko/core/string.h"
#include "teko_hal/info_mbr.h"
#include "teko_hal/mmio.h"
#include "version/version.h"

namespace {

// Tag for this module's log lines; the tests look for it in the error output.
constexpr const char* kTag = "TekoHalInfo";
constexpr const char* kUnknown = "unknown";
// Number of full read sequences tried before giving up.
constexpr int kNwpReadAttempts = 10;
constexpr size_t kMacSize = 6;
// Six two-digit lower-case hex bytes separated by colons.
constexpr const char* kMacFormat = "%02x:%02x:%02x:%02x:%02x:%02x";

// Each string starts as "unknown" and is overwritten only by a successful read, so it is always
// safe to emit.
struct TekoHalInfoNwp {
    TekoString* firmware_version;
    TekoString* mac_ble;
    TekoString* mac_wifi;
};

// Allocates the struct and its three strings; nwp_info_free releases them in the same set.
TekoHalInfoNwp* nwp_info_alloc() {
    auto* nwp = static_cast<TekoHalInfoNwp*>(pvPortMalloc(sizeof(TekoHalInfoNwp)));
    nwp->firmware_version = teko_string_alloc_set_str(kUnknown);
    nwp->mac_ble = teko_string_alloc_set_str(kUnknown);
    nwp->mac_wifi = teko_string_alloc_set_str(kUnknown);
    return nwp;
}

void nwp_info_free(TekoHalInfoNwp* nwp) {
    teko_string_free(nwp->firmware_version);
    teko_string_free(nwp->mac_ble);
    teko_string_free(nwp->mac_wifi);
    vPortFree(nwp);
}

// Leaves text untouched and returns false when the firmware query fails, so an earlier value or
// "unknown" survives.
bool read_firmware_version(TekoString* text) {
    sl_wifi_firmware_version_t firmware{};
    if (sl_wifi_get_firmware_version(&firmware) != SL_STATUS_OK) {
        return false;
    }
    // Only the low byte of the build number is kept, e.g. build 0x1234 is formatted as 0x34.
    const SlRpsNwpVersion version = {
        .major = firmware.major,
        .minor = firmware.minor,
        .patch = firmware.patch_num,
        .build = static_cast<uint8_t>(firmware.build_num & 0xFF),
        .security = firmware.security_version,
        .rom_id = firmware.rom_id,
        .chip_id = firmware.chip_id,
        .customer_id = firmware.customer_id,
    };
    sl_rps_format_nwp_version(text, &version);
    return true;
}

// The controller hands its address over least significant byte first; people read it the other
// way round.
bool read_ble_address(TekoString* text) {
    uint8_t address[kMacSize] = {};
    // A nonzero result from the controller call counts as failure.
    if (rsi_bt_get_local_device_address(address) != 0) {
        return false;
    }
    // Prints index 5 first, so bytes 11 22 33 44 55 66 in memory come out as "66:55:44:33:22:11".
    teko_string_printf(text, kMacFormat, address[5], address[4], address[3], address[2], address[1],
                       address[0]);
    return true;
}

// Unlike the BLE address, the Wi-Fi MAC is printed in its stored order.
bool read_wifi_mac(TekoString* text) {
    sl_mac_address_t mac{};
    if (sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac) != SL_STATUS_OK) {
        return false;
    }
    const uint8_t* octet = mac.octet;
    teko_string_printf(text, kMacFormat, octet[0], octet[1], octet[2], octet[3], octet[4],
                       octet[5]);
    return true;
}

// A failed read starts the sequence again from the version; what was read before stays.
void read_nwp_info(TekoHalInfoNwp* nwp) {
    // The "wifi" record is opened before the reads and closed after them whether or not they
    // succeed; the tests create it before calling teko_hal_info_get.
    teko_record_open("wifi");
    bool complete = false;
    // The && chain short-circuits: a failed version read skips both MAC reads. If BLE fails on
    // attempts 1 to 3 and everything succeeds on attempt 4, the version is read four times and the
    // loop stops.
    for (int attempt = 0; attempt < kNwpReadAttempts && !complete; attempt++) {
        complete = read_firmware_version(nwp->firmware_version) && read_ble_address(nwp->mac_ble) &&
                   read_wifi_mac(nwp->mac_wifi);
    }
    // Logged once after all attempts, not once per failed attempt.
    if (!complete) {
        TEKO_LOG_E(kTag, "Failed to get NWP info");
    }
    teko_record_close("wifi");
}

// The record lives in flash at a fixed address; a copy keeps the reads in one place.
TekoHalInfo917Mbr* mbr_read() {
    // Reads in 32-bit steps and splits each word low byte first, so word 0x44332211 is stored as
    // bytes 11 22 33 44; the caller frees the copy with vPortFree.
    auto* mbr = static_cast<TekoHalInfo917Mbr*>(pvPortMalloc(sizeof(TekoHalInfo917Mbr)));
    auto* bytes = reinterpret_cast<uint8_t*>(mbr);
    for (size_t offset = 0; offset < sizeof(TekoHalInfo917Mbr); offset += sizeof(uint32_t)) {
        const uint32_t word = teko_hal_mmio_read32(kTekoHalInfoMbrAddress + offset);
        for (size_t i = 0; i < sizeof(uint32_t); i++) {
            bytes[offset + i] = static_cast<uint8_t>(word >> (8 * i));
        }
    }
    return mbr;
}

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

// Each call names how many key parts follow, which are joined with ctx->sep ("sl", "firmware",
// "commit" with '_' gives "sl_firmware_commit"); a null format passes a string value, "%d" formats
// an int.
void emit_build(PropertyValueContext* ctx) {
    const Version* version = version_get();
    uint16_t api_major = 0;
    uint16_t api_minor = 0;
    teko_hal_info_get_api_version(&api_major, &api_minor);
    property_value_out(ctx, nullptr, 3, "sl", "firmware", "commit", version_get_githash(version));
    property_value_out(ctx, nullptr, 4, "sl", "firmware", "commit", "dirty",
                       bool_text(version_get_dirty_flag(version)));
    property_value_out(ctx, nullptr, 3, "sl", "firmware", "branch", version_get_gitbranch(version));
    property_value_out(ctx, nullptr, 3, "sl", "firmware", "version", version_get_version(version));
    property_value_out(ctx, nullptr, 3, "sl", "firmware", "builddate",
                       version_get_builddate(version));
    property_value_out(ctx, "%d", 3, "sl", "firmware", "target",
                       static_cast<int>(version_get_target(version)));
    property_value_out(ctx, "%d", 4, "sl", "firmware", "api", "major", static_cast<int>(api_major));
    property_value_out(ctx, "%d", 4, "sl", "firmware", "api", "minor", static_cast<int>(api_minor));
    property_value_out(ctx, nullptr, 4, "sl", "firmware", "origin", "fork",
                       version_get_firmware_origin(version));
    property_value_out(ctx, nullptr, 4, "sl", "firmware", "origin", "git",
                       version_get_git_origin(version));
}

// Emitted whether or not read_nwp_info succeeded, in which case the values are "unknown".
void emit_nwp(PropertyValueContext* ctx, const TekoHalInfoNwp* nwp) {
    property_value_out(ctx, nullptr, 3, "sl", "wifi", "mac", teko_string_get_cstr(nwp->mac_wifi));
    property_value_out(ctx, nullptr, 3, "sl", "ble", "mac", teko_string_get_cstr(nwp->mac_ble));
    property_value_out(ctx, nullptr, 3, "sl", "nwp", "firmware",
                       teko_string_get_cstr(nwp->firmware_version));
}

// Boot-record fields become "true"/"false" or encryption-mode names; the enclave check is the one
// value here not taken from the record.
void emit_security(PropertyValueContext* ctx, const TekoHalInfo917Mbr* mbr) {
    property_value_out(ctx, nullptr, 3, "sl", "nwp", "antirollback",
                       bool_text(mbr->ta_anti_roll_back));
    property_value_out(ctx, nullptr, 3, "sl", "nwp", "signature",
                       bool_text(mbr->ta_digital_signature_validation));
    // The NWP encryption field holds a mode number mapped to a name, while the M4 encrypt field is
    // shown as a flag.
    property_value_out(ctx, nullptr, 3, "sl", "nwp", "encrypt",
                       teko_hal_info_get_encryption_mode(mbr->ta_encrypt_firmware));
    property_value_out(ctx, nullptr, 3, "sl", "nwp", "secureboot",
                       bool_text(mbr->ta_secure_boot_enable));
    property_value_out(ctx, nullptr, 3, "sl", "m4", "antirollback",
                       bool_text(mbr->m4_anti_roll_back));
    property_value_out(ctx, nullptr, 3, "sl", "m4", "signature",
                       bool_text(mbr->m4_digital_signature_validation));
    property_value_out(ctx, nullptr, 3, "sl", "m4", "encrypt", bool_text(mbr->m4_encrypt_firmware));
    property_value_out(ctx, nullptr, 3, "sl", "m4", "secureboot",
                       bool_text(mbr->m4_secure_boot_enable));
    property_value_out(ctx, nullptr, 3, "sl", "m4", "encryptionmode",
                       teko_hal_info_get_encryption_mode(mbr->m4_fw_encryption_mode));
    // The boot record stores prohibitions; the properties say what is allowed.
    property_value_out(ctx, nullptr, 3, "sl", "m4", "accessfromtass",
                       bool_text(!mbr->disable_m4_access_frm_tass_sec));
    property_value_out(ctx, nullptr, 3, "sl", "m4", "debug", bool_text(!mbr->disable_m4_jtag));
    property_value_out(ctx, nullptr, 3, "sl", "enclave", "valid",
                       bool_text(crypto_backup_verify_enclave()));
    property_value_out(ctx, nullptr, 3, "sl", "nwp", "debug", bool_text(!mbr->disable_ta_jtag));
    // Set just before the final call so that only the MBR variant is marked last; any property
    // added after this line would also be marked.
    ctx->last = true;
    // Two hex digits, so variant 0x0a is shown as "0a".
    property_value_out(ctx, "%02x", 3, "sl", "mbr", "variant",
                       static_cast<unsigned>(mbr->mbr_variant));
}

}  // namespace

// The NWP read and boot-record copy both finish before any property is emitted; out must not be
// null, and sep joins the key parts.
void teko_hal_info_get(PropertyValueCallback out, char sep, void* context) {
    teko_check(out != nullptr);
    PropertyValueContext ctx = {
        .key = teko_string_alloc(),
        .value = teko_string_alloc(),
        .out = out,
        .sep = sep,
        .last = false,
        .context = context,
    };
    TekoHalInfoNwp* nwp = nwp_info_alloc();
    read_nwp_info(nwp);
    TekoHalInfo917Mbr* mbr = mbr_read();

    emit_build(&ctx);
    emit_nwp(&ctx, nwp);
    emit_security(&ctx, mbr);

    vPortFree(mbr);
    nwp_info_free(nwp);
    teko_string_free(ctx.key);
    teko_string_free(ctx.value);
}

// Both outputs are always set to 0, whatever they held before.
void teko_hal_info_get_api_version(uint16_t* major, uint16_t* minor) {
    teko_check(major != nullptr && minor != nullptr);
    *major = 0;
    *minor = 0;
}

// Modes 0 to 2 have names; any other value, such as 3, gives "unknown".
const char* teko_hal_info_get_encryption_mode(uint8_t mode) {
    switch (mode) {
        case 0:
            return "none";
        case 1:
            return "ctr";
        case 2:
            return "xts";
        default:
            return "unknown";
    }
}
