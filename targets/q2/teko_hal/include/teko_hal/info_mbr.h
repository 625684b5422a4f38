// The chip's master boot record: where the boot loader keeps the security configuration of both
// cores. The firmware only reads it; the bytes not named here belong to the boot loader.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kTekoHalInfoMbrAddress = 0x081F0000;
inline constexpr size_t kTekoHalInfoMbrSize = 496;

// Bit fields are allocated from the least significant bit of each byte, as the boot loader lays
// them out (the ABI of both the chip and the simulator's host does the same).
struct __attribute__((packed)) TekoHalInfo917Mbr {
    uint8_t reserved_0[337];
    // byte 337
    uint8_t reserved_337 : 6;
    uint8_t ta_secure_boot_enable : 1;
    uint8_t ta_anti_roll_back : 1;
    // byte 338
    uint8_t ta_digital_signature_validation : 1;
    uint8_t m4_anti_roll_back : 1;
    uint8_t m4_digital_signature_validation : 1;
    uint8_t reserved_338 : 5;
    uint8_t reserved_339[4];
    // byte 343
    uint8_t reserved_343_low : 1;
    uint8_t ta_encrypt_firmware : 2;
    uint8_t reserved_343_high : 5;
    uint8_t reserved_344;
    // byte 345
    uint8_t reserved_345_low : 4;
    uint8_t m4_secure_boot_enable : 1;
    uint8_t m4_encrypt_firmware : 1;
    uint8_t reserved_345_high : 2;
    uint8_t reserved_346[5];
    // byte 351
    uint8_t reserved_351_low : 4;
    uint8_t disable_ta_jtag : 1;
    uint8_t reserved_351_high : 3;
    uint8_t reserved_352[2];
    // byte 354
    uint8_t reserved_354_low : 2;
    uint8_t disable_m4_jtag : 1;
    uint8_t reserved_354_mid : 1;
    uint8_t disable_m4_access_frm_tass_sec : 1;
    uint8_t reserved_354_high : 3;
    uint8_t reserved_355[2];
    // byte 357
    uint8_t reserved_357_low : 4;
    uint8_t m4_fw_encryption_mode : 2;
    uint8_t reserved_357_high : 2;
    uint8_t reserved_358[46];
    // byte 404
    uint8_t mbr_variant;
    uint8_t reserved_405[91];
};
static_assert(sizeof(TekoHalInfo917Mbr) == kTekoHalInfoMbrSize);
static_assert(offsetof(TekoHalInfo917Mbr, reserved_339) == 339);
static_assert(offsetof(TekoHalInfo917Mbr, reserved_344) == 344);
static_assert(offsetof(TekoHalInfo917Mbr, reserved_346) == 346);
static_assert(offsetof(TekoHalInfo917Mbr, reserved_352) == 352);
static_assert(offsetof(TekoHalInfo917Mbr, reserved_355) == 355);
static_assert(offsetof(TekoHalInfo917Mbr, reserved_358) == 358);
static_assert(offsetof(TekoHalInfo917Mbr, mbr_variant) == 404);
