/*
 * Drives the ble control commands end to end against a BleRig with two centrals, the default one
 * and a second named "tablet". The rig answers requests itself, and run_until and run_for advance
 * virtual time. A command therefore starts an action whose result shows up in later status and log
 * replies. The test covers scanning, connecting, status, characteristic discovery, pairing,
 * subscribe, write and read, the incremental log, choosing a central with @NAME, and "error:"
 * replies to malformed commands.
 */
#include <gtest/gtest.h>

#include "ble_test_rig.h"
#include "control/control.h"

namespace control {
namespace {

using nwp::testing::BleRig;

// rfind starting at position 0 can match only at the start.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

TEST(BleCommands, DriveTheCentralAndShowWhatItSaw) {
    nwp::WorldBle world;
    world.centrals.emplace_back();
    nwp::WorldBleCentral second;
    second.name = "tablet";
    second.address[0] = 0x42;
    world.centrals.push_back(second);
    BleRig rig(world);
    rig.auto_answer = true;
    rig.register_callbacks();
    nwp::testing::RigTable table = rig.build_table();
    CommandSet commands;
    add_ble_commands(commands, rig.controller);

    EXPECT_EQ(commands.execute("ble scan"), "ok nothing advertised");
    rig.advertise("Desk");
    const std::string scan = commands.execute("ble scan");
    EXPECT_TRUE(starts_with(scan, "ok 02:4F:53:00:00:02 public connectable name \"Desk\"")) << scan;

    EXPECT_EQ(commands.execute("ble connect"), "ok");
    ASSERT_TRUE(rig.run_until([&] { return rig.controller.connected(); }));
    // Gives the link a second of virtual time to finish its post-connection work, such as the MTU
    // that status reports.
    rig.run_for(sim::kNsPerSecond);
    const std::string status = commands.execute("ble status");
    EXPECT_EQ(status, "ok device connected | central connected mtu 240 plain no-bond");
    const std::string chars = commands.execute("ble chars");
    EXPECT_NE(chars.find("0x000B|6E400003-B5A3-F393-E0A9-E50E24DCCA9E|0x22|cccd 0x000C"),
              std::string::npos)
        << chars;

    EXPECT_EQ(commands.execute("ble pair"), "ok");
    EXPECT_EQ(commands.execute("ble subscribe uart-tx indicate"), "ok handle 0x000B");
    EXPECT_EQ(commands.execute("ble write uart-rx 6869"), "ok handle 0x0009");
    EXPECT_EQ(commands.execute("ble read 0x0006"), "ok handle 0x0006");
    rig.run_for(2 * sim::kNsPerSecond);
    const std::string log = commands.execute("ble log");
    for (const char* seen :
         {"connected (from C0:FF:EE:00:00:01)", "mtu 240", "encrypted secure-connections", "paired",
          "write 0x000C ok (subscription)", "write 0x0009 ok", "read 0x0006 526967"}) {
        EXPECT_NE(log.find(seen), std::string::npos) << seen << " in " << log;
    }
    // Nothing new has happened since the last log, so only "ok" remains.
    EXPECT_EQ(commands.execute("ble log"), "ok") << "only what is new";
    EXPECT_EQ(rig.events_of("write").size(), 2u);
    EXPECT_EQ(table.rx_value, 9);

    // The tablet never connected, so it is idle even though the device is connected to the other
    // central.
    EXPECT_EQ(commands.execute("ble @tablet status"), "ok device connected | tablet idle no-bond");
    EXPECT_TRUE(
        starts_with(commands.execute("ble centrals"), "ok central|C0:FF:EE:00:00:01|connected "));
    for (const char* bad :
         {"ble @nobody status", "ble write 9 zz", "ble read nothing", "ble mtu 9", "ble phy 0 2",
          "ble dance", "ble", "ble confirm-indications maybe", "ble read 0x0077x"}) {
        EXPECT_TRUE(starts_with(commands.execute(bad), "error:")) << bad;
    }
    EXPECT_EQ(commands.execute("ble disconnect"), "ok");
    ASSERT_TRUE(rig.wait_event("disconnect"));
}

}  // namespace
}  // namespace control
