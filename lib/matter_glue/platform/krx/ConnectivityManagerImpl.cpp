/*
 * Tracks the Wi-Fi link for the Matter stack. _Init opens the network and Wi-Fi records and
 * subscribes to the Wi-Fi pub/sub, and _Shutdown undoes these steps in reverse order.
 * mIsInitialized makes a repeated call to either one do nothing. Each published Wi-Fi backend
 * state reaches WifiEvent, which, under the chip stack lock, stores whether the link is up and
 * posts four device events in a fixed order.
 */
#include "krx/ConnectivityManagerImpl.h"

#include <cstring>

#include "matter/platform/PlatformManager.h"
#include "matter/support/logging/CHIPLogging.h"
#include "network/network.h"
#include "teko/core/pubsub.h"
#include "teko/core/record.h"
#include "wifi/wifi.h"

namespace chip::DeviceLayer {
namespace {

void post(ChipDeviceEvent& event) {
    // PostEventOrDie gives the caller no error to handle.
    PlatformMgr().PostEventOrDie(&event);
}

ChipDeviceEvent event_of(uint16_t type) {
    ChipDeviceEvent event;
    // Zeroes the whole event, so any field a given type does not set reads as zero.
    std::memset(&event, 0, sizeof(event));
    event.Type = type;
    return event;
}

}  // namespace

ConnectivityManagerImpl& ConnectivityManagerImpl::GetDefaultInstance() {
    static ConnectivityManagerImpl instance;
    return instance;
}

ConnectivityManager& ConnectivityMgr() {
    return ConnectivityManagerImpl::GetDefaultInstance();
}

CHIP_ERROR ConnectivityManagerImpl::_Init() {
    // A second call returns at once without opening the records or subscribing again.
    if (mIsInitialized) {
        return CHIP_NO_ERROR;
    }
    mNetwork = static_cast<Network*>(teko_record_open(kNetworkRecordName));
    // Binds the network to the calling thread; _Shutdown releases it with the matching deinit
    // call.
    network_init_current_thread(mNetwork);
    mWifiPubSub = static_cast<TekoPubSub*>(teko_record_open(kWifiRecordName));
    mPubSubSub = teko_pubsub_subscribe(mWifiPubSub, WifiEvent, this);
    mIsConnected = false;
    mIsInitialized = true;
    return CHIP_NO_ERROR;
}

void ConnectivityManagerImpl::_Shutdown() {
    if (!mIsInitialized) {
        return;
    }
    // The subscription is dropped before the pub/sub record is closed, so no callback arrives
    // through a closed record.
    teko_pubsub_unsubscribe(mWifiPubSub, mPubSubSub);
    mPubSubSub = nullptr;
    teko_record_close(kWifiRecordName);
    mWifiPubSub = nullptr;
    network_deinit_current_thread(mNetwork);
    teko_record_close(kNetworkRecordName);
    mNetwork = nullptr;
    mIsInitialized = false;
}

void ConnectivityManagerImpl::_OnPlatformEvent(const ChipDeviceEvent* event) {
    ChipLogDetail(DeviceLayer, "Platform event of type %hu",
                  static_cast<unsigned short>(event->Type));
}

void ConnectivityManagerImpl::WifiEvent(const void* message, void* context) {
    // message points to a WifiBackendState, and context is the manager pointer given at
    // subscription.
    const auto state = *static_cast<const WifiBackendState*>(message);
    auto* self = static_cast<ConnectivityManagerImpl*>(context);
    ChipLogDetail(DeviceLayer, "ConnectivityManagerImpl::WifiEvent(%d)", static_cast<int>(state));

    // The stack lock covers both the mIsConnected update and all four posts.
    PlatformMgr().LockChipStack();
    // Reconnecting means the link is down for now.
    const bool connected = state == WifiBackendStateConnected;
    self->mIsConnected = connected;
    // Only the Connected state gives Established; every other state gives Lost.
    const ConnectivityChange change = connected ? kConnectivity_Established : kConnectivity_Lost;

    ChipDeviceEvent wifi = event_of(DeviceEventType::kWiFiConnectivityChange);
    wifi.WiFiConnectivityChange.Result = change;
    post(wifi);
    ChipDeviceEvent internet = event_of(DeviceEventType::kInternetConnectivityChange);
    // Only IPv6 is reported; IPv4 is always marked as unchanged.
    internet.InternetConnectivityChange.IPv4 = kConnectivity_NoChange;
    internet.InternetConnectivityChange.IPv6 = change;
    post(internet);
    ChipDeviceEvent address = event_of(DeviceEventType::kInterfaceIpAddressChanged);
    address.InterfaceIpAddressChanged.Type =
        connected ? InterfaceIpChangeType::kIpV6_Assigned : InterfaceIpChangeType::kIpV6_Lost;
    post(address);
    // Posted for every state, so DNS-SD is restarted after each link change.
    ChipDeviceEvent dnssd = event_of(DeviceEventType::kDnssdRestartNeeded);
    post(dnssd);
    PlatformMgr().UnlockChipStack();
}

}  // namespace chip::DeviceLayer
