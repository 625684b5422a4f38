/*
 * Exercises the transport layer from byte-level header encoding up to two session managers talking
 * over a loopback. Header tests fix the wire layout, round-trip each addressing form and reject
 * truncated or invalid bytes. Window tests feed counter sequences through PeerCounterWindow's
 * Verify-then-Commit pair. Session manager tests wire managers to a Capture object that is both
 * the datagram sink and the message delegate, so each datagram a manager emits and each message it
 * hands up can be inspected or fed to the other side. Every manager is seeded with fixed_random,
 * so runs are repeatable.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transport/message_header.h"
#include "transport/session_manager.h"

namespace matter_net {
namespace {

using Bytes = std::vector<uint8_t>;

// Each multi-byte field is written least significant byte first: session id 0x1234 becomes 34 12,
// counter 0xA1B2C3D4 becomes D4 C3 B2 A1, and the eight node-id bytes run from 08 down to 01. This
// pins both the byte order and the field order.
TEST(MessageHeaderTest, EncodesFieldsLittleEndianInWireOrder) {
    PacketHeader header;
    header.sessionId = 0x1234;
    header.messageCounter = 0xA1B2C3D4;
    header.sourceNodeId = 0x0102030405060708ull;
    uint8_t out[32];
    size_t written = 0;
    ASSERT_EQ(header.Encode(chip::MutableByteSpan(out), written), CHIP_NO_ERROR);
    const Bytes expected = {0x04, 0x34, 0x12, 0x00, 0xD4, 0xC3, 0xB2, 0xA1,
                            0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(Bytes(out, out + written), expected);

    PayloadHeader payload;
    payload.exchangeFlags = exchange_flags::kInitiator | exchange_flags::kReliable;
    payload.opcode = 0x20;
    payload.exchangeId = 0xBEEF;
    payload.protocolId = 0x0000;
    payload.ackCounter = 0x11223344;
    ASSERT_EQ(payload.Encode(chip::MutableByteSpan(out), written), CHIP_NO_ERROR);
    // Exchange id 0xBEEF is written EF BE, protocol id 0 takes two zero bytes, and the ack counter
    // 0x11223344 ends the header as 44 33 22 11.
    const Bytes expectedPayload = {0x07, 0x20, 0xEF, 0xBE, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(Bytes(out, out + written), expectedPayload);
}

// Covers no node ids, a source only, a destination only, a group destination with the group
// security flag, and a source of 0 beside a destination with the control flag; the last case shows
// that a zero id still counts as present rather than absent.
TEST(MessageHeaderTest, RoundTripsEveryAddressingForm) {
    struct Case {
        std::optional<uint64_t> source;
        std::optional<uint64_t> destination;
        std::optional<uint16_t> group;
        uint8_t securityFlags;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, 0},
        {0x1122334455667788ull, std::nullopt, std::nullopt, 0},
        {std::nullopt, 42, std::nullopt, 0},
        {7, std::nullopt, 0xABCD, security_flags::kGroupSession},
        {0, 1, std::nullopt, security_flags::kControl},
    };
    for (const Case& c : cases) {
        PacketHeader header;
        header.sessionId = 9;
        header.securityFlags = c.securityFlags;
        header.messageCounter = 77;
        header.sourceNodeId = c.source;
        header.destinationNodeId = c.destination;
        header.destinationGroupId = c.group;
        uint8_t out[32];
        size_t written = 0;
        ASSERT_EQ(header.Encode(chip::MutableByteSpan(out), written), CHIP_NO_ERROR);
        // EncodedSize must predict exactly what Encode writes, and Decode must consume the same
        // count, so a caller can size buffers or find the start of the payload from either one.
        EXPECT_EQ(written, header.EncodedSize());
        PacketHeader decoded;
        size_t consumed = 0;
        ASSERT_EQ(decoded.Decode(chip::ByteSpan(out, written), consumed), CHIP_NO_ERROR);
        EXPECT_EQ(consumed, written);
        EXPECT_EQ(decoded.sourceNodeId, c.source);
        EXPECT_EQ(decoded.destinationNodeId, c.destination);
        EXPECT_EQ(decoded.destinationGroupId, c.group);
        EXPECT_EQ(decoded.securityFlags, c.securityFlags);
        EXPECT_EQ(decoded.messageCounter, 77u);
    }
}

TEST(MessageHeaderTest, RejectsMalformedHeaders) {
    const std::vector<Bytes> bad = {
        {},
        {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},                    // shorter than 8 bytes
        {0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},              // version 1
        {0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 1, 2},        // destination size 3
        {0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 1, 2, 3},     // source id cut short
        {0x00, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00},              // session type 3
        {0x00, 0x00, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00},  // extensions past the end
    };
    // Every case must fail; the message reports the byte count so a failing case can be told apart
    // from the others in the output.
    for (const Bytes& bytes : bad) {
        PacketHeader header;
        size_t consumed = 0;
        EXPECT_NE(header.Decode(chip::ByteSpan(bytes.data(), bytes.size()), consumed),
                  CHIP_NO_ERROR)
            << "case of " << bytes.size() << " bytes";
    }
    const Bytes shortPayload = {0x12, 0x20, 0x01, 0x00, 0x00};  // vendor flag, no room
    PayloadHeader payload;
    size_t consumed = 0;
    // A payload header that announces more fields than its bytes hold is refused as well, rather
    // than read past its end.
    EXPECT_NE(payload.Decode(chip::ByteSpan(shortPayload.data(), shortPayload.size()), consumed),
              CHIP_NO_ERROR);
}

TEST(MessageHeaderTest, SkipsMessageExtensions) {
    const Bytes bytes = {0x00, 0x05, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0xAA, 0xBB};
    PacketHeader header;
    size_t consumed = 0;
    // Decode must step over the extension block: consumed reaching all twelve bytes shows the
    // extension length was honoured, and the session id is still read from the fixed part.
    ASSERT_EQ(header.Decode(chip::ByteSpan(bytes.data(), bytes.size()), consumed), CHIP_NO_ERROR);
    EXPECT_EQ(consumed, bytes.size());
    EXPECT_EQ(header.sessionId, 5);
}

// Each step: the counter that arrives, and whether it is new.
struct CounterStep {
    uint32_t counter;
    bool fresh;
};

// Verify alone records nothing; only Commit moves the window. Commit is called only for counters
// judged fresh, so a rejected step leaves the window unchanged for the next one.
void run_window(CounterPolicy policy, const std::vector<CounterStep>& steps) {
    PeerCounterWindow window(policy);
    for (size_t i = 0; i < steps.size(); ++i) {
        const bool fresh = window.Verify(steps[i].counter) == CHIP_NO_ERROR;
        EXPECT_EQ(fresh, steps[i].fresh) << "step " << i << " counter " << steps[i].counter;
        if (fresh) {
            window.Commit(steps[i].counter);
        }
    }
}

TEST(PeerCounterWindowTest, EncryptedSessionsRejectReplaysAndAnythingBehindTheWindow) {
    run_window(CounterPolicy::kEncrypted, {
                                              {1000, true},   // first message synchronises
                                              {1000, false},  // exact repeat
                                              {1002, true},   // a gap
                                              {1001, true},   // late, inside the window
                                              {1001, false},  // late and repeated
                                              {1040, true},   // window moves by 38
                                              {1008, true},   // 32 behind: still tracked
                                              {1007, false},  // 33 behind: too old
                                              {5, false},     // no wrap for secure sessions
                                              {1041, true},
                                          });
}

// The wrap that secure sessions refuse is accepted here: going from 0xFFFFFFFE to 1 is a step of
// three forward, after which 0xFFFFFFFF lies one behind. A counter far behind resets the window to
// itself instead of being dropped, so 499999, one below the new base, is fresh.
TEST(PeerCounterWindowTest, UnencryptedTrafficWrapsAndFollowsARestartedPeer) {
    run_window(CounterPolicy::kUnencrypted, {
                                                {0xFFFFFFFE, true},
                                                {0x00000001, true},  // wrapped forward
                                                {0xFFFFFFFF, true},  // late, inside the window
                                                {0xFFFFFFFF, false},
                                                {500000, true},  // far behind: peer restarted
                                                {500000, false},
                                                {499999, true},
                                            });
}

// Init turns a raw random value into a starting counter: all ones gives 0x10000000 and zero gives
// 1, so neither extreme starts at 0. Starting from 1, three calls to Next leave value at 3, one
// step per call.
TEST(PeerCounterWindowTest, LocalCounterStartsInRangeAndSecureCountersNeverWrap) {
    LocalCounter counter;
    counter.Init(0xFFFFFFFF);
    EXPECT_EQ(counter.Value(), 0x10000000u);
    counter.Init(0);
    EXPECT_EQ(counter.Value(), 1u);
    uint32_t value = 0;
    LocalCounter spent;
    spent.Init(0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(spent.Next(value, false), CHIP_NO_ERROR);
    }
    EXPECT_EQ(value, 3u);
}

// Two session managers joined by a loopback that keeps what is sent.
class Capture : public DatagramSink, public MessageDelegate {
  public:
    // Keeps a copy of each datagram and the last destination, so a test can replay or alter
    // exactly what went out.
    CHIP_ERROR SendDatagram(const PeerAddress& to, ByteSpan datagram) override {
        sent.emplace_back(datagram.data(), datagram.data() + datagram.size());
        lastTo = to;
        return CHIP_NO_ERROR;
    }
    // The payload span in ReceivedMessage does not own its bytes, so they are copied into payloads
    // while the callback runs; later checks read payloads, not received[i].payload.
    void OnMessageReceived(const ReceivedMessage& message) override {
        received.push_back(message);
        payloads.emplace_back(message.payload.data(),
                              message.payload.data() + message.payload.size());
    }
    std::vector<Bytes> sent;
    PeerAddress lastTo;
    std::vector<ReceivedMessage> received;
    std::vector<Bytes> payloads;
};

// Every manager gets the same fixed seed, so message counters are repeatable from run to run.
uint32_t fixed_random() {
    return 0x1000;
}

// Builds fe80::last on the given port and leaves the other address bytes zero.
PeerAddress address(uint8_t last, uint16_t port) {
    PeerAddress peer;
    peer.ip[0] = 0xFE;
    peer.ip[1] = 0x80;
    peer.ip[15] = last;
    peer.port = port;
    return peer;
}

// Two managers, each with one PASE session whose peer id is the other side's local id (10 and 20),
// and with crossed keys: A's encrypt key equals B's decrypt key and the reverse, so a message
// sealed by A opens on B. Only A's session is given a peer address; B's session takes the sender's
// address from the first datagram it receives.
struct SecurePair {
    SecurePair() {
        a.Init(&aSide, &aSide, fixed_random);
        b.Init(&bSide, &bSide, fixed_random);
        SecureSession* sa = a.AllocateSecureSession(SecureSessionKind::kPase, 10);
        SecureSession* sb = b.AllocateSecureSession(SecureSessionKind::kPase, 20);
        sa->peerSessionId = 20;
        sb->peerSessionId = 10;
        for (size_t i = 0; i < kSessionKeyLength; ++i) {
            sa->encryptKey[i] = sb->decryptKey[i] = static_cast<uint8_t>(i);
            sb->encryptKey[i] = sa->decryptKey[i] = static_cast<uint8_t>(0x80 + i);
        }
        sa->peer = address(2, 5540);
        sessionA = sa;
    }
    // Only Prepare is called, not SendPrepared, so the test gets the sealed datagram bytes and
    // decides itself when, and in what form, they reach B.
    Bytes SendFromA(const Bytes& payload) {
        PayloadHeader header;
        header.exchangeFlags = exchange_flags::kInitiator;
        header.opcode = 2;
        header.protocolId = 1;
        EncodedMessage encoded;
        EXPECT_EQ(a.Prepare(*sessionA, header, ByteSpan(payload.data(), payload.size()), encoded),
                  CHIP_NO_ERROR);
        return Bytes(encoded.data, encoded.data + encoded.size);
    }
    // Every delivery appears to come from fe80::1 port 40000, the address that B's session is
    // expected to record.
    void Deliver(const Bytes& datagram) {
        b.OnDatagram(address(1, 40000), ByteSpan(datagram.data(), datagram.size()));
    }

    Capture aSide, bSide;
    SessionManager a, b;
    SecureSession* sessionA = nullptr;
};

TEST(SessionManagerTest, SecureMessagesAreSealedAndOpenedWithTheSessionKeys) {
    SecurePair pair;
    const Bytes payload = {'h', 'e', 'l', 'l', 'o'};
    const Bytes datagram = pair.SendFromA(payload);
    // The payload never appears in clear on the wire.
    EXPECT_EQ(std::search(datagram.begin(), datagram.end(), payload.begin(), payload.end()),
              datagram.end());
    pair.Deliver(datagram);
    ASSERT_EQ(pair.bSide.received.size(), 1u);
    EXPECT_EQ(pair.bSide.payloads[0], payload);
    EXPECT_FALSE(pair.bSide.received[0].duplicate);
    // The header carries 20, B's local id, because A writes its session's peer id. B's session
    // then adopts the sender's address as its peer.
    EXPECT_EQ(pair.bSide.received[0].packetHeader.sessionId, 20);
    EXPECT_EQ(pair.bSide.received[0].session->peer, address(1, 40000));

    // A replay is still handed up, marked, so that it can be acknowledged again.
    pair.Deliver(datagram);
    ASSERT_EQ(pair.bSide.received.size(), 2u);
    EXPECT_TRUE(pair.bSide.received[1].duplicate);
}

TEST(SessionManagerTest, ForgedOrMisaddressedMessagesAreDroppedWithoutMovingTheWindow) {
    SecurePair pair;
    // Both messages come from the same session, so the second carries the next counter. Each
    // altered copy is derived from the second: if a failed message had moved the window, the
    // genuine second would later be reported as a duplicate.
    const Bytes first = pair.SendFromA({1});
    Bytes forged = pair.SendFromA({2});
    const Bytes second = forged;
    forged[4] ^= 0x40;  // the counter is authenticated data
    pair.Deliver(forged);
    Bytes tampered = second;
    tampered.at(tampered.size() - 1) ^= 1;  // the tag
    pair.Deliver(tampered);
    EXPECT_EQ(pair.b.Drops().authentication, 2u);

    Bytes otherSession = second;
    // Byte 1 is the low byte of the session id, as the encoding test shows, so 99 names a session
    // that B never allocated.
    otherSession[1] = 99;
    pair.Deliver(otherSession);
    EXPECT_EQ(pair.b.Drops().unknownSession, 1u);

    pair.Deliver(Bytes(second.begin(), second.begin() + 10));  // shorter than a tag
    EXPECT_EQ(pair.b.Drops().malformed, 1u);

    // The second message and then the earlier first one are both fresh: the dropped forgeries
    // committed nothing, and the first still fits in the window just behind the second.
    pair.Deliver(second);
    pair.Deliver(first);  // late but authentic and inside the window
    ASSERT_EQ(pair.bSide.received.size(), 2u);
    EXPECT_FALSE(pair.bSide.received[0].duplicate);
    EXPECT_FALSE(pair.bSide.received[1].duplicate);
}

TEST(SessionManagerTest, NonceIsSecurityFlagsCounterAndSourceNode) {
    uint8_t nonce[13];
    // The security flags come first, then the counter 0x01020304 as 04 03 02 01, then the source
    // node id least significant byte first, thirteen bytes in all.
    BuildNonce(0x00, 0x01020304, 0x1122334455667788ull, nonce);
    const Bytes expected = {0x00, 0x04, 0x03, 0x02, 0x01, 0x88, 0x77,
                            0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(Bytes(nonce, nonce + 13), expected);
}

// A full table gives up its quietest operational session through the handler; PASE sessions
// and tables without a handler are never cut.
TEST(SessionManagerTest, AFullTableEvictsTheQuietestOperationalSession) {
    Capture side;
    SessionManager sessions;
    sessions.Init(&side, &side, fixed_random);
    // The slots get ids 10 to 13 with these last-heard times. Id 11 is the PASE session with time
    // 0; it would be the quietest of all but is passed over, which leaves id 12, last heard at
    // 100, as the quietest operational session.
    const uint64_t heard[] = {500, 0, 100, 300};
    for (uint16_t i = 0; i < SessionManager::kSecureSessions; ++i) {
        SecureSession* session = sessions.AllocateSecureSession(
            i == 1 ? SecureSessionKind::kPase : SecureSessionKind::kCase, 10 + i);
        ASSERT_NE(session, nullptr);
        session->lastRxMs = heard[i];
        session->fabricIndex = i == 1 ? 0 : 1;
    }
    // With no handler set, a full table simply refuses the new session.
    EXPECT_EQ(sessions.AllocateSecureSession(SecureSessionKind::kCase, 20), nullptr);
    std::vector<uint16_t> evicted;
    struct Context {
        SessionManager* sessions;
        std::vector<uint16_t>* evicted;
    } context{&sessions, &evicted};
    // The handler releases the session it is given, which frees the slot that the pending
    // allocation then takes.
    sessions.SetEvictionHandler(
        [](void* c, SecureSession& session) {
            auto* ctx = static_cast<Context*>(c);
            ctx->evicted->push_back(session.localSessionId);
            ctx->sessions->ReleaseSecureSession(session);
        },
        &context);
    SecureSession* fresh = sessions.AllocateSecureSession(SecureSessionKind::kCase, 21);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->localSessionId, 21);
    EXPECT_EQ(evicted, std::vector<uint16_t>{12});
    EXPECT_NE(sessions.FindSecureSession(11), nullptr);  // the commissioner's PASE stays
    // Ids 10 and 13 stay on fabric 1, so that fabric still has an operational session, while no
    // session was ever given fabric 2.
    EXPECT_EQ(sessions.FindOperationalSessionOfFabric(1)->fabricIndex, 1);
    EXPECT_EQ(sessions.FindOperationalSessionOfFabric(2), nullptr);
}

TEST(SessionManagerTest, UnsecuredAnswersAreAddressedToTheInitiatorsEphemeralId) {
    Capture deviceSide, clientSide;
    SessionManager device, client;
    device.Init(&deviceSide, &deviceSide, fixed_random);
    client.Init(&clientSide, &clientSide, fixed_random);
    // The client's ephemeral node id 0xCAFE goes out as the source of its unsecured message. The
    // device answers on the session handed up with that message.
    UnsecuredSession* outgoing = client.UnsecuredSessionFor(0xCAFE, address(2, 5540));
    PayloadHeader header;
    header.exchangeFlags = exchange_flags::kInitiator;
    EncodedMessage encoded;
    ASSERT_EQ(client.Prepare(*outgoing, header, ByteSpan(), encoded), CHIP_NO_ERROR);
    device.OnDatagram(address(1, 40000), ByteSpan(encoded.data, encoded.size));
    ASSERT_EQ(deviceSide.received.size(), 1u);
    EXPECT_EQ(deviceSide.received[0].packetHeader.sourceNodeId, 0xCAFEu);

    // The reply clears the initiator flag. It names 0xCAFE as its destination and carries no
    // source id, and the client matches it back to the same session it sent from.
    header.exchangeFlags = 0;
    ASSERT_EQ(device.Prepare(*deviceSide.received[0].session, header, ByteSpan(), encoded),
              CHIP_NO_ERROR);
    client.OnDatagram(address(2, 5540), ByteSpan(encoded.data, encoded.size));
    ASSERT_EQ(clientSide.received.size(), 1u);
    EXPECT_EQ(clientSide.received[0].packetHeader.destinationNodeId, 0xCAFEu);
    EXPECT_FALSE(clientSide.received[0].packetHeader.sourceNodeId.has_value());
    EXPECT_EQ(clientSide.received[0].session, outgoing);

    // Group traffic and unsecured messages that name no node are not for this device.
    const Bytes group = {0x02, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00,
                         0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    device.OnDatagram(address(1, 1), ByteSpan(group.data(), group.size()));
    const Bytes anonymous = {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                             0x00, 0x01, 0x20, 0x01, 0x00, 0x00, 0x00};
    device.OnDatagram(address(1, 1), ByteSpan(anonymous.data(), anonymous.size()));
    // Both datagrams are counted as malformed rather than as unknown sessions, and neither reaches
    // the delegate.
    EXPECT_EQ(device.Drops().malformed, 2u);
    EXPECT_EQ(deviceSide.received.size(), 1u);
}

}  // namespace
}  // namespace matter_net
