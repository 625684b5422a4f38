// The Wi-Fi service: the NWP's Wi-Fi station for the main processor (requests and link reports on
// the Intercom channel WifiControl) and the Ethernet-frame bridge on WifiData.
//
// The record "wifi" appears once the NWP has been initialised (successfully or not); its data is
// a TekoPubSub on which every change of the link state is published as a pointer to the one-byte
// WifiBackendState.
#pragma once

#include <cstdint>

#include "wifi/wifi_protocol.h"

inline constexpr const char* kWifiRecordName = "wifi";

// The service thread's entry ("WifiSrv").
int32_t wifi_srv(void* context);
