// Connectivity as the Matter stack sees it: the Wi-Fi station's link state, followed on the "wifi"
// pubsub, and the local TCP/IP stack of the "network" record.
#pragma once

#include "matter/platform/ConnectivityManager.h"

struct Network;
struct TekoPubSub;
struct TekoPubSubSubscription;

namespace chip::DeviceLayer {

class ConnectivityManagerImpl final
    : public ConnectivityManager,
      public Internal::GenericConnectivityManagerImpl_WiFi<ConnectivityManagerImpl>,
      public Internal::GenericConnectivityManagerImpl_UDP<ConnectivityManagerImpl>,
      public Internal::GenericConnectivityManagerImpl_NoBLE<ConnectivityManagerImpl>,
      public Internal::GenericConnectivityManagerImpl_NoThread<ConnectivityManagerImpl> {
  public:
    static ConnectivityManagerImpl& GetDefaultInstance();

    // The "wifi" subscriber: `message` points to the one-byte link state.
    static void WifiEvent(const void* message, void* context);

  protected:
    CHIP_ERROR _Init() override;
    void _Shutdown() override;
    void _OnPlatformEvent(const ChipDeviceEvent* event) override;
    bool _IsWiFiStationConnected() override { return mIsConnected; }

  private:
    Network* mNetwork = nullptr;
    TekoPubSub* mWifiPubSub = nullptr;
    TekoPubSubSubscription* mPubSubSub = nullptr;
    bool mIsConnected = false;
    bool mIsInitialized = false;
};

}  // namespace chip::DeviceLayer
