// The Wi-Fi service over the real Intercom link and the simulated radio: requests and their
// answers, scans, association, link reports, and the NWP's module-state reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "nwp/wifi.h"
#include "wifi_rig.h"

namespace wifi_test {
namespace {

using ostrel::wifi::BackendState;
using ostrel::wifi::RequestType;
using ostrel::wifi::Security;
using ostrel::wifi::Status;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a world with `count` open networks named Net0, Net1 and so on, channel cycling 1..11 and
// RSSI falling by one per network; for i = 12 that is channel 2, RSSI -52, with a 1000 ms scan.
std::string many_access_points(size_t count) {
    std::string list;
    for (size_t i = 0; i < count; ++i) {
        list += (i == 0 ? "" : ",") + std::string(R"({"ssid": "Net)") + std::to_string(i) +
                R"(", "channel": )" + std::to_string(1 + i % 11) + R"(, "rssi": -)" +
                std::to_string(40 + i) + "}";
    }
    return R"({"wifi": {"scan_ms": 1000, "access_points": [)" + list + "]}}";
}

TEST(WifiService, InitAnswersWithTheStationAddress) {
    // Overrides the station's MAC in the world, so the Init answer must carry this address rather
    // than the default.
    WifiRig rig(small_world(R"("mac": "02:11:22:33:44:55",)"));
    rig.boot_until_ready();
    ASSERT_TRUE(rig.wifi_ready) << rig.log;
    // Boot has already configured the radio: the values below are the ones the firmware set,
    // checked as they stand.
    EXPECT_TRUE(rig.radio->initialised());
    EXPECT_EQ(rig.radio->device_configuration().boot_option, 0x31);
    EXPECT_EQ(rig.radio->advanced_configuration().max_retry_attempts, 0xFFFFFFFFu);
    EXPECT_EQ(rig.radio->advanced_configuration().beacon_missed_count, 40u);

    auto response = rig.request(RequestType::kInit);
    ASSERT_TRUE(response) << rig.log;
    EXPECT_EQ(response->type, RequestType::kInit);
    EXPECT_EQ(response->status, Status::kOk);
    EXPECT_EQ(ostrel::wifi::format_mac(response->hw_address), "02:11:22:33:44:55");
    // On the wire the address follows the type and status words, at offset 4.
    EXPECT_THAT(std::vector<uint8_t>(response->raw.begin() + 4, response->raw.begin() + 10),
                ElementsAre(0x02, 0x11, 0x22, 0x33, 0x44, 0x55));
    // Everything after the 6-byte address is zero.
    EXPECT_TRUE(std::all_of(response->raw.begin() + 10, response->raw.end(),
                            [](uint8_t byte) { return byte == 0; }));
    // The debug line includes a color reset before the message and ends with CRLF.
    EXPECT_TRUE(rig.log_contains("[D][Wifi] \x1b[0mInit\r\n")) << rig.log;
}

TEST(WifiService, ScanIsAnsweredWhenTheNwpReportsItsEnd) {
    WifiRig rig(small_world());
    rig.boot_until_ready();
    const sim::Nanoseconds asked = rig.simulation.now();
    // The request is sent without waiting for its answer, so the 1400 ms run below can check that
    // nothing comes early.
    rig.control.request(RequestType::kScan);
    // The scan takes 1.5 s on the air; nothing is answered before.
    rig.run_for(1400 * kMs);
    EXPECT_EQ(rig.control.pending(), 0u);
    auto response = rig.next_message();
    ASSERT_TRUE(response) << rig.log;
    // The answer arrived no sooner than the 1.5 s the scan takes on the air.
    EXPECT_GE(rig.simulation.now() - asked, 1500 * kMs);
    EXPECT_EQ(response->type, RequestType::kScan);
    EXPECT_EQ(response->status, Status::kOk);
    ASSERT_EQ(response->networks.size(), 3u);
    // Strongest first, the RSSI byte as the NWP gave it, the enterprise network listed.
    EXPECT_EQ(response->networks[0].ssid, "Home");
    EXPECT_EQ(response->networks[0].security, Security::kWpa2);
    // RSSI is reported unsigned: Home's -45 in the world appears as 45.
    EXPECT_EQ(response->networks[0].rssi, 45);
    EXPECT_EQ(response->networks[1].ssid, "Cafe");
    EXPECT_EQ(response->networks[1].security, Security::kOpen);
    EXPECT_EQ(response->networks[2].ssid, "Corp");
    // Corp is WPA2-Enterprise in the world and comes back as kUnsupported, listed but not usable.
    EXPECT_EQ(response->networks[2].security, Security::kUnsupported);
    EXPECT_EQ(rig.control.pending(), 0u);
}

TEST(WifiService, AScanReportsAtMost28Networks) {
    // 40 access points with falling RSSI, so the strongest 28 are Net0 to Net27 in order.
    WifiRig rig(many_access_points(40));
    rig.boot_until_ready();
    auto response = rig.request(RequestType::kScan);
    ASSERT_TRUE(response) << rig.log;
    EXPECT_EQ(response->status, Status::kOk);
    EXPECT_EQ(response->networks.size(), 28u);
    // Each of the 28 entries takes 36 bytes after the 4-byte header, so the count byte sits at 4 +
    // 28 * 36 = 1012.
    EXPECT_EQ(response->raw[4 + 28 * 36], 28);
    EXPECT_EQ(response->networks[27].ssid, "Net27");
}

TEST(WifiService, AFailedScanIsAnsweredWithNoResults) {
    WifiRig rig(small_world());
    rig.boot_until_ready();
    // The next scan the radio starts fails with this status, which the service answers as
    // kScanNotPossible with no networks.
    rig.radio->fail_next_scan(SL_STATUS_WIFI_SCAN_NOT_POSSIBLE);
    auto response = rig.request(RequestType::kScan);
    ASSERT_TRUE(response) << rig.log;
    EXPECT_EQ(response->status, Status::kScanNotPossible);
    EXPECT_TRUE(response->networks.empty());
    EXPECT_TRUE(rig.log_contains("Scan finished with error: 0x10002"));
}

TEST(WifiService, AScanFinishedEventWithoutAPendingScanIsDroppedWithTheWarning) {
    WifiRig rig(small_world());
    rig.boot_until_ready();
    // The service's own scan is answered first, so none is pending when the second one ends.
    ASSERT_TRUE(rig.request(RequestType::kScan));
    // A scan the service did not ask for ends too: the NWP reports it, the service drops it.
    ASSERT_TRUE(rig.run_firmware([] {
        // Starts a scan straight through the SDK in a firmware thread; it returns IN_PROGRESS at
        // once, and its end event later reaches the service with no scan pending.
        EXPECT_EQ(sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, nullptr,
                                     &default_wifi_scan_configuration),
                  SL_STATUS_IN_PROGRESS);
    }));
    rig.run_for(3 * kSecond);
    EXPECT_TRUE(rig.log_contains("BUG: Unexpected scan response from NWP"));
    // The stray scan's end is only logged; no extra message reaches the main processor.
    EXPECT_EQ(rig.control.pending(), 0u);
}

TEST(WifiService, ConnectingToAnOpenNetworkSendsNoCredential) {
    WifiRig rig(small_world());
    rig.boot_until_ready();
    auto response = rig.connect("Cafe", "", Security::kOpen);
    ASSERT_TRUE(response) << rig.log;
    EXPECT_EQ(response->type, RequestType::kConnect);
    EXPECT_EQ(response->status, Status::kOk);
    // No credential is written for an open network, and the connect uses credential id 0 with open
    // security.
    EXPECT_EQ(rig.radio->credential_writes(), 0u);
    ASSERT_TRUE(rig.radio->last_connect());
    EXPECT_EQ(rig.radio->last_connect()->credential_id, 0u);
    EXPECT_EQ(rig.radio->last_connect()->security, SL_WIFI_OPEN);
    EXPECT_EQ(rig.radio->link(), nwp::WifiRadio::Link::kAssociated);
    // Association publishes exactly one state, Connected.
    EXPECT_THAT(rig.published, ElementsAre(WifiBackendStateConnected));
}

TEST(WifiService, ConnectingToASecuredNetworkStoresItsPassphraseThenReportsTheLink) {
    WifiRig rig(small_world());
    rig.boot_until_ready();
    auto response = rig.connect("Home", "passphrase-1", Security::kWpa2);
    ASSERT_TRUE(response) << rig.log;
    EXPECT_EQ(response->status, Status::kOk);
    // The passphrase is stored as a PSK credential in slot 1, which the connect then names.
    ASSERT_TRUE(rig.radio->credential(1));
    EXPECT_EQ(rig.radio->credential(1)->bytes, "passphrase-1");
    EXPECT_EQ(rig.radio->credential(1)->type, SL_NET_WIFI_PSK);
    EXPECT_EQ(rig.radio->last_connect()->credential_id, 1u);
    // connect_home's answer follows the IPv6 wait, so by now the log shows the address valid and
    // the link-local address in either case.
    EXPECT_TRUE(rig.log_contains("IPv6 address is valid"));
    EXPECT_TRUE(rig.log_contains("IPv6 link-local addr: FE80::4F:53FF:FE00:1") ||
                rig.log_contains("IPv6 link-local addr: fe80::4f:53ff:fe00:1"))
        << rig.log;

    // The association report starts link polling: a report at once, then every 15 s.
    auto report = rig.next_message();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->type, RequestType::kBackendInfo);
    EXPECT_EQ(report->status, Status::kOk);
    EXPECT_EQ(report->link.state, BackendState::kConnected);
    // BSSID, RSSI and channel match the world's Home access point, channel 6 at -45.
    EXPECT_EQ(ostrel::wifi::format_mac(report->link.bssid), "0a:00:00:00:00:01");
    EXPECT_EQ(report->link.rssi, -45);
    EXPECT_EQ(report->link.channel, 6);
    const sim::Nanoseconds first = rig.simulation.now();
    auto second = rig.next_message(20 * kSecond);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->type, RequestType::kBackendInfo);
    // The second report comes 15 s after the first, within 0.1 s.
    EXPECT_NEAR(static_cast<double>(rig.simulation.now() - first), 15e9, 0.1e9);
}

// A Connect while connected is refused before anything reaches the NWP: its profile and
// passphrase stay those of the current network, which its re-association uses.
TEST(WifiService, ConnectWhileConnectedIsRefusedAndChangesNothing) {
    WifiRig rig(small_world());
    rig.boot_until_ready();
    rig.connect_home();
    // Credential writes so far, to show the refused Connect writes none.
    const uint32_t credential_writes = rig.radio->credential_writes();
    auto refused = rig.connect("Cafe", "other-pass", Security::kWpa2);
    ASSERT_TRUE(refused) << rig.log;
    EXPECT_EQ(refused->type, RequestType::kConnect);
    EXPECT_EQ(refused->status, Status::kError);
    EXPECT_TRUE(rig.log_contains("Connect while connected, disconnect first"));
    EXPECT_EQ(rig.radio->credential_writes(), credential_writes);
    ASSERT_TRUE(rig.radio->credential(1));
    EXPECT_EQ(rig.radio->credential(1)->bytes, "passphrase-1");
    sl_net_wifi_client_profile_t profile{};
    // Profile 0 still names Home, so a re-association would use the current network.
    ASSERT_EQ(rig.radio->sdk_get_profile(SL_NET_PROFILE_ID_0, &profile), SL_STATUS_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(profile.config.ssid.value),
                          profile.config.ssid.length),
              "Home");
    EXPECT_EQ(rig.radio->link(), nwp::WifiRadio::Link::kAssociated);
    // Still a single Connected: the refused request published nothing.
    EXPECT_THAT(rig.published, ElementsAre(WifiBackendStateConnected));
}

TEST(WifiService, ConnectFailuresAreTranslated) {
    WifiRig rig(small_world());
    rig.boot_until_ready();
    struct Case {
        const char* ssid;
        const char* passphrase;
        Security security;
        Status expected;
    };
    // Wrong passphrase, a WPA3 request against WPA2 Home and a WPA2 request against the enterprise
    // network fail authentication; an SSID absent from the world is not found.
    const Case cases[] = {
        {"Home", "wrong-passphrase", Security::kWpa2, Status::kAuthenticationFailed},
        {"Home", "passphrase-1", Security::kWpa3, Status::kAuthenticationFailed},
        {"Corp", "anything", Security::kWpa2, Status::kAuthenticationFailed},
        {"Nowhere", "passphrase-1", Security::kWpa2, Status::kAccessPointNotFound},
    };
    for (const Case& c : cases) {
        auto response = rig.connect(c.ssid, c.passphrase, c.security);
        ASSERT_TRUE(response) << c.ssid;
        EXPECT_EQ(response->type, RequestType::kConnect);
        EXPECT_EQ(response->status, c.expected) << c.ssid << " " << c.passphrase;
    }
    // After every failure the radio is idle, nothing was published and no answer is left unread.
    EXPECT_EQ(rig.radio->link(), nwp::WifiRadio::Link::kIdle);
    EXPECT_TRUE(rig.published.empty());
    EXPECT_TRUE(rig.log_contains("Failed to bring Wifi interface UP: 10008"));
    EXPECT_TRUE(rig.log_contains("Failed to bring Wifi interface UP: 10003"));
    EXPECT_EQ(rig.control.pending(), 0u);
}

TEST(WifiService, WhenTheWorldDropsAndRestoresTheLinkReportsSayReconnectingThenConnected) {
    WifiRig rig(small_world());
    rig.boot_until_ready();
    rig.connect_home();

    // Takes Home off the air; the station loses its link and the service reports kReconnecting.
    rig.radio->drop("Home");
    auto lost = rig.next_message(10 * kSecond);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->type, RequestType::kBackendInfo);
    EXPECT_EQ(lost->link.state, BackendState::kReconnecting);
    EXPECT_EQ(lost->status, Status::kOk);
    EXPECT_TRUE(rig.log_contains("No response from AP, current state: 2"));

    // The NWP keeps trying on its own; nothing is reported while the access point is away.
    rig.run_for(20 * kSecond);
    EXPECT_EQ(rig.control.pending(), 0u);
    EXPECT_EQ(rig.radio->link(), nwp::WifiRadio::Link::kLost);

    rig.radio->restore("Home");
    // Restoring Home lets the radio re-associate on its own; the report carries the world's -45
    // again.
    auto back = rig.next_message(15 * kSecond);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, RequestType::kBackendInfo);
    EXPECT_EQ(back->link.state, BackendState::kConnected);
    EXPECT_EQ(back->link.rssi, -45);
    EXPECT_THAT(rig.published, ElementsAre(WifiBackendStateConnected, WifiBackendStateReconnecting,
                                           WifiBackendStateConnected));
}

TEST(WifiService, AChangedPassphraseEndsReconnection) {
    WifiRig rig(small_world());
    rig.boot_until_ready();
    rig.connect_home();
    // Deauthentication starts reconnection, and the changed passphrase makes it fail, so the
    // service goes to kDisconnected within 15 s.
    rig.radio->deauthenticate();
    rig.radio->set_passphrase("Home", "someone-changed-it");
    auto lost = rig.next_message();
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->link.state, BackendState::kReconnecting);
    EXPECT_TRUE(rig.log_contains("Forcefully disconnected from AP"));
    auto gone = rig.next_message(15 * kSecond);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->link.state, BackendState::kDisconnected);
    EXPECT_TRUE(rig.log_contains("AP credentials were changed, disconnecting"));
    EXPECT_THAT(rig.published, ElementsAre(WifiBackendStateConnected, WifiBackendStateReconnecting,
                                           WifiBackendStateDisconnected));
}

// After Disconnect the answer comes first, then a link report whose bytes from offset 2 on, status
// included, are all zero.
TEST(WifiService, ALinkReportWhileDisconnectedIsOkAndAllZero) {
    WifiRig rig(small_world());
    rig.boot_until_ready();
    rig.connect_home();
    auto response = rig.request(RequestType::kDisconnect);
    ASSERT_TRUE(response) << rig.log;
    EXPECT_EQ(response->type, RequestType::kDisconnect);
    EXPECT_EQ(response->status, Status::kOk);
    auto report = rig.next_message();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->type, RequestType::kBackendInfo);
    EXPECT_EQ(report->status, Status::kOk);
    EXPECT_EQ(report->link.state, BackendState::kDisconnected);
    EXPECT_TRUE(std::all_of(report->raw.begin() + 2, report->raw.end(),
                            [](uint8_t byte) { return byte == 0; }));
    EXPECT_EQ(rig.radio->link(), nwp::WifiRadio::Link::kIdle);
    // Polling has stopped with the link.
    rig.run_for(20 * kSecond);
    EXPECT_EQ(rig.control.pending(), 0u);
}

TEST(WifiService, ModuleStatesOutsideTheTableAreLoggedNotActedOn) {
    WifiRig rig(small_world());
    rig.boot_until_ready();
    // Two states are unhandled and logged as bugs with state and reason; the other two are logged
    // as shown below; none publishes a state.
    rig.radio->report_module_state(0x90, 0x45);
    rig.radio->report_module_state(0x00, 0x09);
    rig.radio->report_module_state(0x2F, 0x81);
    rig.radio->report_module_state(0x80, 0x00);
    rig.run_for(kSecond);
    EXPECT_TRUE(rig.log_contains("BUG: Unhandled module state 0x90 | 0x45, please report"));
    EXPECT_TRUE(rig.log_contains("BUG: Unhandled module state 0x0 | 0x9, please report"));
    EXPECT_TRUE(rig.log_contains("Module state: 0x20, reason: 0x1"));
    EXPECT_TRUE(rig.log_contains("Association while disconnected"));
    EXPECT_TRUE(rig.published.empty());
}

TEST(WifiService, MalformedRequestsAreTurnedAwayWithoutStoppingTheService) {
    WifiRig rig(small_world());
    rig.boot_until_ready();
    // Not a request at all: no answer, since the other side would take it for another's.
    std::vector<uint8_t> short_frame(99, 0);
    rig.control.send_raw(short_frame);
    std::vector<uint8_t> long_frame(101, 0);
    rig.control.send_raw(long_frame);
    rig.run_for(100 * kMs);
    EXPECT_EQ(rig.control.pending(), 0u);
    EXPECT_TRUE(rig.log_contains("Dropped request of 99 bytes (expected 100)"));
    EXPECT_TRUE(rig.log_contains("Dropped request of 101 bytes (expected 100)"));

    // Well-formed requests without a handler are answered with an error of their own type.
    for (uint8_t type : {4, 5, 6}) {
        std::vector<uint8_t> request(100, 0);
        request[0] = type;
        rig.control.send_raw(request);
        auto response = rig.next_message();
        ASSERT_TRUE(response) << int(type);
        EXPECT_EQ(static_cast<uint8_t>(response->raw[0]), type);
        EXPECT_EQ(response->status, Status::kError);
    }
    // A type outside the protocol is echoed too, so the other side can still pair the answer.
    std::vector<uint8_t> unknown(100, 0);
    unknown[0] = 200;
    rig.control.send_raw(unknown);
    // The client counts the answer to type 200 as malformed, since the type is outside the
    // protocol.
    ASSERT_TRUE(rig.run_until([&] { return rig.control.malformed() == 1; }, kSecond));
    EXPECT_TRUE(rig.log_contains("No handler for request type 200"));

    // A security mode outside the protocol is the other side's mistake.
    auto request = *ostrel::wifi::encode_connect("Home", "passphrase-1", Security::kWpa2);
    // Byte 99 of a Connect request carries the security mode; 9 is outside the protocol and is
    // refused with an error.
    request[99] = 9;
    rig.control.send_raw(request);
    auto response = rig.next_message();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->type, RequestType::kConnect);
    EXPECT_EQ(response->status, Status::kError);
    EXPECT_TRUE(rig.log_contains("Invalid security mode 9 in Connect"));

    // The service still works.
    auto init = rig.request(RequestType::kInit);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->status, Status::kOk);
    // After all these requests Init still succeeds and the simulation has not halted.
    EXPECT_FALSE(rig.simulation.halted());
}

TEST(WifiService, ARequestWhileAnotherIsQueuedIsTurnedAway) {
    WifiRig rig(small_world());
    rig.boot_until_ready();
    // Connect is being handled when Scan arrives and waits behind it; Init arrives while Scan is
    // still queued and is dropped with a log line.
    ASSERT_TRUE(rig.control.connect("Home", "passphrase-1", Security::kWpa2));
    rig.control.request(RequestType::kScan);
    rig.control.request(RequestType::kInit);
    std::vector<RequestType> types;
    // Collects messages until none arrives for 10 s: the Connect answer, its first link report,
    // then the Scan answer.
    while (auto message = rig.next_message(10 * kSecond)) {
        types.push_back(message->type);
    }
    EXPECT_THAT(types,
                ElementsAre(RequestType::kConnect, RequestType::kBackendInfo, RequestType::kScan));
    EXPECT_TRUE(rig.log_contains("Dropped request: another one is still pending"));
}

}  // namespace
}  // namespace wifi_test
