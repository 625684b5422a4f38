// The start of the TCP/IP stack, interface names, and the SDK's hooks for the Wi-Fi client
// interface, which bring the local interface up and down around association.
#include "network/network.h"

#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "lwip_port.h"
#include "nwp/net.h"
#include "teko/core/check.h"
#include "teko/core/record.h"
#include "teko/core/semaphore.h"
#include "wifi/wifi_net.h"

namespace {

constexpr uint32_t kAssociationTimeoutMs = 120000;
constexpr char kNetifNames[NetworkNetifCount][2] = {{'W', 'L'}, {'E', 'X'}};

// The record only says that the stack runs; the registry takes no empty records, so it holds this.
Network* network_token() {
    static char token;
    return reinterpret_cast<Network*>(&token);
}

void release_when_started(void* context) {
    teko_check(teko_semaphore_release(static_cast<TekoSemaphore*>(context)) == TekoStatusOk);
}

}  // namespace

void network_init_current_thread(Network* /*network*/) {}

void network_deinit_current_thread(Network* /*network*/) {}

void network_netif_assign_name(struct netif* netif, NetworkNetif id) {
    teko_check(netif != nullptr && id < NetworkNetifCount);
    netif->name[0] = kNetifNames[id][0];
    netif->name[1] = kNetifNames[id][1];
}

void network_on_system_start() {
    lwip_port_boot();
    wifi_net_boot();
    TekoSemaphore* started = teko_semaphore_alloc(1, 0);
    tcpip_init(release_when_started, started);
    teko_check(teko_semaphore_acquire(started, TekoWaitForever) == TekoStatusOk);
    teko_semaphore_free(started);
    teko_record_create(kNetworkRecordName, network_token());
}

// ---- hooks of the SDK's network functions ----

sl_status_t sl_net_wifi_client_init(sl_net_interface_t /*interface*/, const void* configuration) {
    return sl_wifi_init(static_cast<const sl_wifi_device_configuration_t*>(configuration), nullptr,
                        sl_wifi_default_event_handler);
}

sl_status_t sl_net_wifi_client_up(sl_net_interface_t /*interface*/,
                                  sl_net_profile_id_t profile_id) {
    Wifi* wifi = wifi_net_get_instance();
    teko_check(wifi != nullptr);
    sl_net_wifi_client_profile_t profile{};
    sl_status_t status = sl_net_get_profile(SL_NET_WIFI_CLIENT_1_INTERFACE, profile_id, &profile);
    if (status != SL_STATUS_OK) {
        return status;
    }
    status = sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &profile.config, kAssociationTimeoutMs);
    if (status != SL_STATUS_OK) {
        return status;
    }
    wifi_net_tcpip_netif_up(wifi);
    return SL_STATUS_OK;
}

sl_status_t sl_net_wifi_client_down(sl_net_interface_t /*interface*/) {
    teko_check(wifi_net_get_instance() != nullptr);
    wifi_net_tcpip_netif_down();
    return sl_wifi_disconnect(SL_WIFI_CLIENT_INTERFACE);
}

// Access-point mode is not offered.
sl_status_t sl_net_wifi_ap_init(sl_net_interface_t /*interface*/, const void* /*configuration*/) {
    return SL_STATUS_NOT_SUPPORTED;
}

sl_status_t sl_net_wifi_ap_up(sl_net_interface_t /*interface*/,
                              sl_net_profile_id_t /*profile_id*/) {
    return SL_STATUS_NOT_SUPPORTED;
}

sl_status_t sl_net_wifi_ap_down(sl_net_interface_t /*interface*/) {
    return SL_STATUS_NOT_SUPPORTED;
}
