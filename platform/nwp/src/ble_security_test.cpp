/*
 * Drives the SDK's Bluetooth LE security and privacy calls against a simulated central through a
 * test rig. Each test sets up a link with rig.advertise and rig.connect, acts on the central's
 * side, then answers as the firmware would through rig.call or rig.firmware and checks the events
 * the firmware callbacks recorded. Security fixtures register the callbacks, build the table and
 * set the device IRK before any test runs. Privacy fixtures add a bonded phone and a stranger to
 * check address resolution and the accept list. Free tests check the private-address helpers on
 * their own.
 */
#include <gtest/gtest.h>

#include "ble_test_rig.h"

namespace nwp::testing {
namespace {

using Event = BleCentralEvent;

// The device's own IRK, set in every fixture's SetUp; tests compare the exchanged keys, the
// central's bond and the private addresses against it.
constexpr BleKey kDeviceIrk = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                               0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};

class Security : public ::testing::Test {
  protected:
    // Security uses the default world with its one central; Privacy passes a world with two named
    // centrals.
    explicit Security(WorldBle world = WorldBle{}) : rig(std::move(world)) {}

    void SetUp() override {
        rig.register_callbacks();
        rig.build_table();
        // The IRK is set from the firmware side so that the key exchange in every test sends this
        // value as the local IRK.
        rig.firmware(
            [] { ASSERT_EQ(rsi_ble_set_local_irk_value(kDeviceIrk.data()), RSI_SUCCESS); });
    }

    // Pairs the connected central with the firmware answering the pairing request.
    void pair(BleCentral& central) {
        // Counting the earlier responses lets a second pairing on the same rig wait for the next
        // one: after one refused pairing, before is 1 and the wait needs 2.
        const size_t before = rig.events_of("smp_response").size();
        ASSERT_TRUE(central.pair());
        ASSERT_TRUE(rig.wait_event("smp_response", before + 1));
        const BleAddress peer = rig.peer();
        ASSERT_EQ(rig.call([&] {
            return rsi_ble_smp_pair_response(peer.data(), RSI_BLE_SMP_IO_NO_INPUT_NO_OUTPUT, 1);
        }),
                  RSI_SUCCESS);
        // run_until advances the simulation until the condition holds, so pair returns only once
        // the central has finished pairing.
        ASSERT_TRUE(rig.run_until([&] { return central.count(Event::kPaired) > 0; }));
    }

    // The bond as the firmware keeps it: encryption data and keys.
    rsi_bt_event_encryption_enabled_t encryption() {
        // Always reads the first encryption event, from the first pairing; at(0) throws if there
        // is none.
        return rig.events_of("encrypted").at(0).as<rsi_bt_event_encryption_enabled_t>();
    }

    BleRig rig;
};

TEST_F(Security, JustWorksPairingGivesBothSidesTheBond) {
    BleCentral& central = rig.controller.central();
    rig.advertise();
    rig.connect(central);
    pair(central);

    auto request = rig.events_of("smp_response")[0].as<rsi_bt_event_smp_resp_t>();
    EXPECT_EQ(request.auth_req & 0x01, 0x01) << "bonding";
    EXPECT_EQ(request.auth_req & 0x08, 0x08) << "secure connections";
    ASSERT_TRUE(rig.wait_event("keys"));
    auto enc = encryption();
    EXPECT_EQ(enc.enabled, 1);
    EXPECT_EQ(enc.sc_enable, 1);
    EXPECT_EQ(enc.localediv, 0);
    auto keys = rig.events_of("keys")[0].as<rsi_bt_event_le_security_keys_t>();
    EXPECT_EQ(std::memcmp(keys.local_irk, kDeviceIrk.data(), 16), 0);
    EXPECT_EQ(std::memcmp(keys.remote_irk, central.irk().data(), 16), 0);
    EXPECT_EQ(std::memcmp(keys.Identity_addr, central.identity_address().data(), 6), 0);
    EXPECT_EQ(keys.Identity_addr_type, LE_PUBLIC_ADDRESS);
    // Encryption is reported before the keys, as the firmware relies on.
    size_t encrypted_at = 0;
    size_t keys_at = 0;
    // Each kind keeps the index of its last event. If neither event occurred, both stay 0 and
    // EXPECT_LT(0, 0) fails, so a missing event cannot pass the check.
    for (size_t i = 0; i < rig.events.size(); ++i) {
        encrypted_at = rig.events[i].kind == "encrypted" ? i : encrypted_at;
        keys_at = rig.events[i].kind == "keys" ? i : keys_at;
    }
    EXPECT_LT(encrypted_at, keys_at);

    ASSERT_TRUE(central.bond());
    // The central's stored LTK must match the one the firmware was given.
    EXPECT_EQ(std::memcmp(central.bond()->ltk.data(), enc.localltk, 16), 0);
    EXPECT_EQ(central.bond()->device_irk, kDeviceIrk);
    EXPECT_EQ(central.bond()->device_identity, rig.controller.public_address());
    EXPECT_TRUE(rig.controller.encrypted());
}

TEST_F(Security, ABondedCentralReconnectsWithItsKey) {
    BleCentral& central = rig.controller.central();
    rig.advertise();
    rig.connect(central);
    pair(central);
    // The bond is copied before disconnecting, so the LTK and EDIV from the pairing are still at
    // hand when the central reconnects.
    const auto bond = encryption();
    ASSERT_TRUE(central.disconnect());
    ASSERT_TRUE(rig.wait_event("disconnect"));

    rig.advertise();
    rig.connect(central);
    ASSERT_TRUE(central.encrypt());
    ASSERT_TRUE(rig.wait_event("ltk_request"));
    auto request = rig.events_of("ltk_request")[0].as<rsi_bt_event_le_ltk_request_t>();
    EXPECT_EQ(request.localediv, bond.localediv);
    const BleAddress peer = rig.peer();
    // 0x81 has bit 0 set, so the SDK requires a key, and the LTK saved from pairing is given.
    EXPECT_EQ(rig.call([&] { return rsi_ble_ltk_req_reply(peer.data(), 0x81, bond.localltk); }),
              RSI_SUCCESS);
    ASSERT_TRUE(rig.run_until([&] { return central.encrypted(); }));
    // Two encryption events: the first from pairing, the second from this reconnection.
    ASSERT_TRUE(rig.wait_event("encrypted", 2));
    EXPECT_EQ(rig.events_of("encrypted")[1].as<rsi_bt_event_encryption_enabled_t>().sc_enable, 1);
    EXPECT_EQ(rig.events_of("keys").size(), 1u) << "no new keys on reconnection";
}

TEST_F(Security, AWrongOrMissingKeyDoesNotEncrypt) {
    BleCentral& central = rig.controller.central();
    rig.advertise();
    rig.connect(central);
    pair(central);
    ASSERT_TRUE(central.disconnect());
    ASSERT_TRUE(rig.wait_event("disconnect"));

    // The device forgot the bond: negative reply, then it asks for security and the central pairs
    // anew.
    rig.advertise();
    rig.connect(central);
    ASSERT_TRUE(central.encrypt());
    ASSERT_TRUE(rig.wait_event("ltk_request"));
    BleAddress peer = rig.peer();
    // Type 0 has bit 0 clear, so a null key passes the SDK's check and the reply is negative.
    EXPECT_EQ(rig.call([&] { return rsi_ble_ltk_req_reply(peer.data(), 0, nullptr); }),
              RSI_SUCCESS);
    ASSERT_TRUE(rig.run_until([&] { return central.count(Event::kEncryptionFailed) == 1; }));
    EXPECT_EQ(central.last(Event::kEncryptionFailed)->status, 0x06);
    // A pairing request sent by the device reaches the central as a security request, and the
    // central pairs again.
    EXPECT_EQ(rig.call([&] { return rsi_ble_smp_pair_request(peer.data(), 3, 1); }), RSI_SUCCESS);
    ASSERT_TRUE(rig.wait_event("smp_response", 2));
    EXPECT_EQ(central.count(Event::kSecurityRequest), 1u);
    EXPECT_EQ(rig.call([&] { return rsi_ble_ltk_req_reply(peer.data(), 0, nullptr); }),
              RSI_ERROR_BLE_COMMAND_DISALLOWED)
        << "no LTK request pending";

    // A different key: both ends fail the integrity check and the link drops.
    ASSERT_TRUE(central.disconnect());
    ASSERT_TRUE(rig.wait_event("disconnect", 2));
    rig.advertise();
    rig.connect(central);
    ASSERT_TRUE(central.encrypt());
    ASSERT_TRUE(rig.wait_event("ltk_request", 2));
    peer = rig.peer();
    // Any key other than the bond's LTK takes this path.
    const BleKey wrong{};
    EXPECT_EQ(rig.call([&] { return rsi_ble_ltk_req_reply(peer.data(), 0x81, wrong.data()); }),
              RSI_SUCCESS);
    ASSERT_TRUE(rig.wait_event("disconnect", 3));
    // Index 2 is the third disconnection: the two earlier ones were requested by the central.
    EXPECT_EQ(rig.events_of("disconnect")[2].status, kBleReasonMicFailure);
    EXPECT_EQ(central.last(Event::kDisconnected)->status, kBleReasonMicFailure);
}

TEST_F(Security, APairingWithoutSecureConnectionsIsRefusedOnTheAir) {
    BleCentral& central = rig.controller.central();
    // Turned off before pairing, so the central's request goes out without Secure Connections.
    central.configuration().secure_connections = false;
    rig.advertise();
    rig.connect(central);
    ASSERT_TRUE(central.pair());
    ASSERT_TRUE(rig.wait_event("smp_response"));
    auto request = rig.events_of("smp_response")[0].as<rsi_bt_event_smp_resp_t>();
    EXPECT_EQ(request.auth_req & 0x08, 0) << "the firmware sees what the central asked for";
    const BleAddress peer = rig.peer();
    ASSERT_EQ(rig.call([&] {
        return rsi_ble_smp_pair_response(peer.data(), RSI_BLE_SMP_IO_NO_INPUT_NO_OUTPUT, 1);
    }),
              RSI_SUCCESS);
    ASSERT_TRUE(rig.run_until([&] { return central.count(Event::kPairingFailed) > 0; }));
    EXPECT_EQ(central.last(Event::kPairingFailed)->status, 0x05) << "pairing not supported";
    ASSERT_TRUE(rig.wait_event("smp_failed"));
    EXPECT_EQ(rig.events_of("smp_failed")[0].status, 0x05);
    EXPECT_TRUE(rig.events_of("encrypted").empty());
    EXPECT_FALSE(central.bond());

    // The same central with Secure Connections pairs on the same link.
    central.configuration().secure_connections = true;
    // The same link is reused; pair counts the earlier response, so it waits for the second one.
    pair(central);
    EXPECT_EQ(encryption().sc_enable, 1);
}

TEST_F(Security, PairingFailuresReachTheFirmware) {
    BleCentral& central = rig.controller.central();
    rig.advertise();
    rig.connect(central);
    ASSERT_TRUE(central.pair());
    ASSERT_TRUE(rig.wait_event("smp_response"));
    // The central aborts after the firmware has seen the request, so the later pairing response
    // has no pairing to answer and is refused.
    ASSERT_TRUE(central.abort_pairing(0x05));
    ASSERT_TRUE(rig.wait_event("smp_failed"));
    EXPECT_EQ(rig.events_of("smp_failed")[0].status, 0x05);
    const BleAddress peer = rig.peer();
    EXPECT_EQ(rig.call([&] { return rsi_ble_smp_pair_response(peer.data(), 3, 1); }),
              RSI_ERROR_BLE_COMMAND_DISALLOWED);

    // Unanswered, the pairing times out on the central.
    ASSERT_TRUE(central.pair());
    // Simulated time runs long enough for the unanswered pairing to fail on the central.
    rig.run_for(31 * sim::kNsPerSecond);
    EXPECT_EQ(central.last(Event::kPairingFailed)->status, kAttNoAnswer);
    EXPECT_FALSE(central.bond());
}

// A bond on the device: private addresses and the accept list keep everyone else out.
class Privacy : public Security {
  protected:
    // The phone uses a private address of its own; the stranger keeps a fixed address.
    static WorldBle two_centrals() {
        WorldBle world;
        WorldBleCentral phone;
        phone.name = "phone";
        phone.privacy = true;
        WorldBleCentral stranger;
        stranger.name = "stranger";
        stranger.address = {0x99, 0x00, 0x00, 0xEE, 0xFF, 0xC0};
        world.centrals = {phone, stranger};
        return world;
    }
    Privacy() : Security(two_centrals()) {}

    // Pairs with the phone, keeps its keys, disconnects, then sets up resolution from the firmware
    // side before advertising again for the phone's identity.
    void bond_with_phone() {
        BleCentral& phone = *rig.controller.find_central("phone");
        rig.advertise();
        rig.connect(phone);
        pair(phone);
        ASSERT_TRUE(rig.wait_event("keys"));
        keys = rig.events_of("keys")[0].as<rsi_bt_event_le_security_keys_t>();
        ASSERT_TRUE(phone.disconnect());
        ASSERT_TRUE(rig.wait_event("disconnect"));
        // What the firmware does with the keys: resolution on, then advertising for the bond.
        rig.firmware([&] {
            uint8_t size = 0;
            ASSERT_EQ(rsi_ble_get_resolving_list_size(&size), RSI_SUCCESS);
            // The list must have room before the phone's entry is added.
            EXPECT_GT(size, 0);
            ASSERT_EQ(rsi_ble_resolvlist(RSI_BLE_ADD_TO_RESOLVE_LIST, keys.Identity_addr_type,
                                         keys.Identity_addr, keys.remote_irk, keys.local_irk),
                      RSI_SUCCESS);
            // A timeout of 900 is accepted; TheListsKeepTheirLimits shows 0 refused.
            ASSERT_EQ(rsi_ble_set_addr_resolution_enable(1, 900), RSI_SUCCESS);
            ASSERT_EQ(rsi_ble_set_privacy_mode(keys.Identity_addr_type, keys.Identity_addr, 0),
                      RSI_SUCCESS);
        });
        BleAddress identity;
        std::memcpy(identity.data(), keys.Identity_addr, 6);
        rig.advertise("Rig", &identity, keys.Identity_addr_type);
    }

    // Filled by bond_with_phone; the firmware lambda there captures it by reference and reads it.
    rsi_bt_event_le_security_keys_t keys{};
};

TEST_F(Privacy, TheBondedCentralFindsTheDeviceBehindItsPrivateAddress) {
    bond_with_phone();
    BleCentral& phone = *rig.controller.find_central("phone");
    auto ad = phone.scan();
    ASSERT_TRUE(ad);
    EXPECT_TRUE(ad->random_address);
    EXPECT_TRUE(BleController::is_rpa(ad->address));
    EXPECT_NE(ad->address, rig.controller.public_address());
    // The advertised address resolves with the IRK the phone saved in its bond.
    EXPECT_TRUE(BleController::rpa_resolves(phone.bond()->device_irk, ad->address));
    EXPECT_FALSE(ad->scan_response.empty()) << "the accept list answers the phone's scan request";

    rig.connect(phone);
    EXPECT_TRUE(BleController::is_rpa(phone.own_address()));
    auto connect = rig.events_of("connect").back().as<rsi_ble_event_enhance_conn_status_t>();
    // The firmware sees the peer as its resolved identity, not the phone's private address.
    EXPECT_EQ(connect.dev_addr_type, LE_RESOLVABLE_PUBLIC_ADDRESS) << "resolved to its identity";
    EXPECT_EQ(rig.peer(), phone.identity_address());
    EXPECT_EQ(std::memcmp(connect.peer_resolvlable_addr, phone.own_address().data(), 6), 0);
    EXPECT_EQ(std::memcmp(connect.local_resolvlable_addr, ad->address.data(), 6), 0);
    // Either address names the peer in later calls.
    const BleAddress rpa = phone.own_address();
    // The phone's private address is accepted as well as its identity.
    EXPECT_EQ(rig.call([&] { return rsi_ble_setphy(rpa.data(), 2, 2, 0); }), RSI_SUCCESS);
}

TEST_F(Privacy, ASecondCentralIsRefusedWhileBonded) {
    bond_with_phone();
    BleCentral& stranger = *rig.controller.find_central("stranger");
    auto ad = stranger.scan();
    ASSERT_TRUE(ad);
    EXPECT_TRUE(ad->scan_response.empty());
    ASSERT_TRUE(stranger.connect(2000));
    rig.run_for(3 * sim::kNsPerSecond);
    EXPECT_FALSE(stranger.connected());
    EXPECT_EQ(stranger.count(Event::kConnectFailed), 1u);
    // The only connect event is the phone's from bond_with_phone; the stranger never got through.
    EXPECT_EQ(rig.events_of("connect").size(), 1u);
    EXPECT_TRUE(rig.controller.advertising());

    // Once the device advertises for everyone again, it gets in.
    rig.firmware([] { ASSERT_EQ(BleRig::enable_advertising(0), RSI_SUCCESS); });
    rig.advertise();
    rig.connect(stranger);
    EXPECT_EQ(rig.peer(), stranger.identity_address());
}

TEST_F(Privacy, TheListsKeepTheirLimits) {
    rig.firmware([] {
        const BleKey irk{};
        for (uint8_t i = 0; i < 4; ++i) {
            const BleAddress address{i, 1, 2, 3, 4, 5};
            // The resolving list takes four entries; the fifth add below fails with
            // RSI_ERROR_BLE_NO_RESOURCES.
            EXPECT_EQ(rsi_ble_resolvlist(RSI_BLE_ADD_TO_RESOLVE_LIST, 0, address.data(), irk.data(),
                                         irk.data()),
                      RSI_SUCCESS);
        }
        const BleAddress fifth{9, 1, 2, 3, 4, 5};
        EXPECT_EQ(rsi_ble_resolvlist(RSI_BLE_ADD_TO_RESOLVE_LIST, 0, fifth.data(), irk.data(),
                                     irk.data()),
                  RSI_ERROR_BLE_NO_RESOURCES);
        // The fifth address is not in the list, so its privacy mode cannot be set.
        EXPECT_EQ(rsi_ble_set_privacy_mode(0, fifth.data(), 0), RSI_ERROR_INVALID_PARAM);
        EXPECT_EQ(rsi_ble_resolvlist(RSI_BLE_CLEAR_RESOLVE_LIST, 0, nullptr, nullptr, nullptr),
                  RSI_SUCCESS);
        // Type 7 passes the SDK's own checks and is refused by the controller.
        EXPECT_EQ(rsi_ble_resolvlist(7, 0, fifth.data(), irk.data(), irk.data()),
                  RSI_ERROR_INVALID_PARAM);
        EXPECT_EQ(rsi_ble_set_addr_resolution_enable(1, 0), RSI_ERROR_INVALID_PARAM);
        EXPECT_EQ(rsi_ble_addto_acceptlist(fifth.data(), 2), RSI_ERROR_INVALID_PARAM);
        // The accept list takes eight addresses, so the ninth below is refused.
        for (uint8_t i = 0; i < 8; ++i) {
            const BleAddress address{i, 1, 2, 3, 4, 5};
            EXPECT_EQ(rsi_ble_addto_acceptlist(address.data(), 0), RSI_SUCCESS);
        }
        EXPECT_EQ(rsi_ble_addto_acceptlist(fifth.data(), 0), RSI_ERROR_BLE_NO_RESOURCES);
    });
    // The clear above empties the list even after four entries were added.
    EXPECT_TRUE(rig.controller.resolving_list().empty());
    EXPECT_EQ(rig.controller.accept_list().size(), 8u);
}

TEST(BleAddresses, TheAddressHashMatchesTheStandardsSample) {
    // IRK ec0234a357c8ad05341010a60a397d9b, prand 708194: hash 0dfbaa.
    const BleKey irk = {0x9b, 0x7d, 0x39, 0x0a, 0xa6, 0x10, 0x10, 0x34,
                        0x05, 0xad, 0xc8, 0x57, 0xa3, 0x34, 0x02, 0xec};
    const BleAddress rpa = BleController::make_rpa(irk, 0x708194);
    // The key and the address hold their bytes least significant first: the hash fills the first
    // three bytes and prand the last three.
    EXPECT_EQ(rpa, (BleAddress{0xaa, 0xfb, 0x0d, 0x94, 0x81, 0x70}));
}

TEST(BleAddresses, PrivateAddressesResolveOnlyWithTheirKey) {
    const BleAddress rpa = BleController::make_rpa(kDeviceIrk, 0x123456);
    EXPECT_TRUE(BleController::is_rpa(rpa));
    EXPECT_TRUE(BleController::rpa_resolves(kDeviceIrk, rpa));
    BleKey other = kDeviceIrk;
    // Flipping one bit of the key is enough to stop the address from resolving.
    other[0] ^= 1;
    EXPECT_FALSE(BleController::rpa_resolves(other, rpa));
    // A different prand with the same key gives a different address.
    EXPECT_NE(BleController::make_rpa(kDeviceIrk, 0x123457), rpa);
}

}  // namespace
}  // namespace nwp::testing
