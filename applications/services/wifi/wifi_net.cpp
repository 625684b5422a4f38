// The Ethernet-frame bridge between the radio, the main processor (channel WifiData) and the
// local IPv6 interface, and the local interface's life around association.
#include "wifi/wifi_net.h"

#include <cstdlib>
#include <cstring>

#include "intercom/intercom.h"
#include "lwip/ethip6.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "network/network.h"
#include "nwp/wifi.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/semaphore.h"
#include "wifi_internal.h"

namespace {

constexpr const char* kTag = "WifiNet";
constexpr uint16_t kMinimumFrameLength = 60;  // Ethernet minimum without the check sequence
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr uint16_t kMtu = 1500;
constexpr uint32_t kIpv6WaitMs = 5000;
constexpr size_t kMacLength = 6;
constexpr size_t kMaxFrameLength = 1514;

// The SDK's frame hook has no context of its own: it finds the service through this.
Wifi* instance = nullptr;

// ---- synchronous calls into the TCP/IP thread ----

struct PostedCall {
    Wifi* wifi;
    const uint8_t* mac;
};

void post_and_wait(Wifi* wifi, tcpip_callback_fn function, PostedCall* call) {
    teko_check(tcpip_callback(function, call) == ERR_OK);
    teko_check(teko_semaphore_acquire(wifi->tcpip_lock, TekoWaitForever) == TekoStatusOk);
}

void finish_posted_call(Wifi* wifi) {
    teko_check(teko_semaphore_release(wifi->tcpip_lock) == TekoStatusOk);
}

// ---- the local interface ----

err_t link_output(struct netif* netif, struct pbuf* p) {
    // Taking the interface down still lets the stack say goodbye (multicast leaves); with the
    // link down those frames have nowhere to go.
    if (!netif_is_link_up(netif)) {
        return ERR_IF;
    }
    if (p->len == p->tot_len) {
        return sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, p->payload, p->len) ==
                       SL_STATUS_OK
                   ? ERR_OK
                   : ERR_MEM;
    }
    // A chained frame leaves as one piece.
    if (p->tot_len > kMaxFrameLength) {
        return ERR_MEM;
    }
    auto* frame = static_cast<uint8_t*>(malloc(p->tot_len));
    pbuf_copy_partial(p, frame, p->tot_len, 0);
    const sl_status_t status =
        sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, frame, p->tot_len);
    free(frame);
    return status == SL_STATUS_OK ? ERR_OK : ERR_MEM;
}

err_t netif_init_callback(struct netif* netif) {
    network_netif_assign_name(netif, NetworkNetifWifi);
    netif->output_ip6 = ethip6_output;
    netif->linkoutput = link_output;
    netif->mtu = kMtu;
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP | NETIF_FLAG_MLD6;
    return ERR_OK;
}

void add_netif(void* context) {
    auto* call = static_cast<PostedCall*>(context);
    struct netif* netif = &call->wifi->netif;
    teko_check(netif_add(netif, nullptr, netif_init_callback, tcpip_input) == netif);
    netif_set_default(netif);
    netif->hwaddr_len = kMacLength;
    memcpy(netif->hwaddr, call->mac, kMacLength);
    finish_posted_call(call->wifi);
}

void set_netif_up(void* context) {
    auto* call = static_cast<PostedCall*>(context);
    struct netif* netif = &call->wifi->netif;
    netif_set_up(netif);
    netif_set_link_up(netif);
    netif_set_ip6_autoconfig_enabled(netif, 1);
    netif_create_ip6_linklocal_address(netif, 1);
    finish_posted_call(call->wifi);
}

// The next association starts from no address at all: a state left preferred from this one
// would end the next address wait before duplicate-address detection has run.
void forget_ip6_addresses(struct netif* netif) {
    for (s8_t index = 0; index < LWIP_IPV6_NUM_ADDRESSES; ++index) {
        netif_ip6_addr_set_state(netif, index, IP6_ADDR_INVALID);
    }
}

void set_netif_down(void* context) {
    auto* call = static_cast<PostedCall*>(context);
    netif_set_link_down(&call->wifi->netif);
    netif_set_down(&call->wifi->netif);
    forget_ip6_addresses(&call->wifi->netif);
    finish_posted_call(call->wifi);
}

void release_ipv6_ready(Wifi* wifi) {
    // Already given is as good as given.
    const TekoStatus status = teko_semaphore_release(wifi->ipv6_ready_semaphore);
    teko_check(status == TekoStatusOk || status == TekoStatusErrorResource);
}

// The TCP/IP thread, on every status change of the interface.
void netif_status_callback(struct netif* netif) {
    const uint8_t state = netif_ip6_addr_state(netif, 0);
    TEKO_LOG_D(kTag, "Netif ipv6 addr status changed: 0x%02x", static_cast<unsigned>(state));
    if (ip6_addr_isvalid(state)) {
        TEKO_LOG_D(kTag, "IPv6 address is valid");
        release_ipv6_ready(instance);
    } else if (state == IP6_ADDR_DUPLICATED) {
        TEKO_LOG_W(kTag, "Duplicate IPv6 address detected (possible false positive)");
        release_ipv6_ready(instance);
    }
}

void set_status_callback(Wifi* wifi, netif_status_callback_fn callback) {
    LOCK_TCPIP_CORE();
    netif_set_status_callback(&wifi->netif, callback);
    UNLOCK_TCPIP_CORE();
}

// ---- frames from the radio ----

bool is_own_echo(const Wifi* wifi, const uint8_t* frame) {
    if (netif_ip6_addr_state(&wifi->netif, 0) == IP6_ADDR_PREFERRED) {
        return false;
    }
    const uint8_t* destination = frame;
    const uint8_t* source = frame + kMacLength;
    return memcmp(source, wifi->netif.hwaddr, kMacLength) == 0 &&
           memcmp(destination, wifi->netif.hwaddr, kMacLength) != 0;
}

void deliver_to_local_stack(Wifi* wifi, const uint8_t* frame, uint16_t length) {
    if (is_own_echo(wifi, frame)) {
        TEKO_LOG_W(kTag, "Dropping packet");
        return;
    }
    struct pbuf* p = pbuf_alloc(PBUF_RAW, length, PBUF_POOL);
    if (p == nullptr) {
        return;
    }
    pbuf_take(p, frame, length);
    if (wifi->netif.input(p, &wifi->netif) != ERR_OK) {
        pbuf_free(p);
    }
}

void deliver_to_main_processor(Wifi* wifi, const uint8_t* frame, uint16_t length) {
    // A larger frame would cross as several WifiData messages, and the other side takes each
    // message for a frame of its own.
    if (length > kIntercomFrameDataSize) {
        wifi->rx_drop_count++;
        TEKO_LOG_W(kTag, "RX: Dropped packet of %u bytes, above %u (%lu total)",
                   static_cast<unsigned>(length), static_cast<unsigned>(kIntercomFrameDataSize),
                   static_cast<unsigned long>(wifi->rx_drop_count));
        return;
    }
    if (intercom_tx(wifi->intercom_ch_data, frame, length, 200) < length) {
        wifi->rx_drop_count++;
        TEKO_LOG_W(kTag, "RX: Dropped packet (%lu total)",
                   static_cast<unsigned long>(wifi->rx_drop_count));
    }
}

}  // namespace

void wifi_net_tcpip_init(Wifi* wifi, const uint8_t mac[6]) {
    teko_check(wifi != nullptr && instance == nullptr);
    instance = wifi;
    PostedCall call{wifi, mac};
    post_and_wait(wifi, add_netif, &call);
}

Wifi* wifi_net_get_instance() {
    return instance;
}

void wifi_net_boot() {
    instance = nullptr;
}

void wifi_net_tcpip_netif_up(Wifi* wifi) {
    teko_check(wifi != nullptr);
    // A release left over from an earlier round must not end this wait early.
    (void)teko_semaphore_acquire(wifi->ipv6_ready_semaphore, 0);
    set_status_callback(wifi, netif_status_callback);
    PostedCall call{wifi, nullptr};
    post_and_wait(wifi, set_netif_up, &call);
    const TekoStatus status = teko_semaphore_acquire(wifi->ipv6_ready_semaphore, kIpv6WaitMs);
    set_status_callback(wifi, nullptr);
    if (status == TekoStatusErrorTimeout) {
        TEKO_LOG_W(kTag, "IPv6 configuration failed in %d ms, continuing anyway",
                   static_cast<int>(kIpv6WaitMs));
    } else {
        teko_check(status == TekoStatusOk);
    }
    char text[IP6ADDR_STRLEN_MAX];
    LOCK_TCPIP_CORE();
    ip6addr_ntoa_r(netif_ip6_addr(&wifi->netif, 0), text, sizeof(text));
    UNLOCK_TCPIP_CORE();
    TEKO_LOG_I(kTag, "IPv6 link-local addr: %s", text);
}

void wifi_net_tcpip_netif_down() {
    teko_check(instance != nullptr);
    PostedCall call{instance, nullptr};
    post_and_wait(instance, set_netif_down, &call);
}

void wifi_net_data_receive_callback(const void* data, size_t size, void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    const sl_status_t status =
        sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, data, static_cast<uint16_t>(size));
    if (status != SL_STATUS_OK) {
        wifi->tx_drop_count++;
        TEKO_LOG_W(kTag, "TX: Dropped packet (%lu total), reason: 0x%lX",
                   static_cast<unsigned long>(wifi->tx_drop_count),
                   static_cast<unsigned long>(status));
    }
}

sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t /*interface*/,
                                             sl_wifi_buffer_t* buffer) {
    Wifi* wifi = instance;
    uint16_t length = 0;
    auto* frame = static_cast<const uint8_t*>(sl_si91x_host_get_buffer_data(buffer, 0, &length));
    if (wifi == nullptr || frame == nullptr) {
        return SL_STATUS_OK;
    }
    // Short frames go out at the Ethernet minimum; what the SDK's buffer holds past the frame is
    // not ours to send.
    uint8_t padded[kMinimumFrameLength] = {};
    if (length < kMinimumFrameLength) {
        memcpy(padded, frame, length);
        frame = padded;
        length = kMinimumFrameLength;
    }
    const uint16_t ether_type = static_cast<uint16_t>((frame[12] << 8) | frame[13]);
    if (ether_type == kEtherTypeIpv6) {
        deliver_to_local_stack(wifi, frame, length);
    } else {
        deliver_to_main_processor(wifi, frame, length);
    }
    return SL_STATUS_OK;
}
