// The world's Wi-Fi on the simulator's control interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/control.h"
#include "wifi_rig.h"

namespace wifi_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Registers the wifi commands against the rig's radio before boot, so the first status reads "not
// started" and "wifi aps" lists all three access points of the world in its order, each as SSID,
// channel, security, RSSI and presence.
TEST(WifiControl, CommandsDriveTheWorld) {
    WifiRig rig(small_world());
    control::CommandSet commands;
    control::add_wifi_commands(commands, *rig.radio);
    EXPECT_EQ(commands.execute("wifi status"), "ok not started");
    EXPECT_EQ(
        commands.execute("wifi aps"),
        "ok Home|6|wpa2|-45|on-air Cafe|1|open|-70|on-air Corp|11|wpa2-enterprise|-80|on-air");

    rig.boot_until_ready();
    rig.connect_home();
    EXPECT_EQ(commands.execute("wifi status"), "ok associated Home");
    // The new RSSI takes effect on the next association, so the report after "wifi restore" at the
    // end of this block carries -61 rather than the world's -45.
    EXPECT_EQ(commands.execute("wifi rssi Home -61"), "ok");
    // With no SSID, "wifi drop" acts on the access point the station is associated with; the
    // firmware then reports kReconnecting as its next message, and status shows the station
    // re-associating.
    EXPECT_EQ(commands.execute("wifi drop"), "ok");
    auto lost = rig.next_message();
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->link.state, ostrel::wifi::BackendState::kReconnecting);
    EXPECT_EQ(commands.execute("wifi status"), "ok lost (re-associating)");
    EXPECT_EQ(commands.execute("wifi restore Home"), "ok");
    auto back = rig.next_message(15 * kSecond);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->link.state, ostrel::wifi::BackendState::kConnected);
    EXPECT_EQ(back->link.rssi, -61);

    // Injects module state 0x2f with reason 1; the firmware logs it as state 0x20, so the check
    // below matches the logged form, not the injected one.
    EXPECT_EQ(commands.execute("wifi state 0x2f 1"), "ok");
    rig.run_for(100 * kMs);
    EXPECT_TRUE(rig.log_contains("Module state: 0x20, reason: 0x1"));
}

// A rig that never boots has no association, so the bare "wifi drop" and "wifi deauth" fail on the
// station's state, while the other commands fail on their arguments alone.
TEST(WifiControl, BadCommandsAreRefusedWithAReason) {
    WifiRig rig(small_world());
    control::CommandSet commands;
    control::add_wifi_commands(commands, *rig.radio);
    EXPECT_THAT(commands.execute("wifi"), StartsWith("error: expected"));
    EXPECT_EQ(commands.execute("wifi drop Nowhere"), "error: no access point 'Nowhere'");
    EXPECT_EQ(commands.execute("wifi drop"), "error: the station has no access point");
    EXPECT_EQ(commands.execute("wifi deauth"), "error: the station is not associated");
    EXPECT_EQ(commands.execute("wifi rssi Home 5"), "error: RSSI must be -100..-1 dBm");
    EXPECT_EQ(commands.execute("wifi state 300 1"), "error: STATE and REASON must be 0..255");
    EXPECT_THAT(commands.execute("wifi passphrase Home"), HasSubstr("unknown or incomplete"));
    EXPECT_EQ(commands.execute("wifi scan-fail zz"),
              "error: STATUS must be a hexadecimal SDK status above 0");
    EXPECT_THAT(commands.help(), HasSubstr("wifi aps|status|drop [SSID]"));
}

}  // namespace
}  // namespace wifi_test
