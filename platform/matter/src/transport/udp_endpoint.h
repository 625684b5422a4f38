// A UDP port on the device's own IPv6 interface (lwIP). Datagrams arrive on lwIP's thread and are
// handed to the Matter thread as work; sends happen on the Matter thread under lwIP's core lock.
#pragma once

#include <cstdint>

#include "transport/session_manager.h"

struct udp_pcb;
struct pbuf;

namespace matter_net {

class UdpEndpoint final : public DatagramSink {
  public:
    // Called on the Matter thread for every datagram.
    using Receiver = void (*)(void* context, const PeerAddress& from, ByteSpan datagram);

    // Binds the port on every interface; lwIP must be running.
    CHIP_ERROR Listen(uint16_t port, Receiver receiver, void* context);
    // Receives what is sent to this IPv6 multicast group too (on the default interface).
    CHIP_ERROR JoinMulticast(const uint8_t group[16]);
    void Close();
    bool IsListening() const { return mPcb != nullptr; }
    uint16_t Port() const { return mPort; }

    CHIP_ERROR SendDatagram(const PeerAddress& to, ByteSpan datagram) override;

    uint32_t Received() const { return mReceived; }
    uint32_t Dropped() const { return mDropped; }

  private:
    static void OnLwipReceive(void* arg, ::pbuf* p, const void* addr, uint16_t port);
    static void Dispatch(intptr_t packet);

    udp_pcb* mPcb = nullptr;
    uint16_t mPort = 0;
    Receiver mReceiver = nullptr;
    void* mContext = nullptr;
    uint32_t mReceived = 0;
    uint32_t mDropped = 0;
};

}  // namespace matter_net
