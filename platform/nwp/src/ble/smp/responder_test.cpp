/*
 * Tests the responder alone. The test body plays the central, building each PDU by hand and
 * computing the central's half with the same toolbox, while Host records every send and report.
 * One test checks f4 against the specification's sample data. One walks a full Just Works pairing
 * and verifies each value the responder sends. One drives malformed, out-of-order and refused
 * pairings and checks the Pairing Failed reason each produces.
 */
#include "responder.h"

#include <gtest/gtest.h>

#include <random>

namespace nwp::ble::smp {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytes as the Core specification's sample data prints them (most significant first), turned
// into PDU order.
template <size_t N>
std::array<uint8_t, N> sample(const char* hex) {
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N; ++i) {
        // Two hex digits per byte, reversed. For example, N = 2 and "ab12" give out[1] = 0xab and
        // out[0] = 0x12.
        out[N - 1 - i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    }
    return out;
}

TEST(CryptoToolbox, F4MatchesTheSampleData) {
    const auto u = sample<32>("20b003d2f297be2c5e2c83a7e9f9a5b9eff49111acf4fddbcc0301480e359de6");
    const auto v = sample<32>("55188b3d32f6bb9a900afcfbeed4e72a59cb9ac2f19d7cfb6b4fdd49f47fc5fd");
    const auto x = sample<16>("d5cb8454d177733effffb2ec712baeab");
    // The final 0 is f4's one-byte Z argument, as both ends pass it.
    EXPECT_EQ(f4(u, v, x, 0), sample<16>("f2c916f107a9bd1cf1eda1bea974872d"));
}

// Records every callback. pairing_requested() does not answer, so each test decides when to call
// accept().
struct Host : ResponderHost {
    void smp_send(Bytes pdu) override { sent.push_back(std::move(pdu)); }
    void pairing_requested(bool sc) override { requests.push_back(sc); }
    void peer_identity(const Key128& irk, const TypedAddress& identity) override {
        peer_irk = irk;
        peer = identity;
        identities++;
    }
    void pairing_failed(uint8_t reason, bool from_peer) override {
        failures.push_back({reason, from_peer});
    }
    std::vector<Bytes> sent;
    std::vector<bool> requests;
    Key128 peer_irk{};
    TypedAddress peer;
    int identities = 0;
    std::vector<std::pair<uint8_t, bool>> failures;
};

// Same deterministic source as the initiator's tests: seed 1 drives the device, seed 2 the test's
// central.
P256::Random seeded(uint32_t seed) {
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine](uint8_t* out, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            out[i] = static_cast<uint8_t>((*engine)());
        }
    };
}

// A Secure Connections request with maximum key size 16 that asks for identity keys in both
// directions.
const Bytes kRequest = {
    kPairingRequest, kNoInputNoOutput, 0, kBonding | kSecureConnections, 16, kIdKey, kIdKey};

struct Pairing : ::testing::Test {
    // Used both to build the responder and inside the test, so both halves of the computation use
    // the same addresses.
    ResponderIdentity identity() {
        ResponderIdentity id;
        id.initiator = {0, {1, 2, 3, 4, 5, 6}};
        id.responder = {1, {0x11, 0x22, 0x33, 0x44, 0x55, 0xC6}};
        id.identity = {0, {2, 0, 0, 0x53, 0x4F, 2}};
        id.irk.fill(0x5A);
        return id;
    }
    Host host;
    Responder responder{host, seeded(1), identity()};
};

TEST_F(Pairing, SecureConnectionsJustWorksAsTheInitiatorComputesIt) {
    responder.receive(kRequest);
    ASSERT_EQ(host.requests, std::vector<bool>{true});
    EXPECT_TRUE(host.sent.empty()) << "the host decides first";
    responder.accept();
    ASSERT_EQ(host.sent.size(), 1u);
    const Bytes response = host.sent[0];
    EXPECT_EQ(response, (Bytes{kPairingResponse, kNoInputNoOutput, 0,
                               kBonding | kMitm | kSecureConnections, 16, kIdKey, kIdKey}));

    // The initiator's half, computed here with the same toolbox.
    P256 initiator(seeded(2));
    Bytes key = {kPairingPublicKey};
    key.insert(key.end(), initiator.x().begin(), initiator.x().end());
    key.insert(key.end(), initiator.y().begin(), initiator.y().end());
    responder.receive(key);
    // The central's key draws two PDUs at once: the device's Public Key and its Confirm.
    ASSERT_EQ(host.sent.size(), 3u);
    ASSERT_EQ(host.sent[1].size(), 65u);
    Coordinate pkb_x{};
    Coordinate pkb_y{};
    // Bytes 1 to 32 hold X and bytes 33 to 64 hold Y.
    std::copy(host.sent[1].begin() + 1, host.sent[1].begin() + 33, pkb_x.begin());
    std::copy(host.sent[1].begin() + 33, host.sent[1].end(), pkb_y.begin());
    const Bytes confirm = host.sent[2];

    Key128 na{};
    // The central chooses Na freely; the device has nothing to check it against.
    na.fill(0xA5);
    Bytes random = {kPairingRandom};
    random.insert(random.end(), na.begin(), na.end());
    responder.receive(random);
    ASSERT_EQ(host.sent.size(), 4u);
    Key128 nb{};
    std::copy(host.sent[3].begin() + 1, host.sent[3].end(), nb.begin());
    // Cb can be verified only now that Nb is revealed; it is computed with the device's X first.
    const Key128 cb = f4(pkb_x, initiator.x(), nb, 0);
    EXPECT_EQ(Bytes(confirm.begin() + 1, confirm.end()), Bytes(cb.begin(), cb.end()));

    // This must equal the device's DHKey, or f5 would give a different LTK and Ea would not match.
    const auto dhkey = initiator.dhkey(pkb_x, pkb_y);
    ASSERT_TRUE(dhkey);
    const ResponderIdentity id = identity();
    const auto [mac, ltk] = f5(*dhkey, na, nb, id.initiator, id.responder);
    const Key128 zero{};
    // IOcap in PDU order: IO capability, OOB flag, AuthReq (the most significant octet).
    const Key128 ea =
        f6(mac, na, nb, zero, {kRequest[1], kRequest[2], kRequest[3]}, id.initiator, id.responder);
    Bytes check = {kPairingDhKeyCheck};
    check.insert(check.end(), ea.begin(), ea.end());
    responder.receive(check);
    ASSERT_EQ(host.sent.size(), 5u);
    // Eb swaps the nonces and addresses and uses the response's IOcap bytes.
    const Key128 eb =
        f6(mac, nb, na, zero, {response[1], response[2], response[3]}, id.responder, id.initiator);
    EXPECT_EQ(Bytes(host.sent[4].begin() + 1, host.sent[4].end()), Bytes(eb.begin(), eb.end()));
    ASSERT_TRUE(responder.ltk());
    // The responder's LTK must equal the one f5 gave the test.
    EXPECT_EQ(*responder.ltk(), ltk);

    // After encryption: the device's identity, then the central's.
    responder.encrypted();
    // Both distribution fields carry kIdKey, so encrypted() sends the 17-byte IRK PDU and the
    // 8-byte address PDU, then waits.
    ASSERT_EQ(host.sent.size(), 7u);
    EXPECT_EQ(host.sent[5], (Bytes{kIdentityInformation, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                                   0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}));
    EXPECT_EQ(host.sent[6], (Bytes{kIdentityAddressInformation, 0, 2, 0, 0, 0x53, 0x4F, 2}));
    Bytes irk(17, 0x77);
    irk[0] = kIdentityInformation;
    // The host hears of the pairing once, and only after both of the central's identity PDUs.
    responder.receive(irk);
    responder.receive(Bytes{kIdentityAddressInformation, 1, 9, 8, 7, 6, 5, 0xC4});
    EXPECT_EQ(host.identities, 1);
    EXPECT_EQ(host.peer_irk[0], 0x77);
    EXPECT_EQ(host.peer.type, 1);
    EXPECT_EQ(host.peer.address[5], 0xC4);
    EXPECT_TRUE(host.failures.empty());
}

TEST_F(Pairing, OutOfOrderMalformedOrUnsafePairingsFailWithTheirReason) {
    struct Case {
        std::vector<Bytes> pdus;
        bool accept;
        uint8_t reason;
    };
    Bytes legacy = kRequest;
    legacy[3] = kBonding;
    Bytes small_key = kRequest;
    small_key[4] = 6;
    Bytes off_curve(65, 0x01);
    off_curve[0] = kPairingPublicKey;
    // In order: a Public Key while idle, a 3-byte request, a code absent from the table, a request
    // without secure connections refused at accept(), a maximum key size of 6, and a central key
    // that yields no DHKey.
    const Case cases[] = {
        {{Bytes(65, kPairingPublicKey)}, false, kUnspecified},
        {{Bytes{kPairingRequest, 3, 0}}, false, kInvalidParameters},
        {{Bytes{0x0E, 1}}, false, kCommandNotSupported},
        {{legacy}, true, kPairingNotSupported},
        {{small_key}, false, kEncryptionKeySize},
        {{kRequest, off_curve}, true, kInvalidParameters},
    };
    for (const Case& c : cases) {
        Host fresh;
        Responder r(fresh, seeded(3), identity());
        for (const Bytes& pdu : c.pdus) {
            r.receive(pdu);
            // Compared by value, so accept() follows only the case's first PDU.
            if (c.accept && pdu == c.pdus.front()) {
                r.accept();
            }
        }
        ASSERT_FALSE(fresh.sent.empty());
        EXPECT_EQ(fresh.sent.back(), (Bytes{kPairingFailed, c.reason})) << int(c.pdus[0][0]);
        EXPECT_EQ(fresh.failures.back(), (std::pair<uint8_t, bool>{c.reason, false}));
        // Every failure leaves ltk() empty.
        EXPECT_FALSE(r.ltk());
    }

    // A wrong DHKey check, and a central that gives up.
    responder.receive(kRequest);
    responder.accept();
    P256 initiator(seeded(2));
    Bytes key = {kPairingPublicKey};
    key.insert(key.end(), initiator.x().begin(), initiator.x().end());
    key.insert(key.end(), initiator.y().begin(), initiator.y().end());
    responder.receive(key);
    // A Random whose every byte is the code value; Na is not checked, so the device answers with
    // Nb.
    responder.receive(Bytes(17, kPairingRandom));
    // An Ea whose every byte is the code value does not match the computed check, so the pairing
    // fails and no LTK is kept.
    responder.receive(Bytes(17, kPairingDhKeyCheck));
    EXPECT_EQ(host.sent.back(), (Bytes{kPairingFailed, kDhKeyCheckFailed}));
    EXPECT_FALSE(responder.ltk());
    // fail() left the responder idle, so a new request is taken. The central's Pairing Failed then
    // ends it with from_peer true.
    responder.receive(kRequest);
    responder.receive(Bytes{kPairingFailed, 0x08});
    EXPECT_EQ(host.failures.back(), (std::pair<uint8_t, bool>{0x08, true}));
}

}  // namespace
}  // namespace nwp::ble::smp
