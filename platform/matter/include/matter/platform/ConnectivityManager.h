// Connectivity of the device as the Matter stack sees it. The platform's `ConnectivityManagerImpl`
// derives from `ConnectivityManager` and the generic Wi-Fi, UDP, no-BLE and no-Thread parts
// (which add nothing on this device) and defines `ConnectivityMgr()`.
#pragma once

#include "matter/core/CHIPError.h"
#include "matter/platform/CHIPDeviceEvent.h"

namespace chip::DeviceLayer {

class ConnectivityManager {
  public:
    CHIP_ERROR Init() { return _Init(); }
    void Shutdown() { _Shutdown(); }
    void OnPlatformEvent(const ChipDeviceEvent* event) { _OnPlatformEvent(event); }
    bool IsWiFiStationConnected() { return _IsWiFiStationConnected(); }

  protected:
    ConnectivityManager() = default;
    virtual ~ConnectivityManager() = default;
    ConnectivityManager(const ConnectivityManager&) = delete;
    ConnectivityManager& operator=(const ConnectivityManager&) = delete;

    virtual CHIP_ERROR _Init() = 0;
    virtual void _Shutdown() = 0;
    virtual void _OnPlatformEvent(const ChipDeviceEvent* event) = 0;
    virtual bool _IsWiFiStationConnected() { return false; }
};

// The platform's instance (defined by the platform).
ConnectivityManager& ConnectivityMgr();

namespace Internal {
// The connectivity parts of the generic layer; nothing of them is needed beyond the base.
template <class ImplClass>
class GenericConnectivityManagerImpl_WiFi {};
template <class ImplClass>
class GenericConnectivityManagerImpl_UDP {};
template <class ImplClass>
class GenericConnectivityManagerImpl_NoBLE {};
template <class ImplClass>
class GenericConnectivityManagerImpl_NoThread {};
}  // namespace Internal

}  // namespace chip::DeviceLayer
