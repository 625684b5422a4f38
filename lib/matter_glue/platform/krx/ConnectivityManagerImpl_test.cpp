// Wi-Fi link events reaching the Matter stack, user labels and locales, and the diagnostics.
#include "krx/ConnectivityManagerImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glue_test_support.h"
#include "krx/DeviceInfoProviderImpl.h"
#include "krx/DiagnosticDataProviderImpl.h"
#include "krx/PlatformManagerImpl.h"
#include "matter/core/PersistentStorageDelegate.h"
#include "teko/core/pubsub.h"
#include "wifi/wifi_protocol.h"

namespace {

using chip::DeviceLayer::ChipDeviceEvent;
using chip::DeviceLayer::PlatformMgr;
namespace EventType = chip::DeviceLayer::DeviceEventType;

// Filled by record_event; the Wi-Fi test clears it before it runs.
std::vector<ChipDeviceEvent> g_events;

void record_event(const ChipDeviceEvent* event, intptr_t /*arg*/) {
    // Keeps only event types numbered at or above kWiFiConnectivityChange and drops events the
    // stack posts with lower type numbers.
    if (event->Type >= EventType::kWiFiConnectivityChange) {
        g_events.push_back(*event);
    }
}

TEST(MatterConnectivity, WifiStatesBecomeFourEvents) {
    g_events.clear();
    auto run = krx_test::run_with_records([] {
        krx_test::start_matter_thread();
        PlatformMgr().LockChipStack();
        // The handler is added under the stack lock, before any state is published.
        PlatformMgr().AddEventHandler(record_event);
        PlatformMgr().UnlockChipStack();
        const WifiBackendState states[] = {WifiBackendStateConnected, WifiBackendStateReconnecting,
                                           WifiBackendStateDisconnected};
        for (const WifiBackendState& state : states) {
            teko_pubsub_publish(krx_test::wifi_pubsub(), &state);
            // The pause lets each state's four events arrive before the next state is published.
            teko_delay_ms(10);
        }
    });
    EXPECT_EQ(run.halt_message, "") << run.log;
    // Three published states, four events each, gives 12 in all, grouped in publishing order.
    ASSERT_EQ(g_events.size(), 12u) << run.log;
    for (size_t round = 0; round < 3; ++round) {
        const ChipDeviceEvent* events = &g_events[round * 4];
        // Only round 0, the Connected state, expects Established; Reconnecting and Disconnected
        // both expect Lost.
        const bool connected = round == 0;
        const auto change = connected ? chip::DeviceLayer::kConnectivity_Established
                                      : chip::DeviceLayer::kConnectivity_Lost;
        EXPECT_EQ(events[0].Type, EventType::kWiFiConnectivityChange);
        EXPECT_EQ(events[0].WiFiConnectivityChange.Result, change);
        EXPECT_EQ(events[1].Type, EventType::kInternetConnectivityChange);
        EXPECT_EQ(events[1].InternetConnectivityChange.IPv4,
                  chip::DeviceLayer::kConnectivity_NoChange);
        EXPECT_EQ(events[1].InternetConnectivityChange.IPv6, change);
        EXPECT_EQ(events[2].Type, EventType::kInterfaceIpAddressChanged);
        EXPECT_EQ(events[2].InterfaceIpAddressChanged.Type,
                  connected ? chip::DeviceLayer::InterfaceIpChangeType::kIpV6_Assigned
                            : chip::DeviceLayer::InterfaceIpChangeType::kIpV6_Lost);
        EXPECT_EQ(events[3].Type, EventType::kDnssdRestartNeeded);
    }
    // The log shows the raw state as an int; one of the published states must log as 2.
    EXPECT_NE(run.log.find("ConnectivityManagerImpl::WifiEvent(2)"), std::string::npos);
}

TEST(MatterDeviceInfo, UserLabelsAndLocales) {
    auto run = krx_test::run_with_records([] {
        krx_test::start_matter_thread();
        PlatformMgr().LockChipStack();
        // The storage delegate is a local, so it is detached from the provider before the block
        // ends.
        chip::KvsPersistentStorageDelegate storage;
        storage.Init(&chip::DeviceLayer::PersistedStorage::KeyValueStoreMgr());
        auto& provider = chip::DeviceLayer::DeviceInfoProviderImpl::GetDefaultInstance();
        provider.SetStorageDelegate(&storage);

        using Label = chip::DeviceLayer::DeviceInfoProvider::UserLabelType;
        // Both strings are exactly 16 characters, so they must read back whole.
        const Label full{chip::CharSpanFromCString("room-of-sixteen1"),
                         chip::CharSpanFromCString("value-sixteen-16")};
        // Labels are stored as given; reading cuts at 16 characters.
        EXPECT_EQ(provider.SetUserLabelAt(1, 0, full), CHIP_NO_ERROR);
        // The value has 19 characters; only its first 16 are expected back.
        EXPECT_EQ(provider.SetUserLabelAt(1, 1,
                                          Label{chip::CharSpanFromCString("short"),
                                                chip::CharSpanFromCString("0123456789abcdefXYZ")}),
                  CHIP_NO_ERROR);
        // The stored length, not the entries written, sets how many labels endpoint 1 iterates.
        EXPECT_EQ(provider.SetUserLabelLength(1, 2), CHIP_NO_ERROR);
        auto* it = provider.IterateUserLabel(1);
        ASSERT_NE(it, nullptr);
        // Count reports the stored length of 2.
        EXPECT_EQ(it->Count(), 2u);
        Label item;
        ASSERT_TRUE(it->Next(item));
        EXPECT_EQ(std::string(item.label.data(), item.label.size()), "room-of-sixteen1");
        EXPECT_EQ(std::string(item.value.data(), item.value.size()), "value-sixteen-16");
        ASSERT_TRUE(it->Next(item));
        EXPECT_EQ(std::string(item.value.data(), item.value.size()), "0123456789abcdef");
        EXPECT_FALSE(it->Next(item));
        it->Release();
        // An entry that went missing ends the iteration.
        EXPECT_EQ(provider.DeleteUserLabelAt(1, 0), CHIP_NO_ERROR);
        it = provider.IterateUserLabel(1);
        EXPECT_FALSE(it->Next(item));
        it->Release();

        auto* locales = provider.IterateSupportedLocales();
        std::string all;
        chip::CharSpan locale;
        while (locales->Next(locale)) {
            all += std::string(locale.data(), locale.size()) + ";";
        }
        locales->Release();
        // Three locales are expected, in this order.
        EXPECT_EQ(all, "en-US;zh-CN;ru-RU;");
        auto* calendars = provider.IterateSupportedCalendarTypes();
        chip::DeviceLayer::CalendarTypeEnum type;
        EXPECT_TRUE(calendars->Next(type));
        // Gregorian is the only calendar type offered.
        EXPECT_EQ(type, chip::DeviceLayer::CalendarTypeEnum::kGregorian);
        EXPECT_FALSE(calendars->Next(type));
        calendars->Release();
        // Detaches the local storage delegate before it goes out of scope.
        provider.SetStorageDelegate(nullptr);
        PlatformMgr().UnlockChipStack();
    });
    EXPECT_EQ(run.halt_message, "") << run.log;
}

TEST(MatterDiagnostics, RebootCountAndUnsupportedValues) {
    auto run = krx_test::run_with_records([] {
        krx_test::start_matter_thread();
        auto& diagnostics = chip::DeviceLayer::DiagnosticDataProviderImpl::GetDefaultInstance();
        uint16_t reboots = 0;
        EXPECT_EQ(diagnostics.GetRebootCount(reboots), CHIP_NO_ERROR);
        EXPECT_EQ(reboots, 1u);  // this start
        uint64_t value = 0;
        // Heap-free and up-time report two different unsupported errors, while watermarks still
        // report as supported.
        EXPECT_EQ(diagnostics.GetCurrentHeapFree(value), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
        EXPECT_EQ(diagnostics.GetUpTime(value), CHIP_ERROR_UNSUPPORTED_ATTRIBUTE);
        EXPECT_TRUE(diagnostics.SupportsWatermarks());
    });
    EXPECT_EQ(run.halt_message, "") << run.log;
}

}  // namespace
