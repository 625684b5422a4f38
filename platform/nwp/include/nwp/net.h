// The SDK's network layer over the Wi-Fi station: interface start-up, profiles, credentials, and
// bringing an interface up (associate) and down. The work of each interface is done by hooks the
// system supplies (sl_net_wifi_client_*), which the SDK calls from these operations.
#pragma once

#include <cstdint>

#include "nwp/status.h"
#include "nwp/wifi.h"

enum sl_net_interface_t : uint32_t {
    SL_NET_INVALID_INTERFACE = 0,
    SL_NET_WIFI_CLIENT_1_INTERFACE = 1,
    SL_NET_WIFI_AP_1_INTERFACE = 2,
};

enum sl_net_profile_id_t : uint32_t {
    SL_NET_PROFILE_ID_0 = 0,
    SL_NET_PROFILE_ID_1 = 1,
    SL_NET_PROFILE_ID_2 = 2,
    SL_NET_PROFILE_ID_3 = 3,
};
inline constexpr uint32_t SL_NET_PROFILE_COUNT = 4;

enum sl_net_credential_type_t : uint32_t {
    SL_NET_INVALID_CREDENTIAL_TYPE = 0,
    SL_NET_WIFI_PSK = 1,
    SL_NET_WIFI_PMK = 2,
    SL_NET_WIFI_WEP = 3,
};

// How addresses are obtained on the NWP's own IP stack; the system keeps its own stack and leaves
// this zero.
struct sl_net_ip_configuration_t {
    uint8_t mode;
    uint8_t type;
    uint8_t ipv4[12];
    uint8_t ipv6[48];
};

struct sl_net_wifi_client_profile_t {
    sl_wifi_client_configuration_t config;
    sl_net_ip_configuration_t ip;
};

// Starts the NWP with `configuration` (the SDK calls the interface's init hook).
sl_status_t sl_net_init(sl_net_interface_t interface,
                        const sl_wifi_device_configuration_t* configuration);
// Associates with the profile (the SDK calls the interface's up hook).
sl_status_t sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_down(sl_net_interface_t interface);

sl_status_t sl_net_set_profile(sl_net_interface_t interface, sl_net_profile_id_t profile_id,
                               const sl_net_wifi_client_profile_t* profile);
// SL_STATUS_NOT_FOUND when no profile was stored under `profile_id`.
sl_status_t sl_net_get_profile(sl_net_interface_t interface, sl_net_profile_id_t profile_id,
                               sl_net_wifi_client_profile_t* profile);

inline constexpr uint32_t SL_NET_CREDENTIAL_MAX_LENGTH = 64;
sl_status_t sl_net_set_credential(sl_net_credential_id_t id, sl_net_credential_type_t type,
                                  const void* credential, uint32_t credential_length);

// ---- hooks the system supplies ----
sl_status_t sl_net_wifi_client_init(sl_net_interface_t interface, const void* configuration);
sl_status_t sl_net_wifi_client_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_wifi_client_down(sl_net_interface_t interface);
sl_status_t sl_net_wifi_ap_init(sl_net_interface_t interface, const void* configuration);
sl_status_t sl_net_wifi_ap_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id);
sl_status_t sl_net_wifi_ap_down(sl_net_interface_t interface);
