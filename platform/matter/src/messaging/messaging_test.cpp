/*
 * Runs two exchange managers against each other over a loopback net in virtual time to check
 * reliable messaging end to end. Each Loopback test wires a client and a device side and registers
 * a Responder on the device for the interaction model. It then sends one request from the client
 * through a Requester, runs the net to a time limit, and checks counters, send times and that no
 * exchange is left open.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "loopback.h"
#include "messaging/exchange_manager.h"

namespace matter_net {
namespace {

using Bytes = std::vector<uint8_t>;

// Base 300 gives 300 * 1.1 = 330 for transmissions 0 and 1, then 330 * 1.6 = 528, 528 * 1.6 =
// 844.8 and 844.8 * 1.6 = 1351.68; the expected values show the fractions are dropped.
TEST(MrpBackoffTest, GrowsByHalfAgainFromTheSecondRetryWithBoundedJitter) {
    const uint32_t noJitter[] = {330, 330, 528, 844, 1351};
    for (uint8_t n = 0; n < 5; ++n) {
        EXPECT_EQ(mrp::BackoffMs(300, n, 0), noJitter[n]) << "transmission " << int(n);
        // The jitter adds at most a quarter.
        EXPECT_LE(mrp::BackoffMs(300, n, 255), noJitter[n] * 5 / 4 + 1);
        // A full jitter byte must add more than a fifth, so the jitter cannot vanish in rounding.
        EXPECT_GT(mrp::BackoffMs(300, n, 255), noJitter[n] * 6 / 5);
    }
    EXPECT_EQ(mrp::BackoffMs(500, 0, 0), 550u);
}

using matter_test::Net;
using matter_test::Side;

uint32_t random_a() {
    return 100;
}
uint32_t random_b() {
    return 9000;
}

// Records what reaches it and answers each request once, as the device's protocols do.
struct Responder : ExchangeDelegate, UnsolicitedHandler {
    ExchangeDelegate* OnUnsolicited(const ReceivedMessage& /*message*/) override { return this; }
    void OnMessage(ExchangeContext& exchange, const ReceivedMessage& message) override {
        // Each delivered request is kept, so a duplicate passed up to the protocol would show as a
        // second entry.
        requests.emplace_back(message.payload.data(),
                              message.payload.data() + message.payload.size());
        if (answer) {
            const uint8_t reply[] = {'o', 'k'};
            EXPECT_EQ(exchange.Send(kProtocolInteractionModel, 5, ByteSpan(reply)), CHIP_NO_ERROR);
        }
        // Closing right after replying still lets the manager finish the acknowledgement and any
        // retransmission of the reply.
        exchange.Close();
    }
    bool answer = true;
    std::vector<Bytes> requests;
};

struct Requester : ExchangeDelegate {
    void OnMessage(ExchangeContext& exchange, const ReceivedMessage& /*message*/) override {
        ++responses;
        exchange.Close();
    }
    void OnDeliveryFailed(ExchangeContext& exchange) override {
        failedAt.push_back(now());
        exchange.Close();
    }
    std::function<uint64_t()> now;
    int responses = 0;
    std::vector<uint64_t> failedAt;
};

struct Loopback : ::testing::Test {
    Loopback() {
        net.sides[0] = &client;
        net.sides[1] = &device;
        client.Start(random_a);
        device.Start(random_b);
        device.exchanges.RegisterUnsolicitedHandler(kProtocolInteractionModel, &responder);
        // Reads the net's virtual clock, so failure times are in the same milliseconds as
        // sendTimes.
        requester.now = [this] { return net.now; };
        session = client.sessions.UnsecuredSessionFor(0x1234, device.self);
    }
    void Request(bool reliable = true) {
        ExchangeContext* exchange = client.exchanges.NewExchange(*session, &requester);
        ASSERT_NE(exchange, nullptr);
        const uint8_t payload[] = {1, 2, 3};
        ASSERT_EQ(exchange->Send(kProtocolInteractionModel, 2, ByteSpan(payload), reliable),
                  CHIP_NO_ERROR);
    }

    Net net;
    Side client{net, 1};
    Side device{net, 2};
    Responder responder;
    Requester requester;
    UnsecuredSession* session = nullptr;
};

TEST_F(Loopback, AResponseCarriesTheAckAndTheLastMessageGetsAStandaloneAck) {
    Request();
    net.RunUntil(10'000);
    EXPECT_EQ(responder.requests.size(), 1u);
    EXPECT_EQ(requester.responses, 1);
    // The device acknowledged in its response; the client acknowledged the response alone,
    // 200 ms later, and nothing was repeated.
    EXPECT_EQ(device.exchanges.Counts().standaloneAcks, 0u);
    EXPECT_EQ(client.exchanges.Counts().standaloneAcks, 1u);
    // The request at 0 and the client's standalone ack at 200, the standalone acknowledgement
    // delay, since the client closed after the response and had nothing to piggyback it on.
    EXPECT_EQ(client.sendTimes, (std::vector<uint64_t>{0, 200}));
    EXPECT_EQ(client.exchanges.Counts().retransmissions + device.exchanges.Counts().retransmissions,
              0u);
    EXPECT_EQ(client.exchanges.ActiveExchanges(), 0u);
    EXPECT_EQ(device.exchanges.ActiveExchanges(), 0u);
}

TEST_F(Loopback, UnansweredMessagesAreRepeatedWithBackoffThenGivenUp) {
    net.lose = [this](Side& from, size_t) { return &from == &client; };
    Request();
    net.RunUntil(60'000);
    // The device was never heard from: its idle interval (500 ms) applies.
    const std::vector<uint64_t> expected = {0, 550, 1100, 1980, 3388};
    EXPECT_EQ(client.sendTimes, expected);
    EXPECT_EQ(client.exchanges.Counts().retransmissions, 4u);
    // After the fifth transmission the client waits BackoffMs(500, 4, 0) = 2252 more, then gives
    // up at 5640.
    EXPECT_EQ(requester.failedAt, (std::vector<uint64_t>{3388 + 2252}));
    EXPECT_EQ(client.exchanges.ActiveExchanges(), 0u);
}

TEST_F(Loopback, ALostAckMakesTheDuplicateAnsweredOnceAndAcknowledgedAgain) {
    // The device's response (with its piggybacked ack) and its first repeat are lost, so the
    // client repeats its request before the response gets through.
    net.lose = [this](Side& from, size_t index) { return &from == &device && index < 2; };
    Request();
    net.RunUntil(10'000);
    EXPECT_EQ(responder.requests.size(), 1u) << "a duplicate reached the protocol";
    EXPECT_EQ(requester.responses, 1);
    // The repeated request is recognised as a duplicate: it is acknowledged again but not passed
    // to the Responder.
    EXPECT_EQ(device.exchanges.Counts().duplicates, 1u);
    EXPECT_GE(device.exchanges.Counts().standaloneAcks, 1u);
    EXPECT_EQ(device.exchanges.Counts().retransmissions, 2u);
    EXPECT_EQ(client.exchanges.ActiveExchanges(), 0u);
    EXPECT_EQ(device.exchanges.ActiveExchanges(), 0u);
}

TEST_F(Loopback, MessagesNobodyTakesAreStillAcknowledged) {
    // With null registered for the protocol, the request finds no handler and is counted as
    // unhandled.
    device.exchanges.RegisterUnsolicitedHandler(kProtocolInteractionModel, nullptr);
    Request();
    net.RunUntil(10'000);
    EXPECT_TRUE(responder.requests.empty());
    EXPECT_EQ(device.exchanges.Counts().unhandled, 1u);
    // Acknowledged alone, so the client neither retransmits nor reports a delivery failure.
    EXPECT_EQ(device.exchanges.Counts().standaloneAcks, 1u);
    EXPECT_EQ(client.exchanges.Counts().retransmissions, 0u);
    EXPECT_TRUE(requester.failedAt.empty());
}

TEST_F(Loopback, OneUnacknowledgedMessagePerExchange) {
    net.lose = [](Side&, size_t) { return true; };
    ExchangeContext* exchange = client.exchanges.NewExchange(*session, &requester);
    ASSERT_EQ(exchange->Send(kProtocolInteractionModel, 2, ByteSpan()), CHIP_NO_ERROR);
    // A second reliable send is refused while one is outstanding; an unreliable one is still
    // allowed.
    EXPECT_EQ(exchange->Send(kProtocolInteractionModel, 2, ByteSpan()), CHIP_ERROR_INCORRECT_STATE);
    EXPECT_EQ(exchange->Send(kProtocolInteractionModel, 2, ByteSpan(), false), CHIP_NO_ERROR);
}

}  // namespace
}  // namespace matter_net
