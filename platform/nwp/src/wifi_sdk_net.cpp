// The SDK's network layer: profiles and credentials, and the interface operations, which do their
// work through the hooks the system supplies.
#include "nwp/net.h"
#include "wifi_radio.h"

namespace {

// Null until a radio has been made current; the entry points below that need the radio check for
// that first.
nwp::WifiRadio* radio() {
    return nwp::WifiRadio::current();
}

}  // namespace

sl_status_t sl_net_init(sl_net_interface_t interface,
                        const sl_wifi_device_configuration_t* configuration) {
    // Only the first client and the first access-point interface are handled; any other value is
    // rejected without touching the radio.
    switch (interface) {
        case SL_NET_WIFI_CLIENT_1_INTERFACE:
            return sl_net_wifi_client_init(interface, configuration);
        case SL_NET_WIFI_AP_1_INTERFACE:
            return sl_net_wifi_ap_init(interface, configuration);
        default:
            return SL_STATUS_INVALID_PARAMETER;
    }
}

// Same dispatch as sl_net_init; the profile id is passed unchanged to the interface's own up
// function.
sl_status_t sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id) {
    switch (interface) {
        case SL_NET_WIFI_CLIENT_1_INTERFACE:
            return sl_net_wifi_client_up(interface, profile_id);
        case SL_NET_WIFI_AP_1_INTERFACE:
            return sl_net_wifi_ap_up(interface, profile_id);
        default:
            return SL_STATUS_INVALID_PARAMETER;
    }
}

sl_status_t sl_net_down(sl_net_interface_t interface) {
    switch (interface) {
        case SL_NET_WIFI_CLIENT_1_INTERFACE:
            return sl_net_wifi_client_down(interface);
        case SL_NET_WIFI_AP_1_INTERFACE:
            return sl_net_wifi_ap_down(interface);
        default:
            return SL_STATUS_INVALID_PARAMETER;
    }
}

sl_status_t sl_net_set_profile(sl_net_interface_t interface, sl_net_profile_id_t profile_id,
                               const sl_net_wifi_client_profile_t* profile) {
    // The radio check comes before the interface check, so without a radio even an unsupported
    // interface reports SL_STATUS_NOT_INITIALIZED.
    if (radio() == nullptr) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    // Profiles are kept only for the client interface; the access-point interface gets
    // SL_STATUS_INVALID_PARAMETER.
    return interface == SL_NET_WIFI_CLIENT_1_INTERFACE
               ? radio()->sdk_set_profile(profile_id, profile)
               : SL_STATUS_INVALID_PARAMETER;
}

sl_status_t sl_net_get_profile(sl_net_interface_t interface, sl_net_profile_id_t profile_id,
                               sl_net_wifi_client_profile_t* profile) {
    if (radio() == nullptr) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    return interface == SL_NET_WIFI_CLIENT_1_INTERFACE
               ? radio()->sdk_get_profile(profile_id, profile)
               : SL_STATUS_INVALID_PARAMETER;
}

sl_status_t sl_net_set_credential(sl_net_credential_id_t id, sl_net_credential_type_t type,
                                  const void* credential, uint32_t credential_length) {
    if (radio() == nullptr) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    // Credentials take no interface, so they go straight to the radio; their type and length are
    // not checked here.
    return radio()->sdk_set_credential(id, type, credential, credential_length);
}
