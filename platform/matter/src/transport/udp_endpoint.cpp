/*
 * Bridges an lwIP UDP socket and the Matter stack, which runs on its own thread. Listen opens an
 * IPv6 pcb bound to any address and registers OnLwipReceive. On lwIP's thread, OnLwipReceive
 * copies each datagram into a heap Packet and schedules Dispatch, which hands it to the stored
 * receiver on the Matter thread and then frees it. SendDatagram takes the reverse path: it copies
 * bytes into a pbuf and picks an interface, and CoreLock holds lwIP's core lock around each call
 * into lwIP. A non-null mPcb marks the endpoint open: Close clears it, and Dispatch drops anything
 * still queued once it is null.
 */
#include "transport/udp_endpoint.h"

#include <cstring>
#include <new>

#include "lwip/ip6_addr.h"
#include "lwip/mld6.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "matter/platform/PlatformManager.h"
#include "matter/support/CodeUtils.h"
#include "matter/support/logging/CHIPLogging.h"

namespace matter_net {
namespace {

// A datagram on its way from lwIP's thread to the Matter thread.
struct Packet {
    UdpEndpoint* endpoint;
    PeerAddress from;
    uint16_t size;
    uint8_t data[kMaxUdpPayload];
};

// Holds lwIP's core lock for its scope. Copying is disabled so that each lock is taken and
// released exactly once.
class CoreLock {
  public:
    CoreLock() { LOCK_TCPIP_CORE(); }
    ~CoreLock() { UNLOCK_TCPIP_CORE(); }
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;
};

// lwIP keeps each 32-bit word in network order; ntohl followed by taking bytes from the high end
// writes the address in wire order, and the zone becomes interfaceId.
void to_peer(const ip_addr_t* addr, uint16_t port, PeerAddress& out) {
    const ip6_addr_t* ip6 = ip_2_ip6(addr);
    for (int i = 0; i < 4; ++i) {
        const uint32_t word = lwip_ntohl(ip6->addr[i]);
        out.ip[4 * i] = static_cast<uint8_t>(word >> 24);
        out.ip[4 * i + 1] = static_cast<uint8_t>(word >> 16);
        out.ip[4 * i + 2] = static_cast<uint8_t>(word >> 8);
        out.ip[4 * i + 3] = static_cast<uint8_t>(word);
    }
    out.port = port;
    out.interfaceId = ip6_addr_zone(ip6);
}

// The inverse of to_peer. No zone is set here; SendDatagram assigns one from the chosen interface.
void to_lwip(const uint8_t bytes[16], ip_addr_t& out) {
    uint32_t words[4];
    for (int i = 0; i < 4; ++i) {
        words[i] = lwip_htonl(static_cast<uint32_t>(bytes[4 * i]) << 24 |
                              static_cast<uint32_t>(bytes[4 * i + 1]) << 16 |
                              static_cast<uint32_t>(bytes[4 * i + 2]) << 8 | bytes[4 * i + 3]);
    }
    IP_ADDR6(&out, words[0], words[1], words[2], words[3]);
}

}  // namespace

CHIP_ERROR UdpEndpoint::Listen(uint16_t port, Receiver receiver, void* context) {
    // Checked before the lock is taken, so a second Listen on an open endpoint fails without
    // touching lwIP.
    VerifyOrReturnError(mPcb == nullptr, CHIP_ERROR_INCORRECT_STATE);
    CoreLock lock;
    udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V6);
    VerifyOrReturnError(pcb != nullptr, CHIP_ERROR_NO_MEMORY);
    // A failed bind removes the new pcb, so mPcb stays null and a later Listen can try again.
    if (udp_bind(pcb, IP6_ADDR_ANY, port) != ERR_OK) {
        udp_remove(pcb);
        return CHIP_ERROR_INCORRECT_STATE;
    }
    mReceiver = receiver;
    mContext = context;
    mPort = port;
    mPcb = pcb;
    // The lambda captures nothing, so it converts to lwIP's plain callback pointer and forwards to
    // OnLwipReceive with this as arg.
    udp_recv(
        pcb,
        [](void* arg, udp_pcb* /*pcb*/, pbuf* buffer, const ip_addr_t* addr, u16_t from) {
            OnLwipReceive(arg, buffer, addr, from);
        },
        this);
    return CHIP_NO_ERROR;
}

CHIP_ERROR UdpEndpoint::JoinMulticast(const uint8_t group[16]) {
    CoreLock lock;
    // Joins on the default interface only; without one the call fails before any conversion is
    // done.
    VerifyOrReturnError(netif_default != nullptr, CHIP_ERROR_INCORRECT_STATE);
    ip_addr_t address;
    to_lwip(group, address);
    const err_t err = mld6_joingroup_netif(netif_default, ip_2_ip6(&address));
    return err == ERR_OK ? CHIP_NO_ERROR : CHIP_ERROR_NO_MEMORY;
}

void UdpEndpoint::Close() {
    // A null pcb returns before the lock is taken, so closing twice does nothing.
    if (mPcb == nullptr) {
        return;
    }
    CoreLock lock;
    udp_remove(mPcb);
    mPcb = nullptr;
}

// Runs on lwIP's thread. Oversized datagrams and failed allocations are counted in mDropped, and
// the pbuf is freed on every path. On success the bytes are copied out so the pbuf can be released
// at once, and the Packet carries them to Dispatch.
void UdpEndpoint::OnLwipReceive(void* arg, ::pbuf* p, const void* addr, uint16_t port) {
    auto* self = static_cast<UdpEndpoint*>(arg);
    if (p->tot_len > kMaxUdpPayload) {
        ++self->mDropped;
        pbuf_free(p);
        return;
    }
    auto* packet = new (std::nothrow) Packet;
    if (packet == nullptr) {
        ++self->mDropped;
        pbuf_free(p);
        return;
    }
    packet->endpoint = self;
    to_peer(static_cast<const ip_addr_t*>(addr), port, packet->from);
    packet->size = p->tot_len;
    pbuf_copy_partial(p, packet->data, p->tot_len, 0);
    pbuf_free(p);
    // The Matter stack is touched only on its own thread.
    if (chip::DeviceLayer::PlatformMgr().ScheduleWork(
            Dispatch, reinterpret_cast<intptr_t>(packet)) != CHIP_NO_ERROR) {
        // If scheduling fails, the Packet never reaches Dispatch, so it is freed here.
        ++self->mDropped;
        delete packet;
    }
}

// Runs on the Matter thread and always deletes the Packet, whether or not it was delivered.
void UdpEndpoint::Dispatch(intptr_t arg) {
    auto* packet = reinterpret_cast<Packet*>(arg);
    UdpEndpoint* self = packet->endpoint;
    // A datagram that was on its way while the port closed is dropped.
    if (self->mPcb != nullptr && self->mReceiver != nullptr) {
        ++self->mReceived;
        self->mReceiver(self->mContext, packet->from, ByteSpan(packet->data, packet->size));
    }
    delete packet;
}

CHIP_ERROR UdpEndpoint::SendDatagram(const PeerAddress& to, ByteSpan datagram) {
    VerifyOrReturnError(mPcb != nullptr, CHIP_ERROR_INCORRECT_STATE);
    CoreLock lock;
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(datagram.size()), PBUF_RAM);
    VerifyOrReturnError(p != nullptr, CHIP_ERROR_NO_MEMORY);
    pbuf_take(p, datagram.data(), static_cast<u16_t>(datagram.size()));
    ip_addr_t destination;
    to_lwip(to.ip, destination);
    // A nonzero interface id selects that netif; zero, or an id with no netif, falls back to the
    // default. With no netif at all, the send reports ERR_RTE, which becomes a write failure.
    netif* out = to.interfaceId != 0 ? netif_get_by_index(to.interfaceId) : netif_default;
    if (out == nullptr) {
        out = netif_default;
    }
    err_t err = ERR_RTE;
    if (out != nullptr) {
        // The destination takes the zone of the interface it leaves on, which to_lwip left unset.
        ip6_addr_assign_zone(ip_2_ip6(&destination), IP6_UNKNOWN, out);
        err = udp_sendto_if(mPcb, p, &destination, to.port, out);
    }
    // The pbuf is freed here whether or not the send succeeded.
    pbuf_free(p);
    return err == ERR_OK ? CHIP_NO_ERROR : CHIP_ERROR_WRITE_FAILED;
}

}  // namespace matter_net
