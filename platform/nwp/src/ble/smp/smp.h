// The Security Manager Protocol on the wire (Core Vol 3 Part H 3): codes, reasons and fields.
#pragma once

#include <cstdint>

namespace nwp::ble::smp {

enum Code : uint8_t {
    kPairingRequest = 0x01,
    kPairingResponse = 0x02,
    kPairingConfirm = 0x03,
    kPairingRandom = 0x04,
    kPairingFailed = 0x05,
    kEncryptionInformation = 0x06,
    kCentralIdentification = 0x07,
    kIdentityInformation = 0x08,
    kIdentityAddressInformation = 0x09,
    kSigningInformation = 0x0A,
    kSecurityRequest = 0x0B,
    kPairingPublicKey = 0x0C,
    kPairingDhKeyCheck = 0x0D,
};

// 3.5.5, Table 3.7.
enum Reason : uint8_t {
    kConfirmValueFailed = 0x04,
    kPairingNotSupported = 0x05,
    kEncryptionKeySize = 0x06,
    kCommandNotSupported = 0x07,
    kUnspecified = 0x08,
    kInvalidParameters = 0x0A,
    kDhKeyCheckFailed = 0x0B,
};

// AuthReq bits.
inline constexpr uint8_t kBonding = 0x01;
inline constexpr uint8_t kMitm = 0x04;
inline constexpr uint8_t kSecureConnections = 0x08;
// Key distribution bits.
inline constexpr uint8_t kEncKey = 0x01;
inline constexpr uint8_t kIdKey = 0x02;

inline constexpr uint8_t kNoInputNoOutput = 0x03;
inline constexpr uint8_t kMinKeySize = 7;
inline constexpr uint8_t kMaxKeySize = 16;
inline constexpr size_t kPairingFeaturesSize = 7;  // code included
inline constexpr uint64_t kTimeoutNs = 30'000'000'000;

}  // namespace nwp::ble::smp
