// The Matter channel (8): fixed 538-byte frames between the main processor and this service.
// Byte 0 is the frame type, byte 1 padding, the body starts at byte 2; what a sender does not set
// is zero. Little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

enum MatterSwitchState : uint8_t {
    MatterSwitchStateUnknown = 0,
    MatterSwitchStateOff = 1,
    MatterSwitchStateOn = 2,
    MatterSwitchStateMax = 3,
};

enum MatterSwitchStartupMode : uint8_t {
    MatterSwitchStartupModeOff = 0,
    MatterSwitchStartupModeOn = 1,
    MatterSwitchStartupModeToggle = 2,
    MatterSwitchStartupModeLast = 3,
    MatterSwitchStartupModeMAX = 4,
};

enum MatterCommissioningStatus : uint8_t {
    MatterCommissioningStatusNeverStarted = 0,
    MatterCommissioningStatusStarted = 1,
    MatterCommissioningStatusComplete = 2,
    MatterCommissioningStatusFailed = 3,
    MatterCommissioningStatusMAX = 4,
};

enum MatterIntercomFrameType : uint8_t {
    MatterIntercomFrameTypeInitialization = 0,
    MatterIntercomFrameTypeBackendReady = 1,
    MatterIntercomFrameTypeSwitchState = 2,
    MatterIntercomFrameTypeSwitchStartupMode = 3,
    MatterIntercomFrameTypeReset = 4,
    MatterIntercomFrameTypeCommission = 5,
    MatterIntercomFrameTypePairingCodes = 6,
    MatterIntercomFrameTypeCommissionStatus = 7,
    MatterIntercomFrameTypeFabricCountUpdate = 8,
    MatterIntercomFrameTypeMax = 9,
};

inline constexpr size_t kMatterIntercomFrameSize = 538;
inline constexpr size_t kMatterCertificateDeclarationSize = 512;
inline constexpr size_t kMatterHardwareVersionStrSize = 20;
inline constexpr size_t kMatterQrCodeSize = 256;
inline constexpr size_t kMatterManualCodeSize = 27;

struct __attribute__((packed)) MatterCertificateDeclaration {
    uint8_t data[kMatterCertificateDeclarationSize];
    uint16_t length;
};
static_assert(sizeof(MatterCertificateDeclaration) == 514);

struct __attribute__((packed)) MatterIntercomInitializationFrame {
    uint8_t hardware_version_num;
    char hardware_version_str[kMatterHardwareVersionStrSize];
    uint8_t padding;
    MatterCertificateDeclaration cd;
};
static_assert(sizeof(MatterIntercomInitializationFrame) == 536);

struct __attribute__((packed)) MatterIntercomSwitchStateFrame {
    MatterSwitchState state;
};

struct __attribute__((packed)) MatterIntercomStartupModeFrame {
    MatterSwitchStartupMode mode;
};

struct __attribute__((packed)) MatterIntercomPairingCodesFrame {
    bool success;
    char qr_code[kMatterQrCodeSize];
    char manual_code[kMatterManualCodeSize];
};
static_assert(sizeof(MatterIntercomPairingCodesFrame) == 284);

struct __attribute__((packed)) MatterIntercomCommissionStatusFrame {
    MatterCommissioningStatus status;
};

struct __attribute__((packed)) MatterIntercomFabricCountUpdateFrame {
    uint8_t fabric_count;
};

struct __attribute__((packed)) MatterIntercomFrame {
    MatterIntercomFrameType type;
    uint8_t padding;
    union __attribute__((packed)) {
        MatterIntercomInitializationFrame initialization;
        MatterIntercomSwitchStateFrame switch_state;
        MatterIntercomStartupModeFrame startup_mode;
        MatterIntercomPairingCodesFrame pairing_codes;
        MatterIntercomCommissionStatusFrame commission_status;
        MatterIntercomFabricCountUpdateFrame fabric_count_update;
    };
};
static_assert(sizeof(MatterIntercomFrame) == kMatterIntercomFrameSize);
static_assert(offsetof(MatterIntercomFrame, initialization.cd.data) == 24);
static_assert(offsetof(MatterIntercomFrame, initialization.cd.length) == 536);
static_assert(offsetof(MatterIntercomFrame, pairing_codes.qr_code) == 3);
static_assert(offsetof(MatterIntercomFrame, pairing_codes.manual_code) == 259);

// The types the main processor may send; anything else arriving on the channel is dropped.
bool matter_frame_type_from_main(uint8_t type);

// Inserts '-' after groups of 4, 3, 4, 3, ... digits of an 11- or 21-digit manual pairing code,
// in place; `buffer` holds at least 27 bytes. Other lengths (and the empty code) stay as they are.
void matter_hyphenate_manual_code(char* buffer, size_t buffer_size);
