/*
 * Tests the world file's BLE section and how it drives a simulation. They cover parsing of the
 * controller address and the centrals with their scripts, and the error text for each kind of
 * mistake. They check that the section reaches a controller built from a World, and the local
 * address with and without a controller. Scripted centrals also run end to end against a BleRig
 * whose firmware task registers callbacks, builds the table, advertises and auto-answers.
 */
#include <gtest/gtest.h>

#include "ble_test_rig.h"
#include "world.h"

namespace nwp::testing {
namespace {

using Event = BleCentralEvent;

// Copies the first six bytes; bytes must hold at least six.
BleAddress address_from(const uint8_t* bytes) {
    BleAddress address;
    std::memcpy(address.data(), bytes, 6);
    return address;
}

// Expects the read to fail and returns whatever was filled in; the callers check only the error
// text.
WorldBle read(const std::string& text, std::string* error) {
    WorldBle ble;
    EXPECT_FALSE(read_world_ble(nlohmann::json::parse(text), &ble, error)) << text;
    return ble;
}

TEST(BleWorld, WithoutTheSectionThereIsOneDefaultCentral) {
    WorldBle ble;
    std::string error;
    // A default-constructed JSON value is null, standing for a world without the ble section.
    ASSERT_TRUE(read_world_ble(nlohmann::json(), &ble, &error)) << error;
    EXPECT_EQ(format_ble_address(ble.address), "02:4F:53:00:00:02");
    ASSERT_EQ(ble.centrals.size(), 1u);
    EXPECT_EQ(ble.centrals[0].name, "central");
    EXPECT_EQ(format_ble_address(ble.centrals[0].address), "C0:FF:EE:00:00:01");
    EXPECT_TRUE(ble.centrals[0].script.empty());
}

TEST(BleWorld, ReadsCentralsAndTheirScripts) {
    const char* text = R"({
      "address": "AA:BB:CC:DD:EE:FF",
      "centrals": [
        {"name": "phone", "privacy": true, "mtu": 185, "le_2m_phy": false,
         "confirm_indications": false, "irk": "000102030405060708090a0b0c0d0e0f",
         "script": [
           {"action": "connect", "delay_ms": 2000},
           {"action": "pair"},
           {"action": "subscribe", "characteristic": "Uart Tx", "mode": "indicate"},
           {"action": "write", "handle": 26, "hex": "6869"},
           {"action": "read", "characteristic": "2A19"}
         ]},
        {"address": "C0:00:00:00:00:07", "address_type": "random"}
      ]})";
    WorldBle ble;
    std::string error;
    ASSERT_TRUE(read_world_ble(nlohmann::json::parse(text), &ble, &error)) << error;
    // Text addresses are stored least significant byte first: AA:BB:CC:DD:EE:FF becomes FF EE DD
    // CC BB AA.
    EXPECT_EQ(ble.address, (BleAddress{0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}));
    ASSERT_EQ(ble.centrals.size(), 2u);
    const WorldBleCentral& phone = ble.centrals[0];
    EXPECT_TRUE(phone.privacy);
    EXPECT_EQ(phone.mtu, 185);
    EXPECT_FALSE(phone.le_2m_phy);
    EXPECT_FALSE(phone.confirm_indications);
    // The 32 hex digits fill 16 bytes in order, so the last pair, 0f, lands in irk[15].
    EXPECT_EQ(phone.irk[15], 0x0f);
    ASSERT_EQ(phone.script.size(), 5u);
    EXPECT_EQ(phone.script[0].delay_ms, 2000u);
    // Mode indicate sets indicate, and the name "Uart Tx" resolves to the UUID checked on the next
    // line.
    EXPECT_TRUE(phone.script[2].indicate);
    EXPECT_EQ(format_ble_uuid(phone.script[2].characteristic.uuid),
              "6E400003-B5A3-F393-E0A9-E50E24DCCA9E");
    EXPECT_EQ(phone.script[3].characteristic.handle, 26);
    // The hex text 6869 becomes the two bytes 'h' and 'i'.
    EXPECT_EQ(phone.script[3].data, (std::vector<uint8_t>{'h', 'i'}));
    EXPECT_EQ(format_ble_uuid(phone.script[4].characteristic.uuid), "2A19");
    // An unnamed second central is named central2, and address_type random sets random_address.
    EXPECT_EQ(ble.centrals[1].name, "central2");
    EXPECT_TRUE(ble.centrals[1].random_address);
}

TEST(BleWorld, MistakesAreNamed) {
    struct Case {
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {R"({"adress": "AA:BB:CC:DD:EE:FF"})", "ble.adress: unknown member"},
        {R"({"address": "AA:BB:CC"})", "ble.address: expected an address"},
        {R"({"centrals": {}})", "ble.centrals: expected an array"},
        {R"({"centrals": [{"mtu": 20}]})", "ble.centrals[0].mtu: 20 is outside 23..517"},
        {R"({"centrals": [{"name": "a b"}]})", "ble.centrals[0].name"},
        {R"({"centrals": [{"name": "x"}, {"name": "x"}]})", "ble.centrals[1].name: \"x\" is taken"},
        {R"({"centrals": [{"address": "40:00:00:00:00:01", "address_type": "random"}]})",
         "two top bits"},
        {R"({"centrals": [{"irk": "0011"}]})", "ble.centrals[0].irk: expected 32"},
        {R"({"centrals": [{"script": [{"action": "dance"}]}]})", "script[0].action"},
        {R"({"centrals": [{"script": [{"action": "read"}]}]})", "exactly one of"},
        {R"({"centrals": [{"script": [{"action": "read", "characteristic": "nothing"}]}]})",
         "script[0].characteristic"},
        {R"({"centrals": [{"script": [{"action": "write", "handle": 3, "hex": "zz"}]}]})",
         "script[0].hex"},
        {R"({"centrals": [{"script": [{"action": "pair", "handle": 3}]}]})",
         "script[0].handle: unknown member"},
    };
    // Each message only has to appear somewhere in the error, so a case can pin a path such as
    // script[0].action without the rest of the text.
    for (const Case& c : cases) {
        std::string error;
        read(c.json, &error);
        EXPECT_NE(error.find(c.message), std::string::npos) << c.json << " -> " << error;
    }
}

TEST(BleWorld, TheWorldSectionReachesTheController) {
    std::string error;
    auto world = World::parse(R"({"ble": {"address": "11:22:33:44:55:66"}})", "test", &error);
    ASSERT_TRUE(world) << error;
    sim::Simulation simulation;
    {
        auto controller = make_ble_controller(simulation, *world, &error);
        ASSERT_TRUE(controller) << error;
        EXPECT_EQ(format_ble_address(controller->public_address()), "11:22:33:44:55:66");
        EXPECT_EQ(controller->central_count(), 1u);
    }
    // World::parse accepts the malformed section here; the error comes from make_ble_controller
    // and names ble.centrals.
    EXPECT_FALSE(make_ble_controller(
        simulation, *World::parse(R"({"ble": {"centrals": 3}})", "bad", &error), &error));
    EXPECT_NE(error.find("ble.centrals"), std::string::npos) << error;
}

TEST(BleWorld, TheLocalAddressComesFromTheWorldOrTheFactory) {
    uint8_t address[6] = {};
    // With no controller, the SDK call reports the same address that a world without a ble section
    // gets.
    ASSERT_EQ(rsi_bt_get_local_device_address(address), RSI_SUCCESS);  // no controller
    EXPECT_EQ(format_ble_address(address_from(address)), "02:4F:53:00:00:02");

    WorldBle world;
    world.address = *parse_ble_address("11:22:33:44:55:66");
    BleRig rig(world);
    EXPECT_EQ(rig.call([&] { return rsi_bt_get_local_device_address(address); }), RSI_SUCCESS);
    EXPECT_EQ(format_ble_address(address_from(address)), "11:22:33:44:55:66");
    // A null buffer is refused with RSI_ERROR_INVALID_PARAM.
    EXPECT_EQ(rig.call([] { return rsi_bt_get_local_device_address(nullptr); }),
              RSI_ERROR_INVALID_PARAM);
}

TEST(BleWorld, AScriptedCentralFollowsItsSteps) {
    std::string error;
    WorldBle world;
    ASSERT_TRUE(read_world_ble(nlohmann::json::parse(R"({"centrals": [{"script": [
        {"action": "connect", "delay_ms": 1500},
        {"action": "pair"},
        {"action": "subscribe", "characteristic": "uart-tx"},
        {"action": "write", "characteristic": "uart-rx", "hex": "6869"},
        {"action": "read", "characteristic": "device-name", "delay_ms": 100},
        {"action": "disconnect"}]}]})"),
                               &world, &error))
        << error;
    BleRig rig(world);
    rig.auto_answer = true;
    rig.register_callbacks();
    RigTable table = rig.build_table();
    BleCentral& central = rig.controller.central();
    // The script's connect step waits 1500 ms, so after 3 s it would already have connected if
    // connecting did not wait for advertising.
    rig.run_for(3 * sim::kNsPerSecond);
    EXPECT_EQ(central.count(Event::kConnected), 0u) << "waits for advertising";
    rig.advertise();
    // auto_answer lets the firmware task answer the pair step and the write request, which the
    // script needs before it can go on.
    ASSERT_TRUE(rig.run_until([&] { return !central.script_running(); }, 30 * sim::kNsPerSecond));
    EXPECT_EQ(central.count(Event::kScriptStopped), 0u)
        << central.describe(*central.last(Event::kScriptStopped));
    EXPECT_EQ(central.count(Event::kPaired), 1u);
    // The two write results are the subscribe's CCCD write and the uart-rx write; the device-name
    // read returns the value "Rig" that build_table set.
    ASSERT_EQ(central.count(Event::kWriteResult), 2u);
    EXPECT_EQ(central.last(Event::kReadResult)->data, (std::vector<uint8_t>{'R', 'i', 'g'}));
    EXPECT_EQ(central.count(Event::kDisconnected), 1u);
    auto writes = rig.events_of("write");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].as<rsi_ble_event_write_t>().handle[0], table.tx_cccd);
    EXPECT_EQ(writes[1].as<rsi_ble_event_write_t>().handle[0], table.rx_value);
}

// A subscription by handle right after connecting waits for the discovery that finds the CCCD.
TEST(BleWorld, AScriptedSubscriptionByHandleWaitsForDiscovery) {
    std::string error;
    WorldBle world;
    ASSERT_TRUE(read_world_ble(nlohmann::json::parse(R"({"centrals": [{"mtu": 23, "script": [
        {"action": "connect"},
        {"action": "subscribe", "handle": 11},
        {"action": "disconnect"}]}]})"),
                               &world, &error))
        << error;
    BleRig rig(world);
    rig.auto_answer = true;
    rig.register_callbacks();
    RigTable table = rig.build_table();
    // Here the uart service starts at 7: tx's declaration is 7+3 = 10, its value 11 and its CCCD
    // 12, so handle 11 names the tx value.
    ASSERT_EQ(table.tx_value, 11);
    BleCentral& central = rig.controller.central();
    rig.advertise();
    ASSERT_TRUE(rig.run_until([&] { return !central.script_running(); }, 30 * sim::kNsPerSecond));
    ASSERT_EQ(central.count(Event::kScriptStopped), 0u)
        << central.describe(*central.last(Event::kScriptStopped));
    auto writes = rig.events_of("write");
    ASSERT_EQ(writes.size(), 1u);
    // Subscribing by the value handle lands as a write on its CCCD, 12, which the central can only
    // locate after discovery.
    EXPECT_EQ(writes[0].as<rsi_ble_event_write_t>().handle[0], table.tx_cccd);
}

}  // namespace
}  // namespace nwp::testing
