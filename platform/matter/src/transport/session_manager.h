// The message layer between the datagram transport and exchanges: decodes and encodes message
// headers, finds the session of each message, checks counters and encrypts and decrypts secure
// sessions' payloads.
#pragma once

#include <array>
#include <cstdint>

#include "transport/session.h"

namespace matter_net {

// The datagram transport underneath (UDP on the device's netif, a loopback in tests).
class DatagramSink {
  public:
    virtual ~DatagramSink() = default;
    virtual CHIP_ERROR SendDatagram(const PeerAddress& to, ByteSpan datagram) = 0;
};

struct ReceivedMessage {
    PacketHeader packetHeader;
    PayloadHeader payloadHeader;
    ByteSpan payload;
    Session* session = nullptr;
    // The counter was seen before: the layer above only acknowledges it again.
    bool duplicate = false;
};

class MessageDelegate {
  public:
    virtual ~MessageDelegate() = default;
    virtual void OnMessageReceived(const ReceivedMessage& message) = 0;
};

// A message ready to go, kept as sent so that a retransmission repeats it byte for byte.
struct EncodedMessage {
    uint8_t data[kMaxUdpPayload] = {};
    size_t size = 0;
    uint32_t messageCounter = 0;
};

// Why incoming datagrams were dropped, for the logs and tests.
struct DropCounts {
    uint32_t malformed = 0;
    uint32_t unknownSession = 0;
    uint32_t authentication = 0;
    uint32_t noSessionRoom = 0;
};

class SessionManager {
  public:
    static constexpr size_t kUnsecuredSessions = 4;
    static constexpr size_t kSecureSessions = 4;

    using RandomSource = uint32_t (*)();
    // `random` seeds the message counters.
    void Init(DatagramSink* sink, MessageDelegate* delegate, RandomSource random);
    void SetClock(uint64_t nowMs) { mNowMs = nowMs; }

    void OnDatagram(const PeerAddress& from, ByteSpan datagram);

    CHIP_ERROR Prepare(Session& session, const PayloadHeader& payloadHeader, ByteSpan payload,
                       EncodedMessage& out);
    CHIP_ERROR SendPrepared(const Session& session, const EncodedMessage& message);

    // A new secure session with a free local session id; keys are set by the caller.
    SecureSession* AllocateSecureSession(SecureSessionKind kind, uint16_t localSessionId);
    SecureSession* FindSecureSession(uint16_t localSessionId);
    SecureSession* FindSecureSessionOfKind(SecureSessionKind kind);
    // An operational session authenticating the fabric, or nullptr.
    SecureSession* FindOperationalSessionOfFabric(uint8_t fabricIndex);
    void ReleaseSecureSession(SecureSession& session);
    // Called with the operational session heard from least recently when a new session finds
    // the table full; the handler releases it (after ending what runs on it).
    using EvictionHandler = void (*)(void* context, SecureSession& session);
    void SetEvictionHandler(EvictionHandler handler, void* context) {
        mEvict = handler;
        mEvictContext = context;
    }
    // A local session id not in use (never 0).
    uint16_t NextFreeSessionId();
    // The initiator's ephemeral session for messages a test or client starts.
    UnsecuredSession* UnsecuredSessionFor(uint64_t ephemeralNodeId, const PeerAddress& peer);

    const DropCounts& Drops() const { return mDrops; }

  private:
    void ReceiveUnsecured(const PeerAddress& from, const PacketHeader& header, ByteSpan rest);
    void ReceiveSecure(const PeerAddress& from, const PacketHeader& header, ByteSpan aad,
                       ByteSpan rest);
    void Deliver(ReceivedMessage& message, const PeerAddress& from);
    UnsecuredSession* FindOrAddUnsecured(uint64_t ephemeralNodeId, const PeerAddress& peer);

    RandomSource mRandom = nullptr;
    DatagramSink* mSink = nullptr;
    MessageDelegate* mDelegate = nullptr;
    uint64_t mNowMs = 0;
    LocalCounter mUnencryptedCounter;
    std::array<UnsecuredSession, kUnsecuredSessions> mUnsecured{};
    std::array<SecureSession, kSecureSessions> mSecure{};
    EvictionHandler mEvict = nullptr;
    void* mEvictContext = nullptr;
    SecureSession* FreeSecureSlot();
    uint16_t mNextSessionId = 1;
    DropCounts mDrops;
    uint8_t mPlain[kMaxUdpPayload] = {};
    // Separate from mPlain: a handler may answer while it still reads the message.
    uint8_t mTxPlain[kMaxUdpPayload] = {};
};

// The AES-CCM nonce of a secure message: security flags, counter, source node id.
void BuildNonce(uint8_t securityFlags, uint32_t counter, uint64_t sourceNodeId, uint8_t out[13]);

}  // namespace matter_net
