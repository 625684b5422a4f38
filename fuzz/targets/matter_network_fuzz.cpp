// Datagrams from the network at the device's Matter stack: UDP 5540 (unsecured and secured
// session messages, replays and out-of-order counters, truncated headers) and mDNS queries on
// 5353, over the stack's data model as its own tests start it.
//
// Input: records until the input ends, each a kind byte, a u16 LE length and that many bytes
// (cut to what is left):
//   kind % 5 == 0  the bytes as a datagram to 5540
//   kind % 5 == 1  the bytes as an mDNS query (legacy unicast when kind & 0x10)
//   kind % 5 == 2  bytes 0-3 a payload header (opcode, exchange flags, exchange id LE), the rest
//                  its payload: sealed on the commissioner's PASE session and delivered
//   kind % 5 == 3  a sealed datagram sent before again (byte 0 picks it): a replay, or with a
//                  fresher one in between, a counter out of order
//   kind % 5 == 4  the clock moves on by length x 10 ms (acks, retransmissions, reports)
//
// Whatever arrives: no halt, no read past a buffer, dropped datagrams are counted, and afterwards
// the device still answers a Read on the session and an mDNS query for its service.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/im_engine.h"
#include "attribute_reporting.h"
#include "dnssd/mdns_responder.h"
#include "loopback.h"
#include "matter/app/server/Server.h"
#include "teko/testing/harness.h"
#include "test_platform.h"

namespace {

using matter_net::ByteSpan;
using Bytes = std::vector<uint8_t>;

uint32_t fixed_random() {
    return 0x3000;
}

matter_net::InteractionModelEngine* reporting_engine = nullptr;
void on_attribute_changed(const chip::app::ConcreteAttributePath& path) {
    if (reporting_engine != nullptr) {
        reporting_engine->OnAttributeChanged(path);
    }
}

// Keeps what the device answers on the commissioner's side.
struct Listener : matter_net::ExchangeDelegate, matter_net::UnsolicitedHandler {
    ExchangeDelegate* OnUnsolicited(const matter_net::ReceivedMessage&) override { return this; }
    void OnMessage(matter_net::ExchangeContext& exchange,
                   const matter_net::ReceivedMessage& message) override {
        if (message.payloadHeader.opcode == matter_net::interaction_model::kReportData) {
            ++reports;
        }
        exchange.Close();
    }
    int reports = 0;
};

struct Stack {
    Stack() {
        net.sides[0] = &client;
        net.sides[1] = &device;
        client.Start(fixed_random);
        device.Start(fixed_random);
        engine.Init(device.exchanges, time);
        client.exchanges.RegisterUnsolicitedHandler(matter_net::kProtocolInteractionModel,
                                                    &listener);
        auto* c = client.sessions.AllocateSecureSession(matter_net::SecureSessionKind::kPase, 10);
        auto* d = device.sessions.AllocateSecureSession(matter_net::SecureSessionKind::kPase, 20);
        c->peerSessionId = 20;
        d->peerSessionId = 10;
        for (size_t i = 0; i < matter_net::kSessionKeyLength; ++i) {
            c->encryptKey[i] = d->decryptKey[i] = static_cast<uint8_t>(i);
            d->encryptKey[i] = c->decryptKey[i] = static_cast<uint8_t>(0x80 + i);
        }
        c->peer = device.self;
        d->peer = client.self;
        session = c;
        matter_net::CommissionableNode node;
        std::memcpy(node.instanceName, "0123456789ABCDEF", 16);
        std::memcpy(node.hostName, "AABBCCDDEEFF", 12);
        node.longDiscriminator = 3840;
        node.addressCount = 1;
        node.addresses[0][0] = 0xFE;
        node.addresses[0][1] = 0x80;
        mdns.Advertise(node);
        reporting_engine = &engine;
        chip::internal::SetAttributeChangeListener(on_attribute_changed);
    }
    ~Stack() {
        chip::internal::SetAttributeChangeListener(nullptr);
        reporting_engine = nullptr;
    }

    void Raw(ByteSpan datagram) {
        device.sessions.SetClock(net.now);
        device.sessions.OnDatagram(client.self, datagram);
        net.Pump();
    }
    Bytes Seal(uint8_t opcode, uint8_t flags, uint16_t exchange, ByteSpan payload) {
        matter_net::PayloadHeader header;
        header.exchangeFlags = flags;
        header.opcode = opcode;
        header.exchangeId = exchange;
        header.protocolId = matter_net::kProtocolInteractionModel;
        matter_net::EncodedMessage encoded;
        if (client.sessions.Prepare(*session, header, payload, encoded) != CHIP_NO_ERROR) {
            return {};
        }
        return Bytes(encoded.data, encoded.data + encoded.size);
    }
    size_t Query(ByteSpan query, bool legacy) {
        uint8_t answer[matter_net::kMaxUdpPayload];
        return mdns.Answer(query, chip::MutableByteSpan(answer), legacy);
    }
    void Advance(uint64_t ms) { net.RunUntil(net.now + ms, &time); }

    matter_test::Net net;
    matter_test::Side client{net, 2};
    matter_test::Side device{net, 1};
    matter_test::Timer time{net, 7, [this] { engine.OnTimer(); }};
    matter_net::InteractionModelEngine engine;
    matter_net::MdnsResponder mdns;
    Listener listener;
    matter_net::SecureSession* session = nullptr;
};

// A ReadRequest of Basic Information's VendorName, and a PTR query for the commissionable service.
constexpr uint8_t kReadVendorName[] = {0x15, 0x36, 0x00, 0x17, 0x24, 0x02, 0x00,
                                       0x24, 0x03, 0x28, 0x24, 0x04, 0x01, 0x18,
                                       0x18, 0x28, 0x03, 0x24, 0xFF, 0x0B, 0x18};
constexpr uint8_t kServiceQuery[] = {0,   0,   0,   0,   0,   1,   0,   0,   0,  0,   0,   0,   8,
                                     '_', 'm', 'a', 't', 't', 'e', 'r', 'c', 4,  '_', 'u', 'd', 'p',
                                     5,   'l', 'o', 'c', 'a', 'l', 0,   0,   12, 0,   1};

void run(const uint8_t* data, size_t size) {
    Stack stack;
    std::vector<Bytes> sealed;
    // Datagrams too short for any header, and queries too short for a DNS header: each must
    // show in the drop counters.
    uint32_t shortDatagrams = 0, shortQueries = 0;
    size_t offset = 0;
    while (offset + 3 <= size) {
        const uint8_t kind = data[offset];
        size_t length = data[offset + 1] | data[offset + 2] << 8;
        offset += 3;
        length = std::min(length, size - offset);
        const ByteSpan bytes(data + offset, length);
        offset += length;
        switch (kind % 5) {
            case 0:
                shortDatagrams += length < 8 ? 1 : 0;
                stack.Raw(bytes);
                break;
            case 1:
                shortQueries += length < 12 ? 1 : 0;
                stack.Query(bytes, (kind & 0x10) != 0);
                break;
            case 2:
                if (length >= 4) {
                    Bytes message =
                        stack.Seal(bytes[0], bytes[1], bytes[2] | bytes[3] << 8, bytes.SubSpan(4));
                    stack.Raw(ByteSpan(message.data(), message.size()));
                    sealed.push_back(std::move(message));
                }
                break;
            case 3:
                if (!sealed.empty() && length >= 1) {
                    const Bytes& again = sealed[bytes[0] % sealed.size()];
                    stack.Raw(ByteSpan(again.data(), again.size()));
                }
                break;
            default:
                stack.Advance(length * 10);
                break;
        }
    }
    if (stack.device.sessions.Drops().malformed < shortDatagrams ||
        stack.mdns.Malformed() < shortQueries) {
        std::fprintf(stderr, "a malformed datagram went uncounted\n");
        std::abort();
    }
    // The device is still there for a well-formed peer.
    stack.Advance(60000);
    const int before = stack.listener.reports;
    matter_net::ExchangeContext* exchange =
        stack.client.exchanges.NewExchange(*stack.session, &stack.listener);
    if (exchange != nullptr) {
        exchange->Send(matter_net::kProtocolInteractionModel,
                       matter_net::interaction_model::kReadRequest, ByteSpan(kReadVendorName));
        stack.net.Pump();
    }
    if (exchange == nullptr || stack.listener.reports == before) {
        std::fprintf(stderr, "the device no longer answers a Read\n");
        std::abort();
    }
    if (stack.Query(ByteSpan(kServiceQuery), false) == 0) {
        std::fprintf(stderr, "the device no longer answers mDNS\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto result = teko::testing::run_in_thread([&] {
        matter_test::TestPlatform platform;
        platform.StartServer();
        run(data, size);
    });
    if (result.reason != sim::StopReason::kCondition) {
        std::fprintf(stderr, "%s\n%s\n", result.halt_message.c_str(), result.log.c_str());
        std::abort();
    }
    return 0;
}
