// A day in the life of the device: the whole firmware with the default world and the main
// processor on the other end of the link, through every service, then a day of idling, in
// virtual time. Nothing may crash, and the heap must come back to where start-up left it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "system_rig.h"
#include "teko/core/memmgr.h"
#include "wifi_radio.h"

namespace system_test {
namespace {

using ostrel::wifi::BackendState;
using ostrel::wifi::RequestType;
using ostrel::wifi::Security;
using ostrel::wifi::Status;
using ::testing::HasSubstr;

// Heap the firmware may hold after a day beyond its level after start-up: the sessions, the
// lwIP pools and the caches the day's traffic warmed up.
constexpr size_t kHeapMargin = 4096;

class DayInTheLife : public ::testing::Test {
  protected:
    void SetUp() override {
        memmgr_heap_reset();
        ASSERT_TRUE(rig.boot()) << rig.simulation.halt_message() << "\n" << rig.log();
        heap_after_startup = memmgr_get_free_heap();
    }
    void TearDown() override {
        EXPECT_FALSE(rig.halted()) << rig.simulation.halt_message() << "\n" << rig.log();
    }

    void wifi_scan_and_connect() {
        rig.wifi.request(RequestType::kInit);
        auto init = rig.wifi_response(RequestType::kInit, 5 * kSecond);
        ASSERT_TRUE(init);
        EXPECT_EQ(init->status, Status::kOk);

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
        rig.device.wifi_radio().drop("Home");
        ASSERT_TRUE(link_report(BackendState::kReconnecting, 60 * kSecond)) << rig.log();
        rig.device.wifi_radio().restore("Home");
        ASSERT_TRUE(link_report(BackendState::kConnected, 120 * kSecond));
    }

    void lights_and_input() {
        rig.lights.run_preset(ostrel::lights::Preset::kStaticColor, {255, 0, 0, 255});
        ASSERT_TRUE(rig.run_until([&] { return rig.device.board().led().red > 200; }, kSecond));
        rig.device.board().press(chip::Button::kOk);
        rig.run_for(100 * kMs);
        rig.device.board().release(chip::Button::kOk);
        rig.device.board().turn_knob(3);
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
        EXPECT_THAT(rig.shell("crypto list 0"), ::testing::Not(HasSubstr("Unknown command")));
        EXPECT_THAT(rig.shell("uptime"), ::testing::Not(::testing::IsEmpty()));
    }

    void key_backup() {
        while (rig.backup.take()) {
        }
        rig.backup.request(ostrel::keys::Command::kRead, 0);
        ostrel::keys::ReadTransfer transfer;
        ASSERT_TRUE(rig.run_until(
            [&] {
                while (auto packet = rig.backup.take()) {
                    EXPECT_TRUE(transfer.feed(*packet));
                }
                return transfer.complete();
            },
            5 * kSecond));
        EXPECT_EQ(transfer.image().size(), ostrel::keys::kStoreSize);
    }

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
        EXPECT_GT(link.heartbeats_seen, heartbeats_before + 1000);
    }

    TempDir state;
    SystemRig rig{state.path()};
    size_t heap_after_startup = 0;
};

TEST_F(DayInTheLife, EveryServiceThenADayOfIdling) {
    ASSERT_NO_FATAL_FAILURE(wifi_scan_and_connect());
    ASSERT_NO_FATAL_FAILURE(wifi_link_drop_and_reassociation());
    ASSERT_NO_FATAL_FAILURE(lights_and_input());
    ASSERT_NO_FATAL_FAILURE(shell_session());
    ASSERT_NO_FATAL_FAILURE(key_backup());
    rig.session.disconnect();
    ASSERT_NO_FATAL_FAILURE(idle_day());

    EXPECT_THAT(rig.log(), ::testing::Not(HasSubstr("[E][Intercom]")));
    const size_t heap_now = memmgr_get_free_heap();
    EXPECT_GE(heap_now + kHeapMargin, heap_after_startup)
        << "free after start-up " << heap_after_startup << ", after the day " << heap_now;
}

}  // namespace
}  // namespace system_test
