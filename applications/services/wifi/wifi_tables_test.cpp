/*
 * Checks the three translation tables value by value. SDK statuses, given both as named constants
 * and as raw codes, are checked against channel statuses. Each security mode is checked against
 * its SDK encoding, and every security byte from 0 to 10, plus two bytes past the table, against
 * its decoded mode. Each expectation streams its input, so a failure names the case that broke.
 */
#include <gtest/gtest.h>

#include "wifi_internal.h"

namespace {

TEST(WifiTablesTest, SdkStatusesTranslateToTheChannelsStatuses) {
    // Any code the switch does not name, such as 0x10004 or 0xFFFFFFFF here, must fall through to
    // WifiStatusError.
    const std::pair<sl_status_t, WifiStatus> cases[] = {
        {SL_STATUS_OK, WifiStatusOk},
        {0x10002, WifiStatusScanNotPossible},
        {0x10003, WifiStatusAccessPointNotFound},
        {0x10008, WifiStatusAuthenticationFailed},
        {0x10028, WifiStatusAuthenticationFailed},
        {SL_STATUS_FAIL, WifiStatusError},
        {SL_STATUS_TIMEOUT, WifiStatusError},
        {SL_STATUS_IN_PROGRESS, WifiStatusError},
        {0x10004, WifiStatusError},
        {0xFFFFFFFF, WifiStatusError},
    };
    for (const auto& [sdk, expected] : cases) {
        EXPECT_EQ(wifi_status_from_sdk(sdk), expected) << std::hex << sdk;
    }
}

TEST(WifiTablesTest, SecurityModesEncodeAndEnterpriseDecodesAsUnsupported) {
    EXPECT_EQ(wifi_security_encode(WifiSecurityModeOpen), SL_WIFI_OPEN);
    EXPECT_EQ(wifi_security_encode(WifiSecurityModeWpa), SL_WIFI_WPA);
    EXPECT_EQ(wifi_security_encode(WifiSecurityModeWpa2), SL_WIFI_WPA2);
    EXPECT_EQ(wifi_security_encode(WifiSecurityModeWep), SL_WIFI_WEP);
    EXPECT_EQ(wifi_security_encode(WifiSecurityModeWpaWpa2Mixed), SL_WIFI_WPA_WPA2_MIXED);
    EXPECT_EQ(wifi_security_encode(WifiSecurityModeWpa3), SL_WIFI_WPA3);
    EXPECT_EQ(wifi_security_encode(WifiSecurityModeWpa3Transition), SL_WIFI_WPA3_TRANSITION);
    EXPECT_EQ(wifi_security_encode(WifiSecurityModeUnsupported), SL_WIFI_OPEN);

    // Expected modes for bytes 0 to 10 in table order; positions 4, 5, 9 and 10 are the enterprise
    // entries.
    const WifiSecurityMode decoded[] = {
        WifiSecurityModeOpen,         WifiSecurityModeWpa,         WifiSecurityModeWpa2,
        WifiSecurityModeWep,          WifiSecurityModeUnsupported, WifiSecurityModeUnsupported,
        WifiSecurityModeWpaWpa2Mixed, WifiSecurityModeWpa3,        WifiSecurityModeWpa3Transition,
        WifiSecurityModeUnsupported,  WifiSecurityModeUnsupported,
    };
    // Stops at 10, the last index of the table; out-of-range bytes are tested after the loop.
    for (uint8_t security = 0; security <= 10; ++security) {
        EXPECT_EQ(wifi_security_decode(security), decoded[security]) << int(security);
    }
    // A byte the table does not know is reported, not trusted.
    EXPECT_EQ(wifi_security_decode(11), WifiSecurityModeUnsupported);
    EXPECT_EQ(wifi_security_decode(0xFF), WifiSecurityModeUnsupported);
}

}  // namespace
