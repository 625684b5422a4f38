/*
 * Runs the message layer between a datagram sink and a message delegate. Incoming datagrams enter
 * at OnDatagram, which parses the packet header and branches to ReceiveUnsecured or ReceiveSecure.
 * Both check the counter against the session's PeerCounterWindow, decode the payload header and
 * hand the result through Deliver. Outgoing messages are built by Prepare into an EncodedMessage
 * and sent by SendPrepared. Sessions live in the fixed tables mUnsecured and mSecure, whose slots
 * are reused, and mPlain and mTxPlain are single scratch buffers reused by every receive and every
 * Prepare.
 */
#include "transport/session_manager.h"

#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/support/CodeUtils.h"
#include "matter/support/logging/CHIPLogging.h"
#include "transport/wire.h"

namespace matter_net {

// Assigning a fresh object resets every field, keys included, to its default.
void SecureSession::Clear() {
    *this = SecureSession();
}

// The 13-byte nonce is security flags, counter and source node id, 1+4+8 bytes, laid out the same
// way for sending and receiving.
void BuildNonce(uint8_t securityFlags, uint32_t counter, uint64_t sourceNodeId, uint8_t out[13]) {
    WireWriter writer(chip::MutableByteSpan(out, 13));
    writer.U8(securityFlags).U32(counter).U64(sourceNodeId);
}

void SessionManager::Init(DatagramSink* sink, MessageDelegate* delegate, RandomSource random) {
    mSink = sink;
    mDelegate = delegate;
    mRandom = random;
    // The shared unencrypted counter starts at a random point, like each secure session's counter.
    mUnencryptedCounter.Init(random());
    // Every session is discarded, so Init must run before any traffic.
    mUnsecured = {};
    for (SecureSession& session : mSecure) {
        session.Clear();
    }
    mDrops = {};
}

void SessionManager::OnDatagram(const PeerAddress& from, ByteSpan datagram) {
    PacketHeader header;
    size_t headerSize = 0;
    if (header.Decode(datagram, headerSize) != CHIP_NO_ERROR || header.IsGroup()) {
        // Group messages need group keys, which this device does not hold.
        ++mDrops.malformed;
        return;
    }
    // For unsecured traffic, the rest is payload header plus payload; for secure traffic, it is
    // ciphertext plus MIC.
    const ByteSpan rest = datagram.SubSpan(headerSize);
    if (header.IsUnsecured()) {
        ReceiveUnsecured(from, header, rest);
    } else {
        // The raw header bytes serve as additional authenticated data, so any change to them fails
        // decryption.
        ReceiveSecure(from, header, datagram.SubSpan(0, headerSize), rest);
    }
}

void SessionManager::ReceiveUnsecured(const PeerAddress& from, const PacketHeader& header,
                                      ByteSpan rest) {
    // A commissioner names itself by its source; an answer to this side names us as destination.
    const bool fromInitiator = header.sourceNodeId.has_value();
    const std::optional<uint64_t> ephemeral =
        fromInitiator ? header.sourceNodeId : header.destinationNodeId;
    // A message with neither id cannot be tied to a session.
    if (!ephemeral) {
        ++mDrops.malformed;
        return;
    }
    ReceivedMessage message;
    message.packetHeader = header;
    size_t consumed = 0;
    // Decoding before the session lookup keeps a malformed datagram from evicting a live session.
    if (message.payloadHeader.Decode(rest, consumed) != CHIP_NO_ERROR) {
        ++mDrops.malformed;
        return;
    }
    UnsecuredSession* session = FindOrAddUnsecured(*ephemeral, from);
    if (session == nullptr) {
        ++mDrops.noSessionRoom;
        return;
    }
    // Only a message from the initiator clears localIsInitiator; answers keep what
    // UnsecuredSessionFor set.
    if (fromInitiator) {
        session->localIsInitiator = false;
    }
    // Duplicates are delivered with the flag set rather than dropped. There is no authentication
    // here, so new counters are committed at once.
    message.duplicate = session->peerCounters.Verify(header.messageCounter) != CHIP_NO_ERROR;
    if (!message.duplicate) {
        session->peerCounters.Commit(header.messageCounter);
    }
    session->lastUseMs = mNowMs;
    message.session = session;
    message.payload = rest.SubSpan(consumed);
    Deliver(message, from);
}

void SessionManager::ReceiveSecure(const PeerAddress& from, const PacketHeader& header,
                                   ByteSpan aad, ByteSpan rest) {
    SecureSession* session = FindSecureSession(header.sessionId);
    if (session == nullptr) {
        ++mDrops.unknownSession;
        return;
    }
    // The first test keeps the subtraction from wrapping: the message must hold at least the
    // 16-byte MIC, and its ciphertext must fit mPlain.
    if (rest.size() < kMicLength || rest.size() - kMicLength > sizeof(mPlain)) {
        ++mDrops.malformed;
        return;
    }
    // The duplicate verdict is taken before decryption, from a window that only authentic messages
    // have moved.
    const bool duplicate = session->peerCounters.Verify(header.messageCounter) != CHIP_NO_ERROR;
    uint8_t nonce[13];
    // Without a source id, the peer's stored node id is used, matching the sender's nonce built
    // from its own local node id.
    BuildNonce(header.securityFlags, header.messageCounter,
               header.sourceNodeId.value_or(session->peerNodeId), nonce);
    // Everything except the trailing 16-byte MIC is ciphertext, so 40 bytes yield 24 bytes of
    // plaintext in mPlain.
    const size_t cipherSize = rest.size() - kMicLength;
    const CHIP_ERROR err = chip::Crypto::AES_CCM_decrypt(
        rest.data(), cipherSize, aad.data(), aad.size(), rest.data() + cipherSize, kMicLength,
        session->decryptKey, kSessionKeyLength, nonce, sizeof(nonce), mPlain);
    if (err != CHIP_NO_ERROR) {
        ++mDrops.authentication;
        return;
    }
    // Only an authentic message moves the window, so forgeries cannot push out real counters.
    if (!duplicate) {
        session->peerCounters.Commit(header.messageCounter);
    }
    ReceivedMessage message;
    message.packetHeader = header;
    const ByteSpan plain(mPlain, cipherSize);
    size_t consumed = 0;
    // A payload header that fails to parse is dropped even though decryption succeeded and the
    // counter was committed.
    if (message.payloadHeader.Decode(plain, consumed) != CHIP_NO_ERROR) {
        ++mDrops.malformed;
        return;
    }
    message.session = session;
    message.duplicate = duplicate;
    message.payload = plain.SubSpan(consumed);
    Deliver(message, from);
}

void SessionManager::Deliver(ReceivedMessage& message, const PeerAddress& from) {
    // The peer may have moved (a new address, a new port): answers follow it.
    message.session->peer = from;
    message.session->lastRxMs = mNowMs;
    message.session->heardFrom = true;
    // With no delegate, the session still records the address and receive time.
    if (mDelegate != nullptr) {
        mDelegate->OnMessageReceived(message);
    }
}

UnsecuredSession* SessionManager::FindOrAddUnsecured(uint64_t ephemeralNodeId,
                                                     const PeerAddress& peer) {
    // One pass both looks for an exact match on id and address and picks a slot to reuse: a free
    // slot if any, else the in-use slot with the smallest lastUseMs, with ties keeping the earlier
    // slot. The same id from a new address gets its own session.
    UnsecuredSession* oldest = nullptr;
    for (UnsecuredSession& session : mUnsecured) {
        if (session.inUse && session.ephemeralNodeId == ephemeralNodeId && session.peer == peer) {
            return &session;
        }
        if (oldest == nullptr || !session.inUse ||
            (oldest->inUse && session.lastUseMs < oldest->lastUseMs)) {
            oldest = &session;
        }
    }
    // The least recently used session makes room: commissioners come and go.
    *oldest = UnsecuredSession();
    oldest->inUse = true;
    oldest->ephemeralNodeId = ephemeralNodeId;
    oldest->peer = peer;
    oldest->lastUseMs = mNowMs;
    return oldest;
}

UnsecuredSession* SessionManager::UnsecuredSessionFor(uint64_t ephemeralNodeId,
                                                      const PeerAddress& peer) {
    // This may evict another commissioner's session, like the receive path; the flag makes Prepare
    // put the ephemeral id in the source field.
    UnsecuredSession* session = FindOrAddUnsecured(ephemeralNodeId, peer);
    session->localIsInitiator = true;
    return session;
}

CHIP_ERROR SessionManager::Prepare(Session& session, const PayloadHeader& payloadHeader,
                                   ByteSpan payload, EncodedMessage& out) {
    PacketHeader header;
    const size_t payloadHeaderSize = payloadHeader.EncodedSize();
    size_t headerSize = 0;
    size_t written = 0;
    if (!session.IsSecure()) {
        auto& unsecured = static_cast<UnsecuredSession&>(session);
        // The shared unencrypted counter is allowed to wrap.
        ReturnErrorOnFailure(mUnencryptedCounter.Next(header.messageCounter, true));
        if (unsecured.localIsInitiator) {
            header.sourceNodeId = unsecured.ephemeralNodeId;
        } else {
            header.destinationNodeId = unsecured.ephemeralNodeId;
        }
        // out.data holds the whole datagram: header, payload header and payload back to back.
        const MutableByteSpan buffer(out.data, sizeof(out.data));
        ReturnErrorOnFailure(header.Encode(buffer, headerSize));
        ReturnErrorOnFailure(payloadHeader.Encode(buffer.SubSpan(headerSize), written));
        // Both encodes succeeded inside the buffer, so this subtraction cannot wrap.
        VerifyOrReturnError(buffer.size() - headerSize - written >= payload.size(),
                            CHIP_ERROR_BUFFER_TOO_SMALL);
        if (!payload.empty()) {
            std::memcpy(out.data + headerSize + written, payload.data(), payload.size());
        }
        out.size = headerSize + written + payload.size();
        out.messageCounter = header.messageCounter;
        return CHIP_NO_ERROR;
    }
    auto& secure = static_cast<SecureSession&>(session);
    // The secure counter refuses to wrap, so exhaustion returns an error instead of a packet.
    ReturnErrorOnFailure(secure.localCounter.Next(header.messageCounter, false));
    // ReceiveSecure looks sessions up by their local id, so the sender writes the id the peer
    // holds locally.
    header.sessionId = secure.peerSessionId;
    const MutableByteSpan buffer(out.data, sizeof(out.data));
    ReturnErrorOnFailure(header.Encode(buffer, headerSize));
    const size_t plainSize = payloadHeaderSize + payload.size();
    // This check runs before encryption, so the ciphertext and MIC are known to fit after the
    // header.
    VerifyOrReturnError(buffer.size() - headerSize >= plainSize + kMicLength,
                        CHIP_ERROR_BUFFER_TOO_SMALL);
    uint8_t* plain = mTxPlain;
    ReturnErrorOnFailure(payloadHeader.Encode(MutableByteSpan(plain, sizeof(mTxPlain)), written));
    if (!payload.empty()) {
        std::memcpy(plain + written, payload.data(), payload.size());
    }
    uint8_t nonce[13];
    // Uses this side's node id, which the receiver substitutes when the header carries no source.
    BuildNonce(header.securityFlags, header.messageCounter, secure.localNodeId, nonce);
    // The clear header is the additional authenticated data; the ciphertext lands right after it
    // and the MIC right after the ciphertext.
    ReturnErrorOnFailure(chip::Crypto::AES_CCM_encrypt(
        plain, plainSize, out.data, headerSize, secure.encryptKey, kSessionKeyLength, nonce,
        sizeof(nonce), out.data + headerSize, out.data + headerSize + plainSize, kMicLength));
    // A header of 8 and plain of 20 gives 8+20+16 = 44 bytes.
    out.size = headerSize + plainSize + kMicLength;
    out.messageCounter = header.messageCounter;
    return CHIP_NO_ERROR;
}

CHIP_ERROR SessionManager::SendPrepared(const Session& session, const EncodedMessage& message) {
    // Init must have supplied a sink before anything is sent.
    VerifyOrReturnError(mSink != nullptr, CHIP_ERROR_INCORRECT_STATE);
    return mSink->SendDatagram(session.peer, ByteSpan(message.data, message.size));
}

SecureSession* SessionManager::FreeSecureSlot() {
    for (SecureSession& session : mSecure) {
        if (!session.inUse) {
            return &session;
        }
    }
    return nullptr;
}

// Controllers often go without closing their sessions; a full table gives up the operational
// session that has been quiet longest rather than refuse every new controller.
SecureSession* SessionManager::AllocateSecureSession(SecureSessionKind kind,
                                                     uint16_t localSessionId) {
    SecureSession* slot = FreeSecureSlot();
    // Eviction runs only when mEvict is set, and the callback must release the chosen session for
    // the retry below to find a slot.
    if (slot == nullptr && mEvict != nullptr) {
        SecureSession* quietest = nullptr;
        for (SecureSession& session : mSecure) {
            // No slot was free, so every slot is in use. Only CASE sessions are candidates, and
            // ties keep the earlier slot.
            if (session.kind == SecureSessionKind::kCase &&
                (quietest == nullptr || session.lastRxMs < quietest->lastRxMs)) {
                quietest = &session;
            }
        }
        if (quietest != nullptr) {
            mEvict(mEvictContext, *quietest);
            slot = FreeSecureSlot();
        }
    }
    if (slot == nullptr) {
        return nullptr;
    }
    // Clear wipes what the slot held before, and the local counter then restarts from a fresh
    // random value.
    slot->Clear();
    slot->inUse = true;
    slot->kind = kind;
    slot->localSessionId = localSessionId;
    slot->localCounter.Init(mRandom());
    return slot;
}

SecureSession* SessionManager::FindOperationalSessionOfFabric(uint8_t fabricIndex) {
    for (SecureSession& session : mSecure) {
        // Returns the first match in table order.
        if (session.inUse && session.kind == SecureSessionKind::kCase &&
            session.fabricIndex == fabricIndex) {
            return &session;
        }
    }
    return nullptr;
}

SecureSession* SessionManager::FindSecureSession(uint16_t localSessionId) {
    for (SecureSession& session : mSecure) {
        // Matches the id this side issued, which peers place in the header.
        if (session.inUse && session.localSessionId == localSessionId) {
            return &session;
        }
    }
    return nullptr;
}

SecureSession* SessionManager::FindSecureSessionOfKind(SecureSessionKind kind) {
    for (SecureSession& session : mSecure) {
        if (session.inUse && session.kind == kind) {
            return &session;
        }
    }
    return nullptr;
}

void SessionManager::ReleaseSecureSession(SecureSession& session) {
    // Clear() zeroes the keys with the rest.
    session.Clear();
}

uint16_t SessionManager::NextFreeSessionId() {
    for (;;) {
        // Post-increment hands out the current value. Wrapping to 0 restarts at 1, so after 65535
        // comes 1, and 0, the unsecured id, is skipped.
        const uint16_t candidate = mNextSessionId++;
        if (mNextSessionId == 0) {
            mNextSessionId = 1;
        }
        // Ids held by a live session are passed over.
        if (candidate != 0 && FindSecureSession(candidate) == nullptr) {
            return candidate;
        }
    }
}

}  // namespace matter_net
