/*
 * Tests the initiator against the real responder. Loopback implements both host interfaces and
 * queues each sent PDU by direction, and run() delivers them one at a time, so the two state
 * machines talk as over a link. The in_responder flag tells the shared callbacks which end is
 * calling. A pending encrypt request is served by comparing both LTKs and calling encrypted() on
 * the device, then on the central. Optional tamper hooks change PDUs in flight to provoke failures
 * on either end.
 */
#include "initiator.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

#include "responder.h"

namespace nwp::ble::smp {
namespace {

using Bytes = std::vector<uint8_t>;

// Deterministic bytes: the engine is shared, so copies of the lambda continue one sequence, and
// each byte is the low eight bits of one 32-bit draw.
P256::Random seeded(uint32_t seed) {
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine](uint8_t* out, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            out[i] = static_cast<uint8_t>((*engine)());
        }
    };
}

// Both ends get the same link addresses, because f5 and f6 take them as inputs and any difference
// would give different keys.
const TypedAddress kCentralOnLink = {1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
const TypedAddress kDeviceOnLink = {1, {0x01, 0x02, 0x03, 0x04, 0x05, 0x46}};
// Identity addresses differ from the link ones, so the tests can tell which address each end
// reported.
const TypedAddress kCentralIdentity = {0, {1, 0, 0, 0xEE, 0xFF, 0xC0}};
const TypedAddress kDeviceIdentity = {0, {2, 0, 0, 0x53, 0x4F, 2}};

// A central's initiator and the device's responder, each PDU delivered in turn from one queue.
struct Loopback : InitiatorHost, ResponderHost {
    // Each end receives this object through its own host base; the static_cast selects which base
    // the reference binds.
    Loopback() {
        InitiatorIdentity mine{kCentralOnLink, kDeviceOnLink, kCentralIdentity, {}};
        // The fill bytes 0x33 and 0x5A show whose IRK reached the other end.
        mine.irk.fill(0x33);
        initiator =
            std::make_unique<Initiator>(*static_cast<InitiatorHost*>(this), seeded(7), mine);
        ResponderIdentity theirs{kCentralOnLink, kDeviceOnLink, kDeviceIdentity, {}};
        theirs.irk.fill(0x5A);
        responder =
            std::make_unique<Responder>(*static_cast<ResponderHost*>(this), seeded(8), theirs);
    }

    // InitiatorHost
    void smp_send(Bytes pdu) override {
        // in_responder is set only while run() calls into the responder. The device's sends
        // therefore go to the central, and all others, including calls from the test body, go to
        // the device.
        if (in_responder) {
            to_central.push_back(std::move(pdu));
        } else {
            to_device.push_back(std::move(pdu));
        }
    }
    // Only recorded; run() serves it after the current PDU, so the initiator is not re-entered
    // from inside its handler.
    void start_encryption(const Key128& ltk) override {
        central_ltk = ltk;
        encrypt = true;
    }
    void paired(const Key128& ltk, const Key128& irk, const TypedAddress& identity) override {
        bonded_ltk = ltk;
        device_irk = irk;
        device_identity = identity;
        pairs++;
    }
    // The same flag decides whose failure list records the report.
    void pairing_failed(uint8_t reason, bool from_peer) override {
        (in_responder ? device_failures : central_failures).push_back({reason, from_peer});
    }
    // ResponderHost
    void pairing_requested(bool) override {
        // With device_accepts false, the device stays in kAwaitingHost with the request pending.
        if (device_accepts) {
            responder->accept();
        }
    }
    void peer_identity(const Key128& irk, const TypedAddress& identity) override {
        central_irk = irk;
        central_identity = identity;
    }

    void run() {
        // Each pass handles one event, encryption first, until both queues are empty and nothing
        // is pending.
        while (!to_device.empty() || !to_central.empty() || encrypt) {
            if (encrypt) {
                encrypt = false;
                ASSERT_TRUE(responder->ltk());
                // If the LTKs differ, run() ends without either end being told of encryption, so
                // pairs does not grow.
                if (*responder->ltk() != central_ltk) {
                    return;
                }
                // The device goes first and queues its identity, before the central's encrypted()
                // decides to wait for it.
                in_responder = true;
                responder->encrypted();
                in_responder = false;
                initiator->encrypted();
            } else if (!to_device.empty()) {
                Bytes pdu = std::move(to_device.front());
                to_device.pop_front();
                // tamper changes PDUs going to the device; tamper_device changes those going to
                // the central.
                if (tamper) {
                    tamper(pdu);
                }
                in_responder = true;
                responder->receive(pdu);
                in_responder = false;
            } else {
                Bytes pdu = std::move(to_central.front());
                to_central.pop_front();
                if (tamper_device) {
                    tamper_device(pdu);
                }
                // in_responder stays false, so the initiator's replies are queued for the device.
                initiator->receive(pdu);
            }
        }
    }

    std::unique_ptr<Initiator> initiator;
    std::unique_ptr<Responder> responder;
    std::deque<Bytes> to_device;
    std::deque<Bytes> to_central;
    std::function<void(Bytes&)> tamper;
    std::function<void(Bytes&)> tamper_device;
    bool in_responder = false;
    bool device_accepts = true;
    bool encrypt = false;
    Key128 central_ltk{};
    Key128 bonded_ltk{};
    Key128 device_irk{};
    TypedAddress device_identity;
    Key128 central_irk{};
    TypedAddress central_identity;
    int pairs = 0;
    std::vector<std::pair<uint8_t, bool>> central_failures;
    std::vector<std::pair<uint8_t, bool>> device_failures;
};

// A full pairing gives both ends the same LTK, and each end the other's IRK and identity address.
TEST(SmpInitiator, PairsWithTheDevicesResponderAndBothEndsHoldTheSameKeys) {
    Loopback air;
    air.initiator->start(true);
    air.run();
    ASSERT_EQ(air.pairs, 1);
    EXPECT_EQ(air.bonded_ltk, *air.responder->ltk());
    EXPECT_EQ(air.device_irk[0], 0x5A);
    EXPECT_EQ(air.device_identity.address, kDeviceIdentity.address);
    EXPECT_EQ(air.central_irk[0], 0x33);
    EXPECT_EQ(air.central_identity.address, kCentralIdentity.address);
    EXPECT_TRUE(air.central_failures.empty());
    EXPECT_TRUE(air.device_failures.empty());
    EXPECT_FALSE(air.initiator->busy());

    // A second pairing on the same link gives a new key.
    const Key128 first = air.bonded_ltk;
    // The initiator is idle again, and the responder treats kDone as kIdle. The shared engines
    // have advanced, so new nonces and keys yield a different LTK.
    air.initiator->start(true);
    air.run();
    EXPECT_EQ(air.pairs, 2);
    EXPECT_NE(air.bonded_ltk, first);
}

TEST(SmpInitiator, FailuresOnEitherEndReachTheOtherWithTheirReason) {
    struct Case {
        const char* what;
        bool secure_connections;
        uint8_t tampered_code;  // the device's PDU of this code has a byte changed
        uint8_t central_reason;
        bool from_device;
    };
    // Without secure connections the device refuses, so the central's failure comes from the peer.
    // With a tampered Confirm or device check, the central detects it itself and the device learns
    // the reason from Pairing Failed.
    const Case cases[] = {
        {"no secure connections", false, 0, kPairingNotSupported, true},
        {"a confirm that does not match", true, kPairingConfirm, kConfirmValueFailed, false},
        {"a device check that does not match", true, kPairingDhKeyCheck, kDhKeyCheckFailed, false},
    };
    for (const Case& c : cases) {
        Loopback air;
        air.tamper_device = [&c](Bytes& pdu) {
            if (c.tampered_code != 0 && pdu[0] == c.tampered_code) {
                // Flipping the low bit of the first payload byte changes the value the central
                // compares.
                pdu[1] ^= 0x01;
            }
        };
        air.initiator->start(c.secure_connections);
        air.run();
        EXPECT_EQ(air.pairs, 0) << c.what;
        ASSERT_EQ(air.central_failures.size(), 1u) << c.what;
        EXPECT_EQ(air.central_failures[0].first, c.central_reason) << c.what;
        EXPECT_EQ(air.central_failures[0].second, c.from_device) << c.what;
        // The device records the same reason in every case, whether it raised the failure or
        // received it.
        ASSERT_EQ(air.device_failures.size(), 1u) << c.what;
        EXPECT_EQ(air.device_failures[0].first, c.central_reason) << c.what;
        EXPECT_FALSE(air.initiator->busy());
    }
}

TEST(SmpInitiator, StrayOutOfOrderOrShortPdus) {
    Loopback air;
    // No pairing runs: a stray PDU is dropped, nothing goes on the air.
    air.initiator->receive(Bytes(17, kPairingRandom));
    // A Pairing Failed while idle is ignored, not reported.
    air.initiator->receive(Bytes{kPairingFailed, 0x08});
    EXPECT_TRUE(air.to_device.empty());
    EXPECT_TRUE(air.central_failures.empty());

    air.device_accepts = false;
    air.initiator->start(true);
    air.run();  // the request waits for the device's firmware
    // The central is still in kAwaitingResponse, so a Random fails with kUnspecified. run() is not
    // called, so the Pairing Failed stays queued for inspection.
    air.initiator->receive(Bytes(17, kPairingRandom));
    ASSERT_FALSE(air.to_device.empty());
    EXPECT_EQ(air.to_device.back(), (Bytes{kPairingFailed, kUnspecified}));

    // fail() left the central idle, so start() works. Clearing the queue drops the new request and
    // leaves only what the next receive() sends.
    air.initiator->start(true);
    air.to_device.clear();
    // A Pairing Response in the right state but only 3 bytes long fails on length.
    air.initiator->receive(Bytes{kPairingResponse, 3, 0});
    ASSERT_FALSE(air.to_device.empty());
    EXPECT_EQ(air.to_device.back(), (Bytes{kPairingFailed, kInvalidParameters}));

    // The central's own give-up: Pairing Failed with its reason.
    air.initiator->start(true);
    air.to_device.clear();
    // send defaults to true, so the reason goes on the air and is reported with from_peer false.
    air.initiator->abort(0x08);
    EXPECT_EQ(air.to_device.back(), (Bytes{kPairingFailed, 0x08}));
    EXPECT_EQ(air.central_failures.back(), (std::pair<uint8_t, bool>{0x08, false}));
}

}  // namespace
}  // namespace nwp::ble::smp
