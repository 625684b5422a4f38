/*
 * Drives the BLE controller end to end. Firmware-side code runs inside `rig.firmware` or
 * `rig.call` and uses the `rsi_ble_*` API, a simulated central acts on the air, and every event
 * the registered callbacks receive is recorded and looked up by name with `events_of` or
 * `wait_event`. Most tests first register callbacks, build the GATT table, advertise and connect,
 * in that order, and the `Traffic` fixture does this in `SetUp`. Simulated time moves only through
 * `run_for` and `run_until`. That lets timeouts such as the ATT transaction timeout and the
 * supervision timeout be checked in seconds of simulated time.
 */
#include <gtest/gtest.h>

#include "ble_test_rig.h"

namespace nwp::testing {
namespace {

using Event = BleCentralEvent;

// Lets expected byte sequences be written inline inside `EXPECT_EQ`, where a bare brace list would
// not deduce a type.
std::vector<uint8_t> bytes(std::initializer_list<uint8_t> list) {
    return std::vector<uint8_t>(list);
}

TEST(BleController, TheTableGrowsServiceAfterServiceAndCentralsDiscoverIt) {
    BleRig rig;
    RigTable table = rig.build_table();
    // The first service starts at handle 1; each next one right after the last handle used.
    ASSERT_EQ(rig.controller.services().size(), 2u);
    // Worked layout: service 1 takes handles 1 to 6, with the level value at 3 and the name value
    // at 6, so service 2 starts at 7. Inside service 2, each value sits one handle after its
    // characteristic declaration: rx at 9, tx at 11, and the tx CCCD at 12 right after its value.
    EXPECT_EQ(rig.controller.services()[0].start_handle, 1);
    EXPECT_EQ(table.level_value, 3);
    EXPECT_EQ(table.name_value, 6);
    EXPECT_EQ(rig.controller.services()[1].start_handle, 7);
    EXPECT_EQ(table.rx_value, 9);
    EXPECT_EQ(table.tx_value, 11);
    EXPECT_EQ(table.tx_cccd, 12);

    BleCentral& central = rig.controller.central();
    EXPECT_FALSE(central.find(*ble_known_characteristic("uart-tx")))
        << "known only once discovered";
    rig.register_callbacks();
    rig.advertise();
    rig.connect(central);
    EXPECT_EQ(central.last(BleCentralEvent::kDiscovered)->value, 4);
    auto tx = central.find(*ble_known_characteristic("uart-tx"));
    ASSERT_TRUE(tx);
    EXPECT_EQ(tx->value_handle, table.tx_value);
    EXPECT_EQ(tx->cccd_handle, table.tx_cccd);
    // 0x22 is the GATT Read (0x02) plus Indicate (0x20) property bits. That is why the `Traffic`
    // tests indicate on `tx_value`.
    EXPECT_EQ(tx->properties, 0x22);
    auto level = central.find(*ble_known_characteristic("Battery Level"));
    ASSERT_TRUE(level);
    EXPECT_EQ(level->cccd_handle, table.level_cccd);
    // A CCCD handle of 0 means the characteristic has none.
    EXPECT_EQ(central.find(*ble_known_characteristic("uart-rx"))->cccd_handle, 0);
}

TEST(BleController, RefusesAttributesThatDoNotFitTheTable) {
    BleRig rig;
    rig.firmware([] {
        rsi_ble_resp_add_serv_t first{};
        ASSERT_EQ(rsi_ble_add_service(BleRig::uuid16(0x180A), &first), RSI_SUCCESS);
        rsi_ble_resp_add_serv_t second{};
        ASSERT_EQ(rsi_ble_add_service(BleRig::uuid16(0x180F), &second), RSI_SUCCESS);
        rsi_ble_req_add_att_t attribute{};
        attribute.serv_handler = first.serv_handler;
        attribute.att_uuid = BleRig::uuid16(0x2A25);
        attribute.property = RSI_BLE_ATT_PROPERTY_READ;
        struct Case {
            uint16_t handle;
            uint16_t length;
            void* service;
            int32_t status;
        };
        // Cases run in order and share one request. Handles are refused when they are a service's
        // own start handle or belong to another service. 241 bytes exceeds the 240 allowed, while
        // 240 succeeds. The final case depends on the success just before it, because it reuses
        // that same handle.
        const Case cases[] = {
            {first.start_handle, 1, first.serv_handler, RSI_ERROR_BLE_INVALID_HANDLE},
            {second.start_handle, 1, first.serv_handler, RSI_ERROR_BLE_INVALID_HANDLE},
            {static_cast<uint16_t>(second.start_handle + 1), 241, second.serv_handler,
             RSI_ERROR_INVALID_PARAM},
            {static_cast<uint16_t>(second.start_handle + 1), 1, nullptr,
             RSI_ERROR_BLE_INVALID_HANDLE},
            {static_cast<uint16_t>(second.start_handle + 1), 240, second.serv_handler, RSI_SUCCESS},
            {static_cast<uint16_t>(second.start_handle + 1), 1, second.serv_handler,
             RSI_ERROR_BLE_INVALID_HANDLE},  // taken
        };
        for (const Case& c : cases) {
            attribute.handle = c.handle;
            attribute.data_len = c.length;
            attribute.serv_handler = c.service;
            EXPECT_EQ(rsi_ble_add_attribute(&attribute), c.status) << "handle " << c.handle;
        }
        // A UUID size of 3 is refused before any service is added.
        uuid_t odd{};
        odd.size = 3;
        EXPECT_EQ(rsi_ble_add_service(odd, &first), RSI_ERROR_INVALID_PARAM);
    });
}

TEST(BleController, AdvertisesWhatItIsGivenAndChecksParameters) {
    BleRig rig;
    BleCentral& central = rig.controller.central();
    EXPECT_FALSE(central.scan());
    rig.advertise("Desk");
    auto ad = central.scan();
    ASSERT_TRUE(ad);
    EXPECT_EQ(ad->address, rig.controller.public_address());
    EXPECT_FALSE(ad->random_address);
    EXPECT_TRUE(ad->connectable);
    // Standard AD structures, each a length byte covering the type and payload. Here that is flags
    // (type 0x01), then a 16-bit UUID list (type 0x02). The scan response is a complete local
    // name, 0x05 = one type byte plus the four letters of "Desk".
    EXPECT_EQ(ad->data, bytes({0x02, 0x01, 0x06, 0x03, 0x02, 0x8A, 0x30}));
    EXPECT_EQ(ad->scan_response, bytes({0x05, 0x09, 'D', 'e', 's', 'k'}));

    rig.firmware([] {
        rsi_ble_ae_adv_params_t params = BleRig::default_params();
        int8_t power = 0;
        // Parameters of a running set cannot change.
        EXPECT_EQ(rsi_ble_set_ae_params(&params, &power), RSI_ERROR_BLE_COMMAND_DISALLOWED);
        // Disabling the set first is what makes the same parameters acceptable, and the call
        // reports a power of 10.
        ASSERT_EQ(BleRig::enable_advertising(0), RSI_SUCCESS);
        EXPECT_EQ(rsi_ble_set_ae_params(&params, &power), RSI_SUCCESS);
        EXPECT_EQ(power, 10);
        rsi_ble_ae_adv_params_t bad = params;
        bad.primary_adv_intterval_min = 600;  // above the maximum
        EXPECT_EQ(rsi_ble_set_ae_params(&bad, &power), RSI_ERROR_BLE_INVALID_PARAMS);
        bad = params;
        bad.primary_adv_chnl_map = 0;
        EXPECT_EQ(rsi_ble_set_ae_params(&bad, &power), RSI_ERROR_BLE_INVALID_PARAMS);
        // Legacy advertising carries at most 31 bytes in either part.
        const std::vector<uint8_t> long_data(32, 0x01);
        EXPECT_EQ(BleRig::set_data(RSI_BLE_AE_SCAN_RESPONSE_DATA, long_data.data(), 32),
                  RSI_ERROR_BLE_INVALID_PARAMS);
        EXPECT_EQ(BleRig::set_data(RSI_BLE_AE_SCAN_RESPONSE_DATA, long_data.data(), 31),
                  RSI_SUCCESS);
    });
    // The firmware block disabled advertising, so nothing is heard any more.
    EXPECT_FALSE(central.scan());
}

TEST(BleController, AConnectionReportsItselfAndIsTunedOnRequest) {
    BleRig rig;
    rig.register_callbacks();
    rig.build_table();
    rig.advertise();
    BleCentral& central = rig.controller.central();
    rig.connect(central);
    EXPECT_FALSE(rig.controller.advertising()) << "a connection ends connectable advertising";

    auto connect = rig.events_of("connect").at(0).as<rsi_ble_event_enhance_conn_status_t>();
    EXPECT_EQ(connect.status, 0);
    EXPECT_EQ(connect.dev_addr_type, LE_PUBLIC_ADDRESS);
    EXPECT_EQ(rig.peer(), central.identity_address());
    // In HCI units, an interval of 24 × 1.25 ms is 30 ms, and a timeout of 500 × 10 ms is 5 s. The
    // vanish test relies on that 5 s.
    EXPECT_EQ(connect.conn_interval, 24);
    EXPECT_EQ(connect.supervision_timeout, 500);
    ASSERT_TRUE(rig.wait_event("features"));
    auto features = rig.events_of("features")[0].as<rsi_ble_event_remote_features_t>();
    // Bit 5 of byte 0 and bit 0 of byte 1 (feature bit 8) are the spec's data length extension and
    // LE 2M PHY bits.
    EXPECT_EQ(features.remote_features[0] & (1 << 5), 1 << 5) << "data length extension";
    EXPECT_EQ(features.remote_features[1] & 1, 1) << "LE 2M PHY";
    // The central asked for 247; the NWP takes at most 240.
    EXPECT_EQ(rig.events_of("mtu").at(0).as<rsi_ble_event_mtu_t>().mtu_size, 240);
    EXPECT_EQ(central.mtu(), 240);

    const BleAddress peer = rig.peer();
    EXPECT_EQ(rig.call([&] { return rsi_ble_setphy(peer.data(), 2, 2, 0); }), RSI_SUCCESS);
    EXPECT_EQ(rig.call([&] { return rsi_ble_set_data_len(peer.data(), 251, 17040); }), RSI_SUCCESS);
    // The second argument 1 is accepted with 10 buffers, and `notify_buffers` reports them. The
    // same call with 2 is refused further down.
    EXPECT_EQ(rig.call([&] { return rsi_ble_set_wo_resp_notify_buf_info(peer.data(), 1, 10); }),
              RSI_SUCCESS);
    ASSERT_TRUE(rig.wait_event("phy"));
    ASSERT_TRUE(rig.wait_event("data_length"));
    EXPECT_EQ(rig.events_of("phy")[0].as<rsi_ble_event_phy_update_t>().TxPhy, RSI_BLE_PHY_2M);
    EXPECT_EQ(rig.events_of("data_length")[0].as<rsi_ble_event_data_length_update_t>().MaxTxOctets,
              251);
    EXPECT_EQ(rig.controller.notify_buffers(), 10);

    const BleAddress stranger{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(rig.call([&] { return rsi_ble_setphy(stranger.data(), 2, 2, 0); }),
              RSI_ERROR_BLE_DEV_NOT_CONNECTED);
    EXPECT_EQ(rig.call([&] { return rsi_ble_set_wo_resp_notify_buf_info(peer.data(), 2, 10); }),
              RSI_ERROR_INVALID_PARAM);

    // The central's own procedures are reported too.
    ASSERT_TRUE(central.update_connection(12, 0, 400));
    // 3200 × 1.25 ms is 4 s per interval, far above a 100 ms timeout, so the central itself
    // rejects it. 12, 0, 400 gives 15 ms and 4 s.
    EXPECT_FALSE(central.update_connection(3200, 10, 10)) << "timeout shorter than the interval";
    ASSERT_TRUE(rig.wait_event("conn_update"));
    auto update = rig.events_of("conn_update")[0].as<rsi_ble_event_conn_update_t>();
    EXPECT_EQ(update.conn_interval, 12);
    EXPECT_EQ(update.timeout, 400);
    ASSERT_TRUE(central.update_data_length(200));
    ASSERT_TRUE(rig.wait_event("data_length", 2));
    EXPECT_EQ(rig.events_of("data_length")[1].as<rsi_ble_event_data_length_update_t>().MaxRxOctets,
              200);
    ASSERT_TRUE(central.update_phy(2, 2));
    ASSERT_TRUE(rig.wait_event("phy", 2));
}

TEST(BleController, APeerWithoutTheFeaturesOrThatIgnoresPhyUpdatesGetsNone) {
    WorldBle world;
    WorldBleCentral old_phone;
    old_phone.le_2m_phy = false;
    old_phone.data_length_extension = false;
    old_phone.answer_phy_update = false;
    world.centrals.push_back(old_phone);
    BleRig rig(world);
    rig.register_callbacks();
    rig.advertise();
    rig.connect(rig.controller.central());
    const BleAddress peer = rig.peer();
    // The PHY request is accepted even though the peer will never answer it. The data length
    // request is refused at once because the peer lacks the feature. Five seconds later neither
    // event has arrived, and TX stays on 1M.
    EXPECT_EQ(rig.call([&] { return rsi_ble_setphy(peer.data(), 2, 2, 0); }), RSI_SUCCESS);
    EXPECT_EQ(rig.call([&] { return rsi_ble_set_data_len(peer.data(), 251, 17040); }),
              RSI_ERROR_BLE_UNSUPPORTED_REMOTE_FEATURE);
    rig.run_for(5 * sim::kNsPerSecond);
    EXPECT_TRUE(rig.events_of("phy").empty());
    EXPECT_TRUE(rig.events_of("data_length").empty());
    EXPECT_EQ(rig.controller.tx_phy(), RSI_BLE_PHY_1M);
}

TEST(BleController, ALongValueIsReadInPiecesOnASmallMtu) {
    WorldBle world;
    WorldBleCentral small;
    small.mtu = 23;  // never exchanges
    world.centrals.push_back(small);
    BleRig rig(world);
    rig.register_callbacks();
    RigTable table = rig.build_table();
    rig.advertise();
    BleCentral& central = rig.controller.central();
    rig.connect(central);
    const BleAddress peer = rig.peer();
    std::vector<uint8_t> value(30);
    for (size_t i = 0; i < value.size(); ++i) {
        value[i] = static_cast<uint8_t>(i);
    }
    ASSERT_TRUE(central.read(table.level_value));
    // With MTU 23, a read carries MTU − 1 = 22 bytes. The 30-byte value therefore takes a plain
    // read at offset 0 (type 0) and then a blob read at offset 22 (type 1) for the last 8 bytes,
    // which the central joins back into 30.
    for (uint16_t offset : {0, 22}) {
        ASSERT_TRUE(rig.run_until([&] {
            auto reads = rig.events_of("read");
            return !reads.empty() && reads.back().as<rsi_ble_read_req_t>().offset == offset;
        }));
        auto request = rig.events_of("read").back().as<rsi_ble_read_req_t>();
        EXPECT_EQ(request.type, offset == 0 ? 0 : 1);
        // The firmware answers everything from the offset; the NWP sends what fits (MTU - 1).
        EXPECT_EQ(rig.call([&] {
            return rsi_ble_gatt_read_response(peer.data(), request.type, request.handle, offset,
                                              value.size() - offset, value.data() + offset);
        }),
                  RSI_SUCCESS);
    }
    ASSERT_TRUE(rig.run_until([&] { return central.count(BleCentralEvent::kReadResult) == 1; }));
    EXPECT_EQ(central.last(BleCentralEvent::kReadResult)->data, value);
    // A notification carries at most MTU − 3 = 20 bytes here, so 21 is refused.
    EXPECT_EQ(rig.call([&] {
        return rsi_ble_notify_value(peer.data(), table.level_value, 21, value.data());
    }),
              RSI_ERROR_INVALID_PARAM)
        << "no more than MTU - 3 bytes";
}

class Traffic : public ::testing::Test {
  protected:
    void SetUp() override {
        rig.register_callbacks();
        table = rig.build_table();
        rig.advertise();
        rig.connect(central);
        peer = rig.peer();
    }
    // Notifications go to the battery level, and indications to the tx characteristic, whose
    // properties include Indicate.
    int32_t notify(std::vector<uint8_t> value) {
        return rig.call([&] {
            return rsi_ble_notify_value(peer.data(), table.level_value, value.size(), value.data());
        });
    }
    int32_t indicate(std::vector<uint8_t> value) {
        return rig.call([&] {
            return rsi_ble_indicate_value(peer.data(), table.tx_value, value.size(), value.data());
        });
    }

    BleRig rig;
    // Binds to the rig's central during member initialization. It is declared after `rig` so the
    // rig already exists.
    BleCentral& central = rig.controller.central();
    RigTable table;
    BleAddress peer{};
};

TEST_F(Traffic, NotificationsFillTheBuffersThenMoreDataIsAskedFor) {
    // Three shared buffers until the firmware configures its own.
    EXPECT_EQ(notify({1}), RSI_SUCCESS);
    EXPECT_EQ(notify({2}), RSI_SUCCESS);
    EXPECT_EQ(notify({3}), RSI_SUCCESS);
    // The fourth notification is refused, not queued. The request for more data comes only once
    // the three buffers drain, and then reports all 3 free.
    EXPECT_EQ(notify({4}), RSI_ERROR_BLE_NOTIFY_BUFFER_FULL);
    EXPECT_TRUE(rig.events_of("more_data").empty());
    ASSERT_TRUE(rig.wait_event("more_data"));
    EXPECT_EQ(rig.events_of("more_data")[0].as<rsi_ble_event_le_dev_buf_ind_t>().avail_buf_cnt, 3);
    EXPECT_EQ(notify({4}), RSI_SUCCESS);
    ASSERT_TRUE(rig.run_until([&] { return central.received(table.level_value).size() == 4; }));
    EXPECT_EQ(central.received(table.level_value),
              (std::vector<std::vector<uint8_t>>{{1}, {2}, {3}, {4}}));
    // No refusal since: no further request for more data.
    rig.run_for(sim::kNsPerSecond);
    EXPECT_EQ(rig.events_of("more_data").size(), 1u);

    // 240 − 3 = 237 is the largest notification on the 240-byte MTU.
    EXPECT_EQ(notify(std::vector<uint8_t>(238, 0)), RSI_ERROR_INVALID_PARAM) << "above MTU - 3";
    EXPECT_EQ(notify(std::vector<uint8_t>(237, 0)), RSI_SUCCESS);
    EXPECT_EQ(rig.call([&] { return rsi_ble_notify_value(peer.data(), 0x0099, 1, peer.data()); }),
              RSI_ERROR_BLE_INVALID_HANDLE);
}

// Only one indication may wait for its confirmation, and every further one is refused until the
// central confirms.
TEST_F(Traffic, OneIndicationAtATimeUntilTheCentralConfirms) {
    EXPECT_EQ(indicate({0xA1}), RSI_SUCCESS);
    EXPECT_EQ(indicate({0xA2}), RSI_ERROR_BLE_INDICATE_BUFFER_FULL);
    ASSERT_TRUE(rig.wait_event("confirmation"));
    EXPECT_EQ(rig.events_of("confirmation")[0].status, 0);
    EXPECT_EQ(indicate({0xA2}), RSI_SUCCESS);
    ASSERT_TRUE(rig.wait_event("confirmation", 2));
    EXPECT_EQ(central.received(table.tx_value),
              (std::vector<std::vector<uint8_t>>{{0xA1}, {0xA2}}));

    // A central that holds its confirmation back: nothing until it confirms.
    central.configuration().confirm_indications = false;
    EXPECT_EQ(indicate({0xA3}), RSI_SUCCESS);
    ASSERT_TRUE(rig.run_until([&] { return central.indication_pending(); }));
    rig.run_for(5 * sim::kNsPerSecond);
    EXPECT_EQ(rig.events_of("confirmation").size(), 2u);
    EXPECT_EQ(indicate({0xA4}), RSI_ERROR_BLE_INDICATE_BUFFER_FULL);
    EXPECT_TRUE(central.confirm_indication());
    ASSERT_TRUE(rig.wait_event("confirmation", 3));

    // Never confirmed: the transaction times out and the ATT bearer carries nothing more on this
    // connection, neither indications nor notifications.
    EXPECT_EQ(indicate({0xA5}), RSI_SUCCESS);
    // After 29 s the transaction is still open. By 31 s it has passed the ATT timeout, and from
    // then on both indications and notifications are disallowed rather than buffered.
    rig.run_for(29 * sim::kNsPerSecond);
    EXPECT_EQ(indicate({0xA6}), RSI_ERROR_BLE_INDICATE_BUFFER_FULL);
    rig.run_for(2 * sim::kNsPerSecond);
    EXPECT_EQ(indicate({0xA6}), RSI_ERROR_BLE_COMMAND_DISALLOWED);
    EXPECT_EQ(notify({0xA7}), RSI_ERROR_BLE_COMMAND_DISALLOWED);
    EXPECT_EQ(rig.events_of("confirmation").size(), 3u);
}

// The level value is answered by the firmware. The device name is answered from the table without
// any read event. The write-only rx value is refused on the air.
TEST_F(Traffic, ReadsGoToTheFirmwareOrAreAnsweredByTheNwp) {
    ASSERT_TRUE(central.read(table.level_value));
    ASSERT_TRUE(rig.wait_event("read"));
    auto request = rig.events_of("read")[0].as<rsi_ble_read_req_t>();
    EXPECT_EQ(request.handle, table.level_value);
    EXPECT_EQ(request.offset, 0);
    EXPECT_EQ(central.count(Event::kReadResult), 0u) << "waits for the firmware";
    const uint8_t value[] = {0x42};
    EXPECT_EQ(rig.call([&] {
        return rsi_ble_gatt_read_response(peer.data(), 0, table.level_value, 0, 1, value);
    }),
              RSI_SUCCESS);
    ASSERT_TRUE(rig.run_until([&] { return central.count(Event::kReadResult) == 1; }));
    EXPECT_EQ(central.last(Event::kReadResult)->data, bytes({0x42}));
    // A response nobody asked for.
    EXPECT_EQ(rig.call([&] {
        return rsi_ble_gatt_read_response(peer.data(), 0, table.level_value, 0, 1, value);
    }),
              RSI_ERROR_BLE_COMMAND_DISALLOWED);

    ASSERT_TRUE(central.read(table.name_value));  // kept by the NWP
    ASSERT_TRUE(rig.run_until([&] { return central.count(Event::kReadResult) == 2; }));
    EXPECT_EQ(central.last(Event::kReadResult)->data, bytes({'R', 'i', 'g'}));
    EXPECT_EQ(rig.events_of("read").size(), 1u);

    ASSERT_TRUE(central.read(table.rx_value));  // write-only
    ASSERT_TRUE(rig.run_until([&] { return central.count(Event::kReadResult) == 3; }));
    EXPECT_EQ(central.last(Event::kReadResult)->status, kAttReadNotPermitted);
}

TEST_F(Traffic, AWriteRequestCompletesOnlyWhenTheFirmwareResponds) {
    ASSERT_TRUE(central.write(table.rx_value, bytes({'h', 'i'})));
    ASSERT_TRUE(rig.wait_event("write"));
    auto write = rig.events_of("write")[0].as<rsi_ble_event_write_t>();
    EXPECT_EQ(write.pkt_type, RSI_BLE_WRITE_REQUEST_EVENT);
    // The handle arrives as two bytes, low byte first.
    EXPECT_EQ(write.handle[0] | (write.handle[1] << 8), table.rx_value);
    EXPECT_EQ(write.length, 2);
    EXPECT_EQ(write.att_value[1], 'i');
    // The central gets no result while the firmware stays silent. Only
    // `rsi_ble_gatt_write_response` completes the write, and a second response has no pending
    // request to answer.
    rig.run_for(5 * sim::kNsPerSecond);
    EXPECT_EQ(central.count(Event::kWriteResult), 0u);
    EXPECT_EQ(rig.call([&] { return rsi_ble_gatt_write_response(peer.data(), 0); }), RSI_SUCCESS);
    ASSERT_TRUE(rig.run_until([&] { return central.count(Event::kWriteResult) == 1; }));
    EXPECT_EQ(central.last(Event::kWriteResult)->status, 0);
    EXPECT_EQ(rig.call([&] { return rsi_ble_gatt_write_response(peer.data(), 0); }),
              RSI_ERROR_BLE_COMMAND_DISALLOWED);
    // A confirmation is no answer to a write: the NWP refuses it.
    ASSERT_TRUE(central.write(table.rx_value, bytes({1})));
    ASSERT_TRUE(rig.wait_event("write", 2));
    EXPECT_EQ(rig.call([&] { return rsi_ble_indicate_confirm(peer.data()); }),
              RSI_ERROR_BLE_COMMAND_DISALLOWED);
    // Unanswered, the central gives up after the ATT timeout.
    rig.run_for(31 * sim::kNsPerSecond);
    EXPECT_EQ(central.last(Event::kWriteResult)->status, kAttNoAnswer);
}

TEST_F(Traffic, SubscribingWritesTheCccdAndRefusedWritesNeverReachTheFirmware) {
    ASSERT_TRUE(central.subscribe(table.tx_value, true));
    ASSERT_TRUE(rig.wait_event("write"));
    auto write = rig.events_of("write")[0].as<rsi_ble_event_write_t>();
    // Only the low byte is compared, which is enough while the CCCD handle is below 256. The value
    // 0x0002 enables indications, matching the Indicate property of tx.
    EXPECT_EQ(write.handle[0], table.tx_cccd);
    EXPECT_EQ(write.length, 2);
    EXPECT_EQ(write.att_value[0], 0x02);

    EXPECT_EQ(rig.call([&] { return rsi_ble_gatt_write_response(peer.data(), 0); }), RSI_SUCCESS);
    ASSERT_TRUE(central.write(table.level_value, bytes({1})));       // not writable
    ASSERT_TRUE(central.write_command(table.rx_value, bytes({1})));  // no write-without-response
    // Two results: the subscribe write answered above, and the refused level write. The write
    // command on rx gets no result at all and is dropped before the firmware, so the write event
    // count stays at 1.
    ASSERT_TRUE(rig.run_until([&] { return central.count(Event::kWriteResult) == 2; }));
    EXPECT_EQ(central.last(Event::kWriteResult)->status, kAttWriteNotPermitted);
    rig.run_for(sim::kNsPerSecond);
    EXPECT_EQ(rig.events_of("write").size(), 1u);
    // What a peer's command would look like, for firmware that must ignore it.
    ASSERT_TRUE(rig.controller.inject_write_event(RSI_BLE_WRITE_CMD_EVENT, table.rx_value, {7}));
    ASSERT_TRUE(rig.wait_event("write", 2));
    EXPECT_EQ(rig.events_of("write")[1].as<rsi_ble_event_write_t>().pkt_type,
              RSI_BLE_WRITE_CMD_EVENT);
}

// A characteristic that allows write without response: the phone finds the property in its
// discovery, and its command reaches the firmware as a write command that nobody answers.
TEST(BleController, AWriteCommandReachesTheFirmwareWhereTheCharacteristicAllowsIt) {
    BleRig rig;
    rig.register_callbacks();
    rig.build_table();
    uint16_t value_handle = 0;
    rig.firmware([&] {
        rsi_ble_resp_add_serv_t service{};
        ASSERT_EQ(rsi_ble_add_service(BleRig::uuid16(0xFFF0), &service), RSI_SUCCESS);
        uint16_t handle = service.start_handle;
        // 0x0C is the Write Without Response (0x04) plus Write (0x08) property bits.
        value_handle = BleRig::add_characteristic(service, handle, BleRig::uuid16(0xFFF1), 0x0C,
                                                  std::vector<uint8_t>(4, 0));
    });
    BleCentral& central = rig.controller.central();
    rig.advertise();
    rig.connect(central);
    const auto found = central.find(ble_uuid_from_16(0xFFF1));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value_handle, value_handle);
    EXPECT_EQ(found->properties, 0x0C);

    ASSERT_TRUE(central.write_command(value_handle, bytes({1, 2, 3})));
    ASSERT_TRUE(rig.wait_event("write"));
    const auto write = rig.events_of("write")[0].as<rsi_ble_event_write_t>();
    EXPECT_EQ(write.pkt_type, RSI_BLE_WRITE_CMD_EVENT);
    EXPECT_EQ(write.handle[0], value_handle);
    EXPECT_EQ(std::vector<uint8_t>(write.att_value, write.att_value + write.length),
              bytes({1, 2, 3}));
    const BleAddress peer = rig.peer();
    // A write command leaves nothing pending, so a response is disallowed, and the central sees
    // neither a result nor an unexpected PDU.
    EXPECT_EQ(rig.call([&] { return rsi_ble_gatt_write_response(peer.data(), 0); }),
              RSI_ERROR_BLE_COMMAND_DISALLOWED)
        << "a command has no response to send";
    rig.run_for(sim::kNsPerSecond);
    EXPECT_EQ(central.count(Event::kWriteResult), 0u);
    EXPECT_EQ(central.count(Event::kUnexpected), 0u);
}

TEST_F(Traffic, DisconnectionFromEitherSideReachesTheOther) {
    EXPECT_EQ(rig.call([&] { return rsi_ble_disconnect(peer.data()); }), RSI_SUCCESS);
    ASSERT_TRUE(rig.wait_event("disconnect"));
    // A local disconnect reaches the firmware as "local host" and the central as "remote user".
    // Advertising stays off until the firmware restarts it.
    EXPECT_EQ(rig.events_of("disconnect")[0].status, kBleReasonLocalHost);
    EXPECT_EQ(central.last(Event::kDisconnected)->status, kBleReasonRemoteUser);
    EXPECT_FALSE(rig.controller.connected());
    EXPECT_EQ(rig.call([&] { return rsi_ble_disconnect(peer.data()); }),
              RSI_ERROR_BLE_DEV_NOT_CONNECTED);
    EXPECT_FALSE(rig.controller.advertising()) << "the firmware restarts advertising itself";

    rig.advertise();
    rig.connect(central);
    ASSERT_TRUE(central.disconnect());
    ASSERT_TRUE(rig.wait_event("disconnect", 2));
    EXPECT_EQ(rig.events_of("disconnect")[1].status, kBleReasonRemoteUser);

    rig.advertise();
    ASSERT_TRUE(central.connect());
    ASSERT_TRUE(rig.run_until([&] { return central.connected(); }));
    const sim::Nanoseconds gone = rig.simulation.now();
    // A central that vanishes is only noticed when supervision times out, which is at least 5 s
    // (500 × 10 ms) later.
    ASSERT_TRUE(central.vanish());
    ASSERT_TRUE(rig.wait_event("disconnect", 3));
    EXPECT_EQ(rig.events_of("disconnect")[2].status, kBleReasonSupervisionTimeout);
    EXPECT_GE(rig.simulation.now() - gone, 5 * sim::kNsPerSecond);
}

TEST_F(Traffic, ScriptedFailuresAnswerInsteadOfTheNwp) {
    // The next three calls to this function get the scripted status without reaching the NWP. The
    // fourth goes through normally.
    rig.controller.fail_next("rsi_ble_indicate_value", RSI_ERROR_BLE_INDICATE_BUFFER_FULL, 3);
    EXPECT_EQ(indicate({1}), RSI_ERROR_BLE_INDICATE_BUFFER_FULL);
    EXPECT_EQ(indicate({1}), RSI_ERROR_BLE_INDICATE_BUFFER_FULL);
    EXPECT_EQ(indicate({1}), RSI_ERROR_BLE_INDICATE_BUFFER_FULL);
    EXPECT_EQ(indicate({1}), RSI_SUCCESS);
    ASSERT_TRUE(rig.run_until([&] { return central.count(Event::kIndication) == 1; }));
}

TEST(BleController, RawEventRecordsReachTheirCallbackZeroFilledOrCut) {
    BleRig rig;
    // Nobody listens yet: the record is counted as dropped when it is delivered.
    ASSERT_TRUE(rig.controller.inject_event_record(BleEventRecord::kMtu, bytes({1})));
    rig.register_callbacks();
    // Seven bytes of an eight-byte record: the MTU's high byte is zero.
    ASSERT_TRUE(
        rig.controller.inject_event_record(BleEventRecord::kMtu, bytes({1, 2, 3, 4, 5, 6, 0x20})));
    // Twenty bytes of a seven-byte record: the rest is cut; the status is the reason.
    const std::vector<uint8_t> long_record(20, 0xAB);
    ASSERT_TRUE(rig.controller.inject_event_record(BleEventRecord::kDisconnect, long_record, 0x13));
    // `kCount` names no record type, so nothing is queued.
    EXPECT_FALSE(rig.controller.inject_event_record(BleEventRecord::kCount, long_record));
    // Waiting for the disconnect is enough, because the MTU record was queued before it and is
    // already delivered.
    ASSERT_TRUE(rig.wait_event("disconnect"));
    ASSERT_EQ(rig.events_of("mtu").size(), 1u);
    EXPECT_EQ(rig.events_of("mtu")[0].as<rsi_ble_event_mtu_t>().mtu_size, 0x20);
    const RigEvent disconnect = rig.events_of("disconnect")[0];
    EXPECT_EQ(disconnect.status, 0x13);
    EXPECT_EQ(disconnect.as<rsi_ble_event_disconnect_t>().dev_type, 0xAB);
    EXPECT_EQ(rig.controller.counters().events_dropped, 1u);
}

}  // namespace
}  // namespace nwp::testing
