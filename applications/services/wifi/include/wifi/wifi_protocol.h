// The messages of the Intercom channel WifiControl: requests from the main processor and the
// responses and link reports this side sends. Packed little-endian images; enumerations are one
// byte. Shared with the main processor's end (host/link).
#pragma once

#include <cstddef>
#include <cstdint>

enum WifiRequestType : uint8_t {
    WifiRequestTypeInit = 0,
    WifiRequestTypeScan = 1,
    WifiRequestTypeConnect = 2,
    WifiRequestTypeDisconnect = 3,
    WifiRequestTypeBackendInfo = 4,  // only the type of the link reports this side sends
    WifiRequestTypeForget = 5,
    WifiRequestTypeDeinit = 6,
    WifiRequestTypeMax = 7,
};

enum WifiStatus : uint8_t {
    WifiStatusOk = 0,
    WifiStatusError = 1,
    WifiStatusTimeout = 2,
    WifiStatusAlreadyConnected = 3,
    WifiStatusAlreadyDisconnected = 4,
    WifiStatusScanNotPossible = 5,
    WifiStatusAccessPointNotFound = 6,
    WifiStatusAuthenticationFailed = 7,
    WifiStatusConfigurationFailed = 8,
    WifiStatusMax = 9,
};

enum WifiSecurityMode : uint8_t {
    WifiSecurityModeOpen = 0,
    WifiSecurityModeWpa = 1,
    WifiSecurityModeWpa2 = 2,
    WifiSecurityModeWep = 3,
    WifiSecurityModeWpaWpa2Mixed = 4,
    WifiSecurityModeWpa3 = 5,
    WifiSecurityModeWpa3Transition = 6,
    WifiSecurityModeUnsupported = 7,
    WifiSecurityModeMax = 8,
};

enum WifiBackendState : uint8_t {
    WifiBackendStateDisconnected = 0,
    WifiBackendStateConnected = 1,
    WifiBackendStateReconnecting = 2,
    WifiBackendStateMax = 3,
};

inline constexpr size_t kWifiSsidSize = 34;        // NUL-terminated, at most 32 characters used
inline constexpr size_t kWifiPassphraseSize = 64;  // NUL-terminated, at most 63 characters
inline constexpr size_t kWifiScanResultsMax = 28;

struct __attribute__((packed)) WifiCredentials {
    char ssid[kWifiSsidSize];
    char passphrase[kWifiPassphraseSize];
    WifiSecurityMode security_mode;
};
static_assert(sizeof(WifiCredentials) == 99);

struct __attribute__((packed)) WifiRequest {
    WifiRequestType type;
    union __attribute__((packed)) {
        struct __attribute__((packed)) {
            WifiCredentials credentials;
        } connect_request;
        uint8_t raw[99];
    };
};
static_assert(sizeof(WifiRequest) == 100);

struct __attribute__((packed)) WifiScanResult {
    char ssid[kWifiSsidSize];
    WifiSecurityMode security_mode;
    uint8_t rssi;  // the NWP's scan RSSI byte, unchanged
};
static_assert(sizeof(WifiScanResult) == 36);

struct __attribute__((packed)) WifiScanResults {
    WifiScanResult data[kWifiScanResultsMax];
    uint8_t count;
};
static_assert(sizeof(WifiScanResults) == 1009);

struct __attribute__((packed)) WifiBackendInfo {
    WifiBackendState state;
    uint8_t bssid[6];
    uint8_t padding0;
    int32_t rssi;  // dBm
    uint16_t channel;
    uint8_t padding1[2];
};
static_assert(sizeof(WifiBackendInfo) == 16);

struct __attribute__((packed)) WifiResponse {
    WifiRequestType type;  // of the request answered; WifiRequestTypeBackendInfo for a link report
    WifiStatus status;
    uint8_t padding[2];
    union __attribute__((packed)) {
        WifiScanResults scan_results;
        WifiBackendInfo backend_info;
        uint8_t hw_address[6];
        uint8_t raw[1012];
    };
};
static_assert(sizeof(WifiResponse) == 1016);
