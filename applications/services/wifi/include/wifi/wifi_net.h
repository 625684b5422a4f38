// The data path between the radio, the main processor and the local IPv6 interface, and the
// local interface's life around association. Used by the Wi-Fi service and by the SDK's client
// hooks (network service).
#pragma once

#include <cstddef>
#include <cstdint>

struct Wifi;

// Called once the NWP is up: remembers the service object for the SDK's frame hook (a second
// call is a failed check) and adds the local interface with the station's MAC.
void wifi_net_tcpip_init(Wifi* wifi, const uint8_t mac[6]);
// The object given to wifi_net_tcpip_init, or null before it.
Wifi* wifi_net_get_instance();
// Forgets the object: the device is booting. On the chip the reset has done it already.
void wifi_net_boot();

// Brings the local interface up and waits (at most 5000 ms) for its link-local address.
void wifi_net_tcpip_netif_up(Wifi* wifi);
void wifi_net_tcpip_netif_down();

// The receive callback of channel WifiData: a frame from the main processor, for the radio.
void wifi_net_data_receive_callback(const void* data, size_t size, void* context);
