// Translations between the SDK's statuses and security modes and those of the WifiControl channel.
#include "teko/core/check.h"
#include "wifi_internal.h"

// Both a wrong passphrase and a security mismatch come out as AuthenticationFailed, so the channel
// cannot tell them apart.
WifiStatus wifi_status_from_sdk(sl_status_t status) {
    switch (status) {
        case SL_STATUS_OK:
            return WifiStatusOk;
        case SL_STATUS_WIFI_SCAN_NOT_POSSIBLE:
            return WifiStatusScanNotPossible;
        case SL_STATUS_WIFI_NO_AP_FOUND:
            return WifiStatusAccessPointNotFound;
        case SL_STATUS_WIFI_WRONG_PASSPHRASE:
        case SL_STATUS_WIFI_SECURITY_MISMATCH:
            return WifiStatusAuthenticationFailed;
        // Every status not named above becomes the generic error, including timeout, in-progress
        // and success-like codes other than SL_STATUS_OK.
        default:
            return WifiStatusError;
    }
}

// Unsupported is sent to the SDK as SL_WIFI_OPEN rather than rejected; only a value outside the
// enum reaches the crash below.
sl_wifi_security_t wifi_security_encode(WifiSecurityMode mode) {
    switch (mode) {
        case WifiSecurityModeOpen:
            return SL_WIFI_OPEN;
        case WifiSecurityModeWpa:
            return SL_WIFI_WPA;
        case WifiSecurityModeWpa2:
            return SL_WIFI_WPA2;
        case WifiSecurityModeWep:
            return SL_WIFI_WEP;
        case WifiSecurityModeWpaWpa2Mixed:
            return SL_WIFI_WPA_WPA2_MIXED;
        case WifiSecurityModeWpa3:
            return SL_WIFI_WPA3;
        case WifiSecurityModeWpa3Transition:
            return SL_WIFI_WPA3_TRANSITION;
        case WifiSecurityModeUnsupported:
            return SL_WIFI_OPEN;
        default:
            teko_crash("Invalid WifiSecurityMode value");
    }
}

WifiSecurityMode wifi_security_decode(uint8_t security) {
    // Indexed by the SDK's security byte, one entry for each value from 0 to 10 in the order of
    // the trailing comments; the four enterprise variants have no channel mode and map to
    // Unsupported.
    static constexpr WifiSecurityMode kDecode[] = {
        WifiSecurityModeOpen,            // SL_WIFI_OPEN
        WifiSecurityModeWpa,             // SL_WIFI_WPA
        WifiSecurityModeWpa2,            // SL_WIFI_WPA2
        WifiSecurityModeWep,             // SL_WIFI_WEP
        WifiSecurityModeUnsupported,     // SL_WIFI_WPA_ENTERPRISE
        WifiSecurityModeUnsupported,     // SL_WIFI_WPA2_ENTERPRISE
        WifiSecurityModeWpaWpa2Mixed,    // SL_WIFI_WPA_WPA2_MIXED
        WifiSecurityModeWpa3,            // SL_WIFI_WPA3
        WifiSecurityModeWpa3Transition,  // SL_WIFI_WPA3_TRANSITION
        WifiSecurityModeUnsupported,     // SL_WIFI_WPA3_ENTERPRISE
        WifiSecurityModeUnsupported,     // SL_WIFI_WPA3_TRANSITION_ENTERPRISE
    };
    // The bound is the table's own length, 11 entries, so a byte of 11 or 0xFF returns Unsupported
    // instead of reading past the array.
    if (security >= sizeof(kDecode) / sizeof(kDecode[0])) {
        return WifiSecurityModeUnsupported;
    }
    return kDecode[security];
}
