// A day in the life of the device: the whole firmware with the default world and the main
// processor on the other end of the link, through every service, then a day of idling, in
// virtual time. Nothing may crash, and the heap must come back to where start-up left it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "ble_central.h"
#include "matter_sim/operations.h"
#include "system_rig.h"
#include "teko/core/memmgr.h"
#include "wifi_radio.h"
#include "world_ble.h"

namespace system_test {
namespace {

using ostrel::wifi::BackendState;
using ostrel::wifi::RequestType;
using ostrel::wifi::Security;
using ostrel::wifi::Status;
using ::testing::HasSubstr;

// Heap the firmware may hold after a day beyond its level after start-up: what the day created
// and keeps on purpose (the six GATT services and their values, the bond, the Matter fabric and
// its key map, the lwIP pools and the caches the traffic warmed up).
constexpr size_t kHeapMargin = 8192;
// What a day of idling may cost: nothing but allocator fragmentation.
constexpr size_t kIdleDayMargin = 256;

// Each step below is a fixture method that uses ASSERT, so a failure ends only that step; the test
// wraps each step in ASSERT_NO_FATAL_FAILURE to stop there.
class DayInTheLife : public ::testing::Test {
  protected:
    void SetUp() override {
        // The heap is reset before boot so that the start-up reading and every later reading begin
        // from the same fresh heap.
        memmgr_heap_reset();
        ASSERT_TRUE(rig.boot()) << rig.simulation.halt_message() << "\n" << rig.log();
        // This is the baseline for the final heap check, taken only after the firmware reported
        // that start-up is complete.
        heap_after_startup = memmgr_get_free_heap();
    }
    void TearDown() override {
        // This check runs even after a failed step, so a halt is reported together with the
        // firmware log.
        EXPECT_FALSE(rig.halted()) << rig.simulation.halt_message() << "\n" << rig.log();
    }

    void wifi_scan_and_connect() {
        rig.wifi.request(RequestType::kInit);
        auto init = rig.wifi_response(RequestType::kInit, 5 * kSecond);
        ASSERT_TRUE(init);
        EXPECT_EQ(init->status, Status::kOk);

        // Only the SSIDs are compared: the scan must list "Home", the network that the connect
        // step below joins.
        rig.wifi.request(RequestType::kScan);
        auto scan = rig.wifi_response(RequestType::kScan, 30 * kSecond);
        ASSERT_TRUE(scan);
        ASSERT_EQ(scan->status, Status::kOk);
        std::vector<std::string> ssids;
        for (const auto& network : scan->networks) {
            ssids.push_back(network.ssid);
        }
        EXPECT_THAT(ssids, ::testing::Contains("Home"));

        ASSERT_TRUE(rig.wifi.connect("Home", "correct horse battery", Security::kWpa2));
        auto connected = rig.wifi_response(RequestType::kConnect, 130 * kSecond);
        ASSERT_TRUE(connected);
        EXPECT_EQ(connected->status, Status::kOk);
    }

    // True once a link report says `state`.
    bool link_report(BackendState state, sim::Nanoseconds timeout) {
        return rig.run_until(
            [&] {
                // Every queued Wi-Fi message is taken, and each one that is not the wanted link
                // report is dropped, so a caller cannot read it afterwards.
                while (auto report = rig.wifi.take()) {
                    if (report->type == RequestType::kBackendInfo && report->link.state == state) {
                        return true;
                    }
                }
                return false;
            },
            timeout);
    }

    void wifi_link_drop_and_reassociation() {
        // Dropping the network makes the firmware report kReconnecting; restoring it must bring
        // the link back to kConnected.
        rig.device.wifi_radio().drop("Home");
        ASSERT_TRUE(link_report(BackendState::kReconnecting, 60 * kSecond)) << rig.log();
        rig.device.wifi_radio().restore("Home");
        ASSERT_TRUE(link_report(BackendState::kConnected, 120 * kSecond));
    }

    void lights_and_input() {
        rig.lights.run_preset(ostrel::lights::Preset::kStaticColor, {255, 0, 0, 255});
        // After a static red preset, the simulated LED's red level must pass 200 within one
        // second.
        ASSERT_TRUE(rig.run_until([&] { return rig.device.board().led().red > 200; }, kSecond));
        rig.device.board().press(chip::Button::kOk);
        // The button stays pressed for 100 ms of virtual time before it is released.
        rig.run_for(100 * kMs);
        rig.device.board().release(chip::Button::kOk);
        rig.device.board().turn_knob(3);
        // This scans the events that the rig's InputClient callback appended to input_events, so
        // it also finds events that arrived earlier.
        auto seen = [&](ostrel::input::Device device) {
            return std::any_of(rig.input_events.begin(), rig.input_events.end(),
                               [&](const ostrel::input::Event& e) { return e.device == device; });
        };
        ASSERT_TRUE(rig.run_until(
            [&] {
                return seen(ostrel::input::Device::kButton) &&
                       seen(ostrel::input::Device::kEncoder);
            },
            2 * kSecond));
    }

    void shell_session() {
        EXPECT_THAT(rig.shell("top 0"), HasSubstr("IntercomSrv"));
        EXPECT_THAT(rig.shell("free"), HasSubstr("Free heap"));
        EXPECT_THAT(rig.shell("crypto list 0"), HasSubstr("RET: 0"));
        EXPECT_THAT(rig.shell("device_info"), HasSubstr("sl_mbr_variant"));
        EXPECT_THAT(rig.shell("uptime"), ::testing::Not(::testing::IsEmpty()));
    }

    void key_backup() {
        // Any backup packets left over are drained first, so the transfer is fed only packets that
        // answer this read.
        while (rig.backup.take()) {
        }
        rig.backup.request(ostrel::keys::Command::kRead, 0);
        ostrel::keys::ReadTransfer transfer;
        ASSERT_TRUE(rig.run_until(
            [&] {
                while (auto packet = rig.backup.take()) {
                    // EXPECT is used here because an ASSERT cannot sit in a lambda that returns
                    // bool.
                    EXPECT_TRUE(transfer.feed(*packet));
                }
                return transfer.complete();
            },
            5 * kSecond));
        EXPECT_EQ(transfer.image().size(), ostrel::keys::kStoreSize);
    }

    void chip_report() {
        std::optional<ostrel::sl_info::Report> report;
        ASSERT_TRUE(rig.run_until([&] { return (report = rig.sl_info.take_report()).has_value(); },
                                  10 * kSecond));
        // The report must have 27 entries, and only the last one, sl_mbr_variant, carries is_last.
        ASSERT_EQ(report->size(), 27u);
        EXPECT_EQ(report->back().key, "sl_mbr_variant");
        EXPECT_TRUE(report->back().is_last);
    }

    // The main processor brings its GATT services up and advertises; a phone connects, pairs,
    // and writes "Uart Rx", which reaches the main processor.
    void ble_with_a_phone() {
        namespace ble = ostrel::ble;
        // This sends one system command and returns the next system frame within 5 s, or nullopt,
        // which makes the ASSERT_TRUE that follows fail.
        auto system_answer = [&](ble::SystemCommand command) {
            rig.ble.send_system(command);
            std::optional<ble::Frame> frame;
            rig.run_until([&] { return (frame = rig.ble.take_system()).has_value(); }, 5 * kSecond);
            return frame;
        };
        ASSERT_TRUE(system_answer(ble::SystemCommand::kInit));
        // The device name keeps its trailing zero byte as part of the value.
        std::vector<uint8_t> name = {'D', 'e', 's', 'k', ' ', 'Q', '2', 0};
        // The initial values are keyed by service index, then by characteristic index; an empty
        // vector gives a characteristic with no starting value.
        const std::map<uint16_t, std::map<uint16_t, std::vector<uint8_t>>> values = {
            {0, {{0, name}, {1, {0x80, 0x08}}}},
            {1, {{0, {0, 0, 0, 0}}}},
            {2, {{0, {'S', 'N'}}, {1, {'Q', '2'}}, {2, {'1'}}}},
            {3, {{0, {87}}, {1, {1, 0, 0}}}},
            {4, {{0, {}}, {1, {'o', 'k'}}, {2, {0, 0, 0, 0}}}},
            {5, {{0, {}}, {1, {}}}},
        };
        for (const auto& [service, initial] : values) {
            rig.ble.init_service(service, initial);
        }
        ASSERT_TRUE(rig.run_until(
            [&] {
                // Each of ble::kServiceCount services must be ready before advertising is enabled.
                for (uint16_t service = 0; service < ble::kServiceCount; ++service) {
                    if (!rig.ble.service_ready(service)) {
                        return false;
                    }
                }
                return true;
            },
            10 * kSecond));
        auto enabled = system_answer(ble::SystemCommand::kEnable);
        ASSERT_TRUE(enabled && !enabled->data.empty());
        EXPECT_EQ(enabled->data[0], static_cast<uint8_t>(ble::Status::kAdvertising));

        nwp::BleCentral& phone = rig.device.ble_central();
        // The phone connects only after the simulated controller is advertising.
        ASSERT_TRUE(
            rig.run_until([&] { return rig.device.ble_controller().advertising(); }, 5 * kSecond));
        ASSERT_TRUE(phone.connect());
        ASSERT_TRUE(rig.run_until([&] { return phone.connected(); }, 5 * kSecond));
        ASSERT_TRUE(phone.pair());
        ASSERT_TRUE(
            rig.run_until([&] { return phone.encrypted() && phone.discovered(); }, 10 * kSecond));
        // The characteristic is found by the UUID parsed from its name; find returns an empty
        // result if discovery did not list it.
        auto rx = phone.find(nwp::parse_ble_characteristic("uart-rx")->uuid);
        ASSERT_TRUE(rx);
        ASSERT_TRUE(phone.write(rx->value_handle, {'h', 'i'}));
        std::optional<ble::ValueChange> change;
        ASSERT_TRUE(rig.run_until([&] { return (change = rig.ble.take_change()).has_value(); },
                                  10 * kSecond));
        EXPECT_EQ(change->value, (std::vector<uint8_t>{'h', 'i'}));
        ASSERT_TRUE(phone.disconnect());
        // Running for one second lets the firmware handle the disconnect before the Matter step
        // begins.
        rig.run_for(kSecond);
    }

    // Like link_report, this drops every Matter event of another type and returns nullopt after 10
    // s.
    std::optional<ostrel::matter::Event> matter_event(ostrel::matter::FrameType type) {
        std::optional<ostrel::matter::Event> found;
        rig.run_until(
            [&] {
                while (auto event = rig.matter.take()) {
                    if (event->type == type) {
                        found = event;
                        return true;
                    }
                }
                return false;
            },
            10 * kSecond);
        return found;
    }

    // Started at boot; commissioned by a controller on the network; a Toggle reaches the main
    // processor as the new switch state.
    void matter_commissioning_and_toggle() {
        using ostrel::matter::FrameType;
        // kBackendReady is expected because boot() already gave the Matter device its start-up
        // data.
        ASSERT_TRUE(matter_event(FrameType::kBackendReady)) << rig.log();
        rig.matter.commission();
        auto codes = matter_event(FrameType::kPairingCodes);
        ASSERT_TRUE(codes);
        EXPECT_TRUE(codes->success);
        // rfind at position 0 returns 0 only if the QR code starts with "MT:".
        EXPECT_EQ(codes->qr_code.rfind("MT:", 0), 0u);
        EXPECT_EQ(codes->manual_code.size(), 13u);
        // Each controller step waits up to 10 s for its own reply; they run in order: PASE
        // session, fail-safe, then completion.
        EXPECT_TRUE(rig.matter_controller([] { return matter_sim::establish_pase(20202021); }).ok);
        EXPECT_TRUE(rig.matter_controller([] { return matter_sim::arm_fail_safe(60); }).ok);
        EXPECT_TRUE(rig.matter_controller([] {
                           return matter_sim::complete_commissioning(matter_sim::NewFabric{});
                       })
                        .ok);
        auto fabrics = matter_event(FrameType::kFabricCountUpdate);
        ASSERT_TRUE(fabrics);
        EXPECT_EQ(fabrics->fabric_count, 1u);
        EXPECT_TRUE(
            rig.matter_controller([] { return matter_sim::invoke_on_off(1, "toggle"); }).ok);
        auto state = matter_event(FrameType::kSwitchState);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->state, ostrel::matter::SwitchState::kOn);
    }

    // The day runs as 24 one-hour steps and stops early on a halt; each hour the Wi-Fi queue is
    // drained and link reports are counted. At one report per 15 s, 24 × 3600 / 15 = 5760 reports
    // are expected, and the check allows 10 fewer, so at least 5750.
    void idle_day() {
        const uint64_t heartbeats_before = rig.host.link.status().heartbeats_seen;
        size_t reports = 0;
        for (int hour = 0; hour < 24 && !rig.halted(); ++hour) {
            rig.run_for(kHour);
            while (auto response = rig.wifi.take()) {
                reports += response->type == RequestType::kBackendInfo ? 1 : 0;
            }
        }
        // A link report every 15 s while connected.
        EXPECT_GE(reports, 24u * 3600 / 15 - 10);
        const ostrel::link::LinkStatus link = rig.host.link.status();
        EXPECT_EQ(link.state, ostrel::link::LinkState::kReady);
        // At least 1001 new heartbeats must arrive over the day, and the link must still be
        // kReady.
        EXPECT_GT(link.heartbeats_seen, heartbeats_before + 1000);
    }

    // state is declared before rig, so the directory exists when the rig is built and is removed
    // only after the rig is destroyed.
    TempDir state;
    SystemRig rig{state.path()};
    size_t heap_after_startup = 0;
};

// The order matters: the link drop needs the Wi-Fi connection made in the step before it.
TEST_F(DayInTheLife, EveryServiceThenADayOfIdling) {
    ASSERT_NO_FATAL_FAILURE(chip_report());
    ASSERT_NO_FATAL_FAILURE(wifi_scan_and_connect());
    ASSERT_NO_FATAL_FAILURE(wifi_link_drop_and_reassociation());
    ASSERT_NO_FATAL_FAILURE(lights_and_input());
    ASSERT_NO_FATAL_FAILURE(shell_session());
    ASSERT_NO_FATAL_FAILURE(key_backup());
    ASSERT_NO_FATAL_FAILURE(ble_with_a_phone());
    ASSERT_NO_FATAL_FAILURE(matter_commissioning_and_toggle());
    // The shell session is closed and given a second before the idle baseline is taken, so that
    // its teardown is not charged to the idle day.
    rig.session.disconnect();
    rig.run_for(kSecond);
    const size_t heap_before_idling = memmgr_get_free_heap();
    ASSERT_NO_FATAL_FAILURE(idle_day());
    // Free heap may fall by at most 256 bytes over the idle day.
    EXPECT_GE(memmgr_get_free_heap() + kIdleDayMargin, heap_before_idling);

    EXPECT_THAT(rig.log(), ::testing::Not(HasSubstr("[E][Intercom]")));
    const size_t heap_now = memmgr_get_free_heap();
    // Free heap may fall by at most 8192 bytes compared with the level right after start-up.
    EXPECT_GE(heap_now + kHeapMargin, heap_after_startup)
        << "free after start-up " << heap_after_startup << ", after the day " << heap_now;
}

}  // namespace
}  // namespace system_test
