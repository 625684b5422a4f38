// Bluetooth LE on the simulated device: the main processor drives the BLE service over the Ble
// channel while centrals connect, pair, subscribe, write and receive on the air.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ble_device.h"
#include "ble_internal.h"
#include "ble_rig.h"
#include "ble_worker.h"
#include "ble_worker_internal.h"
#include "nvm/nvm.h"
#include "teko/core/record.h"
#include "teko/core/semaphore.h"

namespace ble_test {
namespace {

using nwp::BleCentralEvent;
using ostrel::ble::Frame;
using ostrel::ble::FrameType;
using ostrel::ble::Status;
using ostrel::ble::SystemCommand;

constexpr uint16_t kNordicUart = 4;
constexpr uint16_t kUartRx = 0;
constexpr uint16_t kUartTx = 1;

size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        count++;
    }
    return count;
}

bool write_answered(nwp::BleCentral& central, uint16_t handle) {
    for (const auto& record : central.records()) {
        if (record.event == BleCentralEvent::kWriteResult && record.handle == handle) {
            return true;
        }
    }
    return false;
}

uint8_t write_status(nwp::BleCentral& central, uint16_t handle) {
    for (const auto& record : central.records()) {
        if (record.event == BleCentralEvent::kWriteResult && record.handle == handle) {
            return record.status;
        }
    }
    return 0xEE;
}

ostrel::ble::State status_of(const std::optional<Frame>& frame) {
    EXPECT_TRUE(frame);
    if (!frame) {
        return {};
    }
    auto state = ostrel::ble::decode_state(frame->data);
    EXPECT_TRUE(state);
    return state.value_or(ostrel::ble::State{});
}

std::string records(const nwp::BleCentral& central) {
    std::string text;
    for (const auto& record : central.records()) {
        text += central.describe(record) + "\n";
    }
    return text;
}

std::string address_text(const nwp::BleAddress& address) {
    return nwp::format_ble_address(address);
}

// The whole path: services initialised, advertising, a phone that pairs, subscribes, writes and
// receives.
TEST(BleSystem, MainProcessorAndPhoneExchangeValues) {
    BleRig rig;
    rig.boot();
    rig.init_all();
    EXPECT_EQ(rig.enable(), static_cast<uint8_t>(Status::kAdvertising));
    auto advertisement = rig.controller().advertisement();
    ASSERT_TRUE(advertisement);
    EXPECT_EQ(advertisement->data.size(), 15u);
    // The main processor's device name replaced the default one in the scan response.
    EXPECT_EQ(
        std::string(advertisement->scan_response.begin() + 2, advertisement->scan_response.end()),
        "Desk Q2");

    nwp::BleCentral& phone = rig.central();
    rig.connect_and_secure(phone);
    EXPECT_TRUE(rig.log_has("Security data saved"));
    EXPECT_TRUE(rig.run_until([&] { return rig.log_has("RPA keys saved"); })) << rig.log();

    auto state = status_of(rig.command(SystemCommand::kGetStatus));
    EXPECT_EQ(state.status, Status::kConnected);
    EXPECT_EQ(state.address, address_text(phone.own_address()));

    // Subscribing is answered by the firmware alone.
    rig.client.set_auto_acknowledge(false);
    const uint16_t tx = rig.value_handle("uart-tx");
    const uint16_t tx_cccd = rig.cccd_handle("uart-tx");
    ASSERT_TRUE(phone.subscribe(tx, true));
    ASSERT_TRUE(rig.run_until([&] { return write_answered(phone, tx_cccd); })) << rig.log();
    EXPECT_EQ(write_status(phone, tx_cccd), 0);
    EXPECT_FALSE(rig.client.take_service_frame());

    // A write completes only once the main processor has taken the value.
    const uint16_t rx = rig.value_handle("uart-rx");
    ASSERT_TRUE(phone.write(rx, bytes("hello device")));
    std::optional<ostrel::ble::ValueChange> change;
    ASSERT_TRUE(rig.run_until([&] { return (change = rig.client.take_change()).has_value(); }))
        << rig.log() << records(phone);
    EXPECT_EQ(change->service, kNordicUart);
    EXPECT_EQ(change->characteristic, kUartRx);
    EXPECT_EQ(change->value, bytes("hello device"));
    rig.run_for(2000 * kMs);
    EXPECT_FALSE(write_answered(phone, rx));
    EXPECT_EQ(rig.client.acknowledge_pending(), 1u);
    ASSERT_TRUE(rig.run_until([&] { return write_answered(phone, rx); })) << rig.log();
    EXPECT_EQ(write_status(phone, rx), 0);

    // A value the main processor sets reaches the phone.
    while (rig.client.take_service_frame()) {
    }
    rig.client.set_value(kNordicUart, kUartTx, bytes("hello phone"));
    ASSERT_TRUE(rig.run_until([&] { return !phone.received(tx).empty(); })) << rig.log();
    EXPECT_EQ(phone.received(tx).back(), bytes("hello phone"));
    EXPECT_EQ(phone.count(BleCentralEvent::kIndication), 1u);
    // ...and the firmware acknowledged it to the main processor.
    std::optional<Frame> ack;
    ASSERT_TRUE(rig.run_until([&] { return (ack = rig.client.take_service_frame()).has_value(); }));
    EXPECT_EQ(ack->type, FrameType::kResponse);

    // A read is answered from the value.
    ASSERT_TRUE(phone.read(tx));
    ASSERT_TRUE(rig.run_until([&] { return phone.count(BleCentralEvent::kReadResult) > 0; }));
    EXPECT_EQ(phone.last(BleCentralEvent::kReadResult)->data, bytes("hello phone"));
    EXPECT_EQ(phone.count(BleCentralEvent::kUnexpected), 0u);

    // A write command reaches no characteristic.
    ASSERT_TRUE(rig.controller().inject_write_event(1, rx, bytes("ignored")));
    EXPECT_TRUE(rig.run_until([&] { return rig.log_has("CMD event"); })) << rig.log();
    rig.run_for(500 * kMs);
    EXPECT_FALSE(rig.client.take_change());

    // Disabling while connected: the peer is let go before the worker stops.
    const size_t mark = rig.log().size();
    auto disabled = rig.command(SystemCommand::kDisable, 10'000 * kMs);
    ASSERT_TRUE(disabled) << rig.log();
    EXPECT_EQ(disabled->command, static_cast<uint8_t>(SystemCommand::kDisable));
    EXPECT_FALSE(phone.connected());
    ASSERT_TRUE(rig.run_until([&] { return rig.log_has("BLE Stopped", mark); }));
    EXPECT_LT(rig.log().find("Disconnect, address", mark), rig.log().find("BLE Stopped", mark));
    EXPECT_FALSE(rig.controller().advertising());
    EXPECT_EQ(status_of(rig.command(SystemCommand::kGetStatus)).status, Status::kReady);
}

TEST(BleSystem, StatusFollowsThePeerAndForgetWaitsForTheDisconnection) {
    BleRig rig;
    rig.boot();
    rig.init_all();
    rig.enable();
    nwp::BleCentral& phone = rig.central();
    rig.connect_and_secure(phone);
    ASSERT_TRUE(rig.run_until([&] { return rig.log_has("RPA keys saved"); })) << rig.log();

    // The peer leaves: a status report, then the same from GetStatus.
    ASSERT_TRUE(phone.disconnect());
    auto report = rig.next_system_frame();
    ASSERT_TRUE(report) << rig.log();
    EXPECT_EQ(report->command, static_cast<uint8_t>(SystemCommand::kSetStatus));
    EXPECT_EQ(report->type, FrameType::kRequest);
    auto state = status_of(report);
    EXPECT_EQ(state.status, Status::kConnectable);
    EXPECT_EQ(state.address, "");
    EXPECT_EQ(status_of(rig.command(SystemCommand::kGetStatus)).status, Status::kConnectable);

    // Back with its bond, on a slow connection; then the main processor forgets it while it is
    // connected. A second system frame sent meanwhile is lost.
    phone.configuration().connection_interval = 400;  // 500 ms
    rig.connect_and_secure(phone, true);
    EXPECT_TRUE(rig.log_has("Encryption start with previously paired device"));
    const size_t mark = rig.log().size();
    rig.client.forget_pairing();
    rig.client.get_status();
    auto answer = rig.next_system_frame(10'000 * kMs);
    ASSERT_TRUE(answer) << rig.log();
    EXPECT_EQ(answer->command, static_cast<uint8_t>(SystemCommand::kForgetPairing));
    EXPECT_TRUE(answer->result);
    EXPECT_TRUE(rig.log_has("Packet lost!", mark));
    EXPECT_TRUE(rig.log_has("Disconnect before forget", mark));
    EXPECT_TRUE(rig.log_has("Security data removed", mark));
    EXPECT_LT(rig.log().find("Disconnect, address", mark),
              rig.log().find("Security data removed", mark));
    EXPECT_FALSE(phone.connected());
    auto after = status_of(rig.next_system_frame());
    EXPECT_EQ(after.status, Status::kAdvertising);
    EXPECT_EQ(rig.client.pending_system(), 0u) << "the lost GetStatus is never answered";

    // Advertising is for everyone again.
    ASSERT_TRUE(rig.run_until([&] { return rig.controller().advertising(); }));
    EXPECT_EQ(rig.controller().advertisement()->data.size(), 15u);

    auto disabled = rig.command(SystemCommand::kDisable);
    ASSERT_TRUE(disabled);
    EXPECT_TRUE(disabled->result);
    EXPECT_TRUE(disabled->data.empty());
    EXPECT_FALSE(rig.controller().advertising());
    EXPECT_EQ(status_of(rig.command(SystemCommand::kGetStatus)).status, Status::kReady);
}

TEST(BleSystem, BondSurvivesARestart) {
    TempDir dir;
    std::optional<nwp::BleBond> bond;
    {
        BleRig rig(dir.path());
        rig.boot();
        rig.init_all();
        EXPECT_EQ(rig.enable(), static_cast<uint8_t>(Status::kAdvertising));
        rig.connect_and_secure(rig.central());
        ASSERT_TRUE(rig.run_until([&] { return rig.log_has("RPA keys saved"); })) << rig.log();
        bond = rig.central().bond();
        ASSERT_TRUE(bond);
    }
    BleRig rig(dir.path());
    rig.boot();
    rig.init_all();
    EXPECT_FALSE(rig.log_has("Device not paired"));
    EXPECT_TRUE(rig.log_has("RPA init done"));
    EXPECT_EQ(rig.enable(), static_cast<uint8_t>(Status::kConnectable));
    auto advertisement = rig.controller().advertisement();
    ASSERT_TRUE(advertisement);
    EXPECT_EQ(advertisement->data.size(), 7u);
    EXPECT_TRUE(advertisement->scan_response.empty());

    // Another central cannot even connect.
    nwp::WorldBleCentral stranger_config;
    stranger_config.name = "stranger";
    stranger_config.address = {0x02, 0x00, 0x00, 0xAD, 0xDE, 0xC0};
    nwp::BleCentral& stranger = rig.controller().add_central(stranger_config);
    ASSERT_TRUE(stranger.connect(1000));
    rig.run_for(2000 * kMs);
    EXPECT_FALSE(stranger.connected());

    // The bonded phone kept its bond in the state directory too, and is answered from the stored
    // key; nothing is saved again.
    nwp::BleCentral& phone = rig.central();
    ASSERT_TRUE(phone.bond());
    EXPECT_EQ(phone.bond()->ltk, bond->ltk);
    const size_t mark = rig.log().size();
    rig.connect_and_secure(phone, true);
    EXPECT_TRUE(rig.log_has("Encryption start with previously paired device", mark));
    EXPECT_FALSE(rig.log_has("Security data saved", mark));

    // The same phone without its bond may not pair again.
    ASSERT_TRUE(phone.disconnect());
    rig.next_system_frame();
    phone.forget_bond();
    ASSERT_TRUE(rig.run_until([&] { return rig.controller().advertising(); }));
    ASSERT_TRUE(phone.connect());
    ASSERT_TRUE(rig.run_until([&] { return phone.connected(); })) << rig.log();
    ASSERT_TRUE(phone.pair());
    EXPECT_TRUE(rig.run_until([&] {
        return rig.log_has("Device is paired, remove previous pairing!", mark);
    })) << rig.log();
    EXPECT_TRUE(rig.run_until([&] { return !phone.connected(); }));
}

TEST(BleSystem, ValuesLeaveInChunksAndIndicationsWaitForConfirmation) {
    BleRig rig;
    rig.boot();
    rig.init_all();
    rig.enable();
    nwp::BleCentral& phone = rig.central();
    phone.configuration().confirm_indications = false;
    rig.connect_and_secure(phone);
    // The phone asked for 247; the device's ATT MTU is 240.
    EXPECT_EQ(phone.mtu(), 240);
    ASSERT_TRUE(rig.run_until([&] { return rig.log_has("MTU size: 240, max payload size: 237"); }))
        << rig.log();

    // 500 bytes by notification: 237 + 237 + 26.
    const uint16_t hm10_tx = rig.value_handle("0000FFE1-0000-1000-8000-00805F9B34FB");
    ASSERT_TRUE(phone.subscribe(hm10_tx, false));
    ASSERT_TRUE(rig.run_until([&] {
        return write_answered(phone, rig.cccd_handle("0000FFE1-0000-1000-8000-00805F9B34FB"));
    }));
    std::vector<uint8_t> value(500);
    for (size_t i = 0; i < value.size(); ++i) {
        value[i] = static_cast<uint8_t>(i);
    }
    rig.on_firmware([&] { ble_worker_send(hm10_tx, value.size(), value.data(), 1); });
    ASSERT_TRUE(rig.run_until([&] { return phone.received(hm10_tx).size() == 3; })) << rig.log();
    auto chunks = phone.received(hm10_tx);
    EXPECT_EQ(chunks[0].size(), 237u);
    EXPECT_EQ(chunks[1].size(), 237u);
    EXPECT_EQ(chunks[2].size(), 26u);
    std::vector<uint8_t> joined;
    for (const auto& chunk : chunks) {
        joined.insert(joined.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(joined, value);

    // An indication the phone never confirms: the first chunk times out, the rest stays home.
    const uint16_t tx = rig.value_handle("uart-tx");
    ASSERT_TRUE(phone.subscribe(tx, true));
    ASSERT_TRUE(rig.run_until([&] { return write_answered(phone, rig.cccd_handle("uart-tx")); }));
    const size_t mark = rig.log().size();
    rig.on_firmware([&] { ble_worker_send(tx, 300, value.data(), 2); });
    EXPECT_TRUE(rig.log_has("Indicate timeout expired", mark));
    char terminated[32];
    snprintf(terminated, sizeof(terminated), "[%04X] - Tx terminated!", tx);
    EXPECT_TRUE(rig.run_until([&] { return rig.log_has(terminated, mark); })) << rig.log();
    EXPECT_EQ(phone.received(tx).size(), 1u);

    // Buffers full three times: one retry warning, then the indication goes out.
    phone.confirm_indication();
    phone.configuration().confirm_indications = true;
    rig.controller().fail_next("rsi_ble_indicate_value", -39, 3);
    const size_t retry_mark = rig.log().size();
    rig.on_firmware([&] { ble_worker_send(tx, 10, value.data(), 2); });
    rig.run_for(200 * kMs);  // the log port catches up
    EXPECT_EQ(occurrences(rig.log().substr(retry_mark), "Indicate retry: "), 1u);
    EXPECT_EQ(phone.received(tx).size(), 2u) << rig.log().substr(retry_mark) << records(phone);
}

// A bond record of the wrong size is ignored; a long name is cut for advertising; a peer that
// never finishes the PHY update is reported after the tuning gives up.
TEST(BleSystem, OddBondRecordLongNameAndSlowPeer) {
    BleRig rig;
    rig.boot();
    rig.on_firmware([] {
        auto* nvm = static_cast<Nvm*>(teko_record_open("nvm"));
        std::vector<uint8_t> record(100, 0x5A);
        nvm_write(nvm, NvmKeyBlePairingData, record.data(), record.size());
        teko_record_close("nvm");
    });
    auto values = initial_values();
    std::vector<uint8_t> name = bytes("Desk Q2 in the meeting room on floor four");
    ASSERT_EQ(name.size(), 41u);
    name.push_back(0);
    values[0][0] = name;
    ASSERT_TRUE(rig.command(SystemCommand::kInit));
    for (const auto& [service, by_index] : values) {
        rig.client.init_service(service, by_index);
    }
    ASSERT_TRUE(rig.run_until([&] { return rig.log_has("All services ready"); })) << rig.log();
    EXPECT_TRUE(rig.log_has("Wrong entity size 100 != 118"));
    EXPECT_TRUE(rig.log_has("Device not paired"));
    EXPECT_EQ(rig.enable(), static_cast<uint8_t>(Status::kAdvertising));
    auto advertisement = rig.controller().advertisement();
    ASSERT_TRUE(advertisement);
    EXPECT_EQ(
        std::string(advertisement->scan_response.begin() + 2, advertisement->scan_response.end()),
        "Desk Q2 in the meeting roo...");

    nwp::BleCentral& phone = rig.central();
    phone.configuration().answer_phy_update = false;
    const size_t mark = rig.log().size();
    rig.connect_and_secure(phone);
    EXPECT_EQ(occurrences(rig.log().substr(mark), "connection_update_callback"), 10u);
    EXPECT_TRUE(rig.log_has("Max retry count exceeded", mark));
}

// A link that fails takes the radio down with it; a Disable after it is not answered.
TEST(BleSystem, LostLinkStopsTheRadio) {
    BleRig rig;
    rig.boot();
    rig.init_all();
    EXPECT_EQ(rig.enable(), static_cast<uint8_t>(Status::kAdvertising));
    // The main processor stops reading: the firmware's next send never completes.
    rig.host.link.set_rts(false);
    ASSERT_TRUE(rig.run_until([&] { return !rig.controller().advertising(); }, 20'000 * kMs))
        << rig.log();
    ASSERT_TRUE(rig.run_until([&] { return rig.log_has("BLE Stopped"); })) << rig.log();
    EXPECT_LT(rig.log().find("Other side is not responding"), rig.log().find("BLE Stopped"));

    // Nothing the main processor sends arrives over the failed link, so a Disable is handed to
    // the channel's receive path directly: it is taken, and it leaves the radio off and the
    // service in Error (an answer could not be sent anyway).
    Ble* ble = nullptr;
    rig.on_firmware([&] { ble = static_cast<Ble*>(teko_record_open("ble")); });
    ASSERT_NE(ble, nullptr);
    EXPECT_EQ(ble->status, BleServiceStatusError);
    BleIntercomFrameHeader disable{};
    disable.command = BleCommandDisable;
    disable.source = BleIntercomFrameSourceSystem;
    disable.frame_type = BleIntercomFrameTypeRequest;
    rig.on_firmware([&] { ble_intercom_rx_callback(&disable, sizeof(disable), ble); });
    ASSERT_TRUE(rig.run_until([&] { return teko_semaphore_get_count(ble->mailbox_lock) == 1; }));
    rig.run_for(2000 * kMs);
    EXPECT_EQ(ble->status, BleServiceStatusError);
    EXPECT_FALSE(rig.controller().advertising());
    EXPECT_FALSE(rig.log_has("Packet lost!"));
}

// A Deinit from the main processor is the lost link's path on a link that still works: the
// radio stops, the status reads Error, and a Disable is not answered.
TEST(BleSystem, DeinitLeavesDisableUnanswered) {
    BleRig rig;
    rig.boot();
    rig.init_all();
    EXPECT_EQ(rig.enable(), static_cast<uint8_t>(Status::kAdvertising));
    rig.client.send_system(SystemCommand::kDeinit);
    ASSERT_TRUE(rig.run_until([&] { return rig.log_has("BLE Stopped"); })) << rig.log();
    EXPECT_FALSE(rig.controller().advertising());
    EXPECT_EQ(status_of(rig.command(SystemCommand::kGetStatus)).status, Status::kError);
    EXPECT_FALSE(rig.command(SystemCommand::kDisable, 2000 * kMs));
    EXPECT_EQ(status_of(rig.command(SystemCommand::kGetStatus)).status, Status::kError);
}

// The UUID a characteristic declaration carries is the value attribute's, in ATT's byte order
// (least significant byte first) for 16-bit and 128-bit UUIDs alike.
TEST(BleSystem, DeclarationsCarryTheValueUuidInWireOrder) {
    BleRig rig;
    rig.boot();
    rig.init_all();
    auto wire_order = [](const nwp::BleAttribute& attribute) {
        // The table keeps every UUID in its 128-bit form in text order; a 16-bit one is bytes 2-3.
        std::vector<uint8_t> text = attribute.uuid;
        if (attribute.uuid16) {
            text = {text.at(2), text.at(3)};
        }
        return std::vector<uint8_t>(text.rbegin(), text.rend());
    };
    // A phone that discovers over ATT finds each characteristic by the UUID it declares.
    rig.enable();
    ASSERT_TRUE(rig.run_until([&] { return rig.controller().advertising(); }));
    ASSERT_TRUE(rig.central().connect());
    ASSERT_TRUE(rig.run_until([&] { return rig.central().discovered(); })) << rig.log();
    size_t declarations = 0;
    std::map<uint16_t, std::vector<uint8_t>> declared;  // by value handle
    for (const auto& [handle, attribute] : rig.controller().attributes()) {
        if (!attribute.uuid16 || attribute.uuid.at(2) != 0x28 || attribute.uuid.at(3) != 0x03) {
            continue;
        }
        declarations++;
        ASSERT_GE(attribute.value.size(), 5u) << handle;
        const uint16_t value_handle =
            static_cast<uint16_t>(attribute.value[1] | attribute.value[2] << 8);
        const nwp::BleAttribute* value = rig.controller().attribute(value_handle);
        ASSERT_NE(value, nullptr) << handle;
        declared[value_handle].assign(attribute.value.begin() + 3, attribute.value.end());
        EXPECT_EQ(declared[value_handle], wire_order(*value)) << "declaration " << handle;
    }
    EXPECT_EQ(declarations, 13u);
    // What a central reads for Uart Tx (6E400003-B5A3-F393-E0A9-E50E24DCCA9E), HM10 Tx
    // (0000FFE1-0000-1000-8000-00805F9B34FB) and Battery Level (0x2A19).
    EXPECT_EQ(declared[rig.value_handle("uart-tx")],
              (std::vector<uint8_t>{0x9E, 0xCA, 0xDC, 0x24, 0x0E, 0xE5, 0xA9, 0xE0, 0x93, 0xF3,
                                    0xA3, 0xB5, 0x03, 0x00, 0x40, 0x6E}));
    EXPECT_EQ(declared[rig.value_handle("0000FFE1-0000-1000-8000-00805F9B34FB")],
              (std::vector<uint8_t>{0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10,
                                    0x00, 0x00, 0xE1, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(declared[rig.value_handle("battery-level")], (std::vector<uint8_t>{0x19, 0x2A}));
}

// Before pairing a peer may read, and every read is answered (an empty value with an empty
// value); its writes are refused at once as needing authentication, reach nobody, and are not
// answered a second time once it has paired.
TEST(BleSystem, APeerBeforePairingReadsButCannotWrite) {
    BleRig rig;
    rig.boot();
    rig.init_all();
    rig.enable();
    nwp::BleCentral& phone = rig.central();
    ASSERT_TRUE(rig.run_until([&] { return rig.controller().advertising(); }));
    ASSERT_TRUE(phone.connect());
    ASSERT_TRUE(rig.run_until([&] { return phone.connected(); })) << rig.log();

    const uint16_t hm10_rx = rig.value_handle("0000FFE2-0000-1000-8000-00805F9B34FB");
    ASSERT_TRUE(phone.read(hm10_rx));
    ASSERT_TRUE(rig.run_until([&] { return phone.count(BleCentralEvent::kReadResult) > 0; }))
        << rig.log() << records(phone);
    EXPECT_EQ(phone.last(BleCentralEvent::kReadResult)->status, 0);
    EXPECT_TRUE(phone.last(BleCentralEvent::kReadResult)->data.empty());

    const uint16_t rx = rig.value_handle("uart-rx");
    ASSERT_TRUE(phone.write(rx, bytes("too early")));
    ASSERT_TRUE(rig.run_until([&] { return write_answered(phone, rx); }, 1000 * kMs))
        << rig.log() << records(phone);
    EXPECT_EQ(write_status(phone, rx), 0x05);  // Insufficient Authentication

    ASSERT_TRUE(phone.pair());
    auto report = rig.next_system_frame(10'000 * kMs);
    ASSERT_TRUE(report) << rig.log();
    EXPECT_EQ(status_of(report).status, Status::kConnected);
    rig.run_for(2000 * kMs);
    EXPECT_FALSE(rig.client.take_change());
    size_t answers = 0;
    for (const auto& record : phone.records()) {
        answers += record.event == BleCentralEvent::kWriteResult && record.handle == rx ? 1 : 0;
    }
    EXPECT_EQ(answers, 1u) << records(phone);
    EXPECT_EQ(phone.count(BleCentralEvent::kUnexpected), 0u) << records(phone);

    // Paired, the same write goes through.
    ASSERT_TRUE(phone.write(rx, bytes("now")));
    std::optional<ostrel::ble::ValueChange> change;
    ASSERT_TRUE(rig.run_until([&] { return (change = rig.client.take_change()).has_value(); }))
        << rig.log();
    EXPECT_EQ(change->value, bytes("now"));
}

// A value goes out only as the peer subscribed and the characteristic allows, in pieces that fit
// a link that never exchanged its MTU (23); a value that did not reach a subscribed peer is not
// acknowledged as a success.
TEST(BleSystem, ValuesReachThePeerAsSubscribedWithinTheLinksMtu) {
    BleRig rig;
    rig.boot();
    rig.init_all();
    rig.enable();
    nwp::BleCentral& phone = rig.central();
    phone.configuration().mtu = 23;
    rig.connect_and_secure(phone);
    ASSERT_EQ(phone.mtu(), 23);
    constexpr uint16_t kHm10 = 5;
    constexpr uint16_t kHm10Tx = 1;
    const uint16_t hm10_tx = rig.value_handle("0000FFE1-0000-1000-8000-00805F9B34FB");
    const uint16_t uart_tx = rig.value_handle("uart-tx");
    auto update_answer = [&](uint16_t service, uint16_t index, std::vector<uint8_t> value) {
        while (rig.client.take_service_frame()) {
        }
        rig.client.set_value(service, index, std::move(value));
        std::optional<Frame> answer;
        EXPECT_TRUE(rig.run_until([&] {
            return (answer = rig.client.take_service_frame()).has_value();
        })) << rig.log();
        EXPECT_TRUE(answer && answer->type == FrameType::kResponse);
        return answer;
    };

    // Not subscribed: nothing is sent, the value is there for reads.
    auto answer = update_answer(kHm10, kHm10Tx, bytes("quiet"));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->result);
    ASSERT_TRUE(phone.read(hm10_tx));
    ASSERT_TRUE(rig.run_until([&] { return phone.count(BleCentralEvent::kReadResult) > 0; }));
    EXPECT_EQ(phone.last(BleCentralEvent::kReadResult)->data, bytes("quiet"));
    EXPECT_TRUE(phone.received(hm10_tx).empty());

    // Subscribed: 40 bytes leave as two notifications of 20.
    ASSERT_TRUE(phone.subscribe(hm10_tx, false));
    ASSERT_TRUE(rig.run_until([&] {
        return write_answered(phone, rig.cccd_handle("0000FFE1-0000-1000-8000-00805F9B34FB"));
    }));
    std::vector<uint8_t> forty(40);
    for (size_t i = 0; i < forty.size(); ++i) {
        forty[i] = static_cast<uint8_t>('a' + i % 26);
    }
    answer = update_answer(kHm10, kHm10Tx, forty);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->result);
    ASSERT_TRUE(rig.run_until([&] { return phone.received(hm10_tx).size() == 2; })) << rig.log();
    auto chunks = phone.received(hm10_tx);
    EXPECT_EQ(chunks[0], std::vector<uint8_t>(forty.begin(), forty.begin() + 20));
    EXPECT_EQ(chunks[1], std::vector<uint8_t>(forty.begin() + 20, forty.end()));

    // Uart Tx only indicates: a subscription to notifications gets nothing.
    ASSERT_TRUE(phone.subscribe(uart_tx, false));
    ASSERT_TRUE(rig.run_until([&] { return write_answered(phone, rig.cccd_handle("uart-tx")); }));
    answer = update_answer(kNordicUart, kUartTx, bytes("ind"));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->result);
    rig.run_for(500 * kMs);
    EXPECT_TRUE(phone.received(uart_tx).empty());

    // Indications that are never confirmed: the value did not arrive, and the answer says so.
    phone.configuration().confirm_indications = false;
    ASSERT_TRUE(phone.subscribe(uart_tx, true));
    rig.run_for(500 * kMs);
    answer = update_answer(kNordicUart, kUartTx, bytes("lost"));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->result);
    EXPECT_TRUE(rig.log_has("Indicate timeout expired"));
    EXPECT_EQ(phone.count(BleCentralEvent::kNotification), 2u) << records(phone);
}

// Init again while advertising: the status stays and the next connection is reported.
TEST(BleSystem, RepeatedInitKeepsTheStatusAndReportsConnections) {
    BleRig rig;
    rig.boot();
    rig.init_all();
    EXPECT_EQ(rig.enable(), static_cast<uint8_t>(Status::kAdvertising));
    auto again = rig.command(SystemCommand::kInit);
    ASSERT_TRUE(again) << rig.log();
    EXPECT_EQ(again->command, static_cast<uint8_t>(SystemCommand::kInit));
    const auto values = initial_values();
    rig.client.init_service(kNordicUart, values.at(kNordicUart));
    ASSERT_TRUE(rig.run_until([&] { return rig.client.take_service_frame().has_value(); }));
    EXPECT_EQ(status_of(rig.command(SystemCommand::kGetStatus)).status, Status::kAdvertising);
    rig.connect_and_secure(rig.central());
    EXPECT_EQ(status_of(rig.command(SystemCommand::kGetStatus)).status, Status::kConnected);
}

// The main processor renames the device just as a central connects: the connection the worker
// opens while the rename waits on the NWP is not undone by the rename's restart of advertising.
TEST(BleSystem, RenameCrossingAConnectionKeepsIt) {
    BleRig rig;
    rig.boot();
    rig.init_all();
    rig.enable();
    ASSERT_TRUE(rig.run_until([&] { return rig.controller().advertising(); }));
    rig.on_firmware([&] {
        const std::vector<uint8_t> connection(30, 0);
        rig.controller().inject_event_record(nwp::BleEventRecord::kEnhanceConnect, connection);
        ble_worker_set_name("Renamed");  // as the BLE service thread does
    });
    ASSERT_TRUE(rig.run_until([&] { return rig.log_has("Connected, address"); })) << rig.log();
    rig.run_for(500 * kMs);
    EXPECT_EQ(static_cast<int>(ble_device_get_state(ble_worker_get()->device)),
              static_cast<int>(BleDeviceStateConnected))
        << rig.log();
}

// The worker stuck on a second peer write while the NWP floods it with events: ForgetPairing and
// Disable still reach it and are answered.
TEST(BleSystem, ForgetAndDisableOutlastAFullEventQueue) {
    BleRig rig;
    rig.boot();
    rig.init_all();
    rig.enable();
    nwp::BleCentral& phone = rig.central();
    rig.connect_and_secure(phone);
    ASSERT_TRUE(rig.run_until([&] { return rig.log_has("RPA keys saved"); })) << rig.log();
    rig.client.set_auto_acknowledge(false);
    const uint16_t rx = rig.value_handle("uart-rx");
    auto stall_and_flood = [&] {
        const size_t mark = rig.log().size();
        ASSERT_TRUE(rig.controller().inject_write_event(2, rx, bytes("first")));
        ASSERT_TRUE(rig.run_until([&] { return rig.client.take_change().has_value(); }))
            << rig.log().substr(mark);
        ASSERT_TRUE(rig.controller().inject_write_event(2, rx, bytes("second")));
        const std::vector<uint8_t> update(12, 0);
        for (int i = 0; i < 30; ++i) {
            rig.controller().inject_event_record(nwp::BleEventRecord::kConnUpdateComplete, update);
        }
        ASSERT_TRUE(rig.run_until([&] { return rig.log_has("Event queue full", mark); }))
            << rig.log();
    };

    stall_and_flood();
    rig.client.forget_pairing();
    auto forgotten = rig.next_system_frame(40'000 * kMs);
    ASSERT_TRUE(forgotten) << rig.log();
    EXPECT_EQ(forgotten->command, static_cast<uint8_t>(SystemCommand::kForgetPairing));
    EXPECT_TRUE(forgotten->result);
    EXPECT_FALSE(phone.connected());
    EXPECT_EQ(status_of(rig.next_system_frame()).status, Status::kAdvertising);

    // The first write of the stall was never acknowledged: the main processor catches up.
    EXPECT_EQ(rig.client.acknowledge_pending(), 1u);
    rig.connect_and_secure(phone);
    stall_and_flood();
    auto disabled = rig.command(SystemCommand::kDisable, 40'000 * kMs);
    ASSERT_TRUE(disabled) << rig.log();
    EXPECT_EQ(disabled->command, static_cast<uint8_t>(SystemCommand::kDisable));
    EXPECT_TRUE(disabled->result);
    EXPECT_FALSE(rig.controller().advertising());
}

TEST(BleSystem, BadFramesAreRefusedAndTheServiceCarriesOn) {
    BleRig rig;
    rig.boot();
    rig.init_all();
    using ostrel::ble::encode_frame;
    using ostrel::ble::Source;
    auto system = [](uint8_t command, FrameType type, Source source = Source::kSystem) {
        Frame frame;
        frame.command = command;
        frame.source = source;
        frame.type = type;
        return encode_frame(frame);
    };
    std::vector<std::vector<uint8_t>> bad = {
        system(3, FrameType::kRequest, Source::kUnknown),
        system(3, FrameType::kUnknown),
        system(0, FrameType::kRequest),
        system(9, FrameType::kRequest),
        system(static_cast<uint8_t>(SystemCommand::kSetStatus), FrameType::kResponse),
        system(static_cast<uint8_t>(SystemCommand::kDeinit), FrameType::kResponse),
    };
    std::vector<uint8_t> oversize = system(5, FrameType::kRequest);
    oversize.resize(1005);
    bad.push_back(oversize);
    Frame service;
    service.command = 4;
    service.source = Source::kService;
    service.type = FrameType::kRequest;
    service.service_index = 6;
    service.data = ostrel::ble::encode_pack({});
    bad.push_back(encode_frame(service));
    service.service_index = kNordicUart;
    service.data = ostrel::ble::encode_pack({{kUartTx, FrameType::kRequest, 1, bytes("abcdef")}});
    service.data.resize(service.data.size() - 3);  // the entry runs past the frame
    bad.push_back(encode_frame(service));
    service.data = ostrel::ble::encode_pack({{7, FrameType::kRequest, 1, bytes("x")}});
    bad.push_back(encode_frame(service));
    auto lying = encode_frame(service);
    lying[10] = 200;  // announces more data than arrives
    bad.push_back(lying);
    for (const auto& frame : bad) {
        rig.client.send_raw(frame);
        rig.run_for(300 * kMs);
    }
    EXPECT_FALSE(rig.halted());
    EXPECT_EQ(rig.client.pending_system(), 0u);
    EXPECT_EQ(occurrences(rig.log(), "Frame refused: "), 5u) << rig.log();
    EXPECT_EQ(occurrences(rig.log(), "[BleCmdEng]"), 4u) << rig.log();
    EXPECT_EQ(occurrences(rig.log(), "malformed characteristic pack"), 2u) << rig.log();
    // Still answering.
    EXPECT_EQ(status_of(rig.command(SystemCommand::kGetStatus)).status, Status::kReady);
}

}  // namespace
}  // namespace ble_test
