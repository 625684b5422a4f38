// Two ends of the message layer joined in one process, on a shared virtual clock: what one side
// sends reaches the other when the net is pumped, unless the test's `lose` rule drops it.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "messaging/exchange_manager.h"

namespace matter_test {

using Bytes = std::vector<uint8_t>;

struct Net;

struct Side : matter_net::Timebase, matter_net::DatagramSink {
    Side(Net& n, uint8_t id) : net(n) {
        self.ip[0] = 0xFE;
        self.ip[1] = 0x80;
        self.ip[15] = id;
        self.port = 5540;
    }
    uint64_t NowMs() override;
    void WakeAt(uint64_t atMs) override { wake = atMs; }
    uint8_t RandomByte() override { return 0; }
    CHIP_ERROR SendDatagram(const matter_net::PeerAddress& to,
                            matter_net::ByteSpan datagram) override;
    void Start(uint32_t (*random)()) {
        sessions.Init(this, &exchanges, random);
        exchanges.Init(sessions, *this);
    }

    Net& net;
    matter_net::PeerAddress self;
    matter_net::SessionManager sessions;
    matter_net::ExchangeManager exchanges;
    std::optional<uint64_t> wake;
    std::vector<uint64_t> sendTimes;
};

struct Datagram {
    Side* to;
    matter_net::PeerAddress from;
    Bytes bytes;
};

// A timer beside the two sides' exchange timers (an interaction model's, say), on the net's clock.
struct Timer : matter_net::Timebase {
    Timer(Net& n, uint8_t randomByte, std::function<void()> onFire)
        : net(n), random(randomByte), fire(std::move(onFire)) {}
    uint64_t NowMs() override;
    void WakeAt(uint64_t atMs) override { wake = atMs; }
    uint8_t RandomByte() override { return random; }

    Net& net;
    uint8_t random;
    std::function<void()> fire;
    std::optional<uint64_t> wake;
};

struct Net {
    uint64_t now = 0;
    std::deque<Datagram> queue;
    // Whether the datagram `index` (counted per sending side) is lost on the way.
    std::function<bool(Side& from, size_t index)> lose = [](Side&, size_t) { return false; };
    Side* sides[2] = {};

    void Pump() {
        while (!queue.empty()) {
            Datagram datagram = std::move(queue.front());
            queue.pop_front();
            datagram.to->sessions.SetClock(now);
            datagram.to->sessions.OnDatagram(
                datagram.from, matter_net::ByteSpan(datagram.bytes.data(), datagram.bytes.size()));
        }
    }
    // Runs both sides' timers, and `extra` if given, in time order until `until`; at equal times
    // the first side goes first and `extra` last.
    void RunUntil(uint64_t until, Timer* extra = nullptr) {
        Pump();
        for (;;) {
            std::optional<uint64_t>* next = nullptr;
            for (std::optional<uint64_t>* wake :
                 {&sides[0]->wake, &sides[1]->wake, extra ? &extra->wake : nullptr}) {
                if (wake && *wake && **wake <= until && (!next || **wake < **next)) {
                    next = wake;
                }
            }
            if (next == nullptr) {
                break;
            }
            now = std::max(now, **next);
            next->reset();
            if (next == &sides[0]->wake) {
                sides[0]->exchanges.OnTimer();
            } else if (next == &sides[1]->wake) {
                sides[1]->exchanges.OnTimer();
            } else if (extra != nullptr) {
                extra->fire();
            }
            Pump();
        }
        now = until;
    }
};

inline uint64_t Side::NowMs() {
    return net.now;
}

inline uint64_t Timer::NowMs() {
    return net.now;
}

inline CHIP_ERROR Side::SendDatagram(const matter_net::PeerAddress& to,
                                     matter_net::ByteSpan datagram) {
    sendTimes.push_back(net.now);
    if (net.lose(*this, sendTimes.size() - 1)) {
        return CHIP_NO_ERROR;
    }
    Side* target = net.sides[0]->self == to ? net.sides[0] : net.sides[1];
    net.queue.push_back({target, self, Bytes(datagram.data(), datagram.data() + datagram.size())});
    return CHIP_NO_ERROR;
}

// Answers any Interaction Model message on a secure session with the same payload.
struct Echo : matter_net::ExchangeDelegate, matter_net::UnsolicitedHandler {
    matter_net::ExchangeDelegate* OnUnsolicited(
        const matter_net::ReceivedMessage& message) override {
        return message.session->IsSecure() ? this : nullptr;
    }
    void OnMessage(matter_net::ExchangeContext& exchange,
                   const matter_net::ReceivedMessage& message) override {
        exchange.Send(matter_net::kProtocolInteractionModel, 1, message.payload);
        exchange.Close();
    }
};

// Keeps the echoed payload.
struct EchoClient : matter_net::ExchangeDelegate {
    void OnMessage(matter_net::ExchangeContext& exchange,
                   const matter_net::ReceivedMessage& message) override {
        reply.assign(message.payload.data(), message.payload.data() + message.payload.size());
        exchange.Close();
    }
    Bytes reply;
};

}  // namespace matter_test
