/*
 * Runs the responder side of a CASE handshake over the secure channel protocol, one handshake at a
 * time. OnUnsolicited claims a Sigma1 arriving on an unsecured session, and OnMessage hands it to
 * HandleSigma1, which finds the named fabric and answers through SendSigma2. A Sigma3 is then
 * accepted only on the same exchange: HandleSigma3 decrypts it, CheckSigma3Signature verifies it,
 * and EstablishSession installs the session keys and tells the listener. The stored Sigma1 and
 * Sigma2, the ECDH shared secret, both ephemeral keys and the chosen fabric carry state between
 * steps, and Reset clears them and closes the held exchange. A refused step goes through Fail,
 * which sends a status report and returns to idle.
 */
#include "protocols/secure_channel/case_responder.h"

#include <cstring>
#include <initializer_list>

#include "matter/core/TLV.h"
#include "matter/support/CodeUtils.h"
#include "matter/support/logging/CHIPLogging.h"
#include "protocols/secure_channel/secure_channel.h"

namespace matter_net {
namespace {

using chip::ByteSpan;
using chip::TLV::AnonymousTag;
using chip::TLV::ContextTag;
using chip::TLV::TLVReader;
using chip::TLV::TLVType;
using chip::TLV::TLVWriter;
using namespace secure_channel;

constexpr uint8_t kSigma1 = 0x30;
constexpr uint8_t kSigma2 = 0x31;
constexpr uint8_t kSigma3 = 0x32;
constexpr size_t kSigmaMicLength = 16;
constexpr size_t kHashLength = 32;
constexpr size_t kKeyLength = 16;
constexpr size_t kResumptionIdLength = 16;
constexpr size_t kPointLength = chip::Crypto::kP256_PublicKey_Length;
// Size of every TBS, TBE and ciphertext buffer here: two certificates of the largest CASE size
// plus 120 bytes. HandleSigma3 refuses any ciphertext longer than this.
constexpr size_t kMaxTbe = 2 * kCaseMaxCertificate + 120;
// AES-CCM nonces, each 13 bytes and each used only with the key derived for its own Sigma message.
const uint8_t kSigma2Nonce[] = {'N', 'C', 'A', 'S', 'E', '_', 'S', 'i', 'g', 'm', 'a', '2', 'N'};
const uint8_t kSigma3Nonce[] = {'N', 'C', 'A', 'S', 'E', '_', 'S', 'i', 'g', 'm', 'a', '3', 'N'};

// SHA-256 of the parts concatenated in order, written to 32 bytes at `out`. It serves for the
// Sigma1 hash and for the transcript hashes.
CHIP_ERROR hash_of(std::initializer_list<ByteSpan> parts, uint8_t* out) {
    chip::Crypto::Hash_SHA256_stream hash;
    ReturnErrorOnFailure(hash.Begin());
    for (const ByteSpan& part : parts) {
        ReturnErrorOnFailure(hash.AddData(part));
    }
    chip::MutableByteSpan result(out, kHashLength);
    return hash.Finish(result);
}

// {1: NOC, 2: ICAC (when there is one), 3: first key, 4: second key}: what each side signs.
CHIP_ERROR write_tbs(ByteSpan noc, ByteSpan icac, const uint8_t* first, const uint8_t* second,
                     chip::MutableByteSpan& out) {
    // Both directions use this layout, and only the order of the two ephemeral keys changes:
    // Sigma2 signs the responder key first, while Sigma3 is checked with the initiator key first.
    // On success `out` shrinks to the encoded length.
    TLVWriter writer;
    writer.Init(out);
    TLVType outer;
    ReturnErrorOnFailure(
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.Put(ContextTag(1), noc));
    if (!icac.empty()) {
        ReturnErrorOnFailure(writer.Put(ContextTag(2), icac));
    }
    ReturnErrorOnFailure(writer.Put(ContextTag(3), ByteSpan(first, kPointLength)));
    ReturnErrorOnFailure(writer.Put(ContextTag(4), ByteSpan(second, kPointLength)));
    ReturnErrorOnFailure(writer.EndContainer(outer));
    ReturnErrorOnFailure(writer.Finalize());
    out.reduce_size(writer.GetLengthWritten());
    return CHIP_NO_ERROR;
}

}  // namespace

// Must run before any message is handled. With null credentials, OnUnsolicited never claims a
// Sigma1.
void CaseResponder::Init(ExchangeManager& exchanges, CaseCredentials* credentials,
                         CaseListener* listener, const MrpIntervals& local) {
    mExchanges = &exchanges;
    mCredentials = credentials;
    mListener = listener;
    mLocal = local;
    Reset();
}

// Zeroing the shared secret and both message lengths keeps a later handshake from using an earlier
// key or transcript. The held exchange is closed here, so callers that close it themselves clear
// mExchange first.
void CaseResponder::Reset() {
    if (mExchange != nullptr) {
        mExchange->Close();
        mExchange = nullptr;
    }
    mState = State::kIdle;
    mFabric = CaseFabric();
    std::memset(mSharedSecret, 0, sizeof(mSharedSecret));
    mSigma1Length = 0;
    mSigma2Length = 0;
}

// Claims only a Sigma1 on an unsecured session, and only when credentials are set. Anything else
// gets null and is left to other handlers.
ExchangeDelegate* CaseResponder::OnUnsolicited(const ReceivedMessage& message) {
    if (message.session->IsSecure() || message.payloadHeader.opcode != kSigma1 ||
        mCredentials == nullptr) {
        return nullptr;
    }
    Reset();  // a new Sigma1 replaces a handshake that stalled
    return this;
}

void CaseResponder::OnMessage(ExchangeContext& exchange, const ReceivedMessage& message) {
    const uint8_t opcode = message.payloadHeader.opcode;
    if (message.payloadHeader.protocolId != kProtocolSecureChannel) {
        Fail(exchange, kInvalidParameter);
        return;
    }
    // Reset closes the exchange held in mExchange, so only a different exchange is closed here;
    // each one is closed once.
    if (opcode == kStatusReport) {
        ChipLogError(SecureChannel, "CASE ended by the peer");
        if (&exchange != mExchange) {
            exchange.Close();
        }
        Reset();
        return;
    }
    // Sigma1 is taken only when idle, and Sigma3 only after Sigma2 on the exchange that carried
    // Sigma1. Any other message keeps this error and is refused.
    CHIP_ERROR err = CHIP_ERROR_INVALID_MESSAGE_TYPE;
    if (mState == State::kIdle && opcode == kSigma1) {
        // Held before parsing so that Fail or Reset close this exchange whether Sigma1 succeeds or
        // not.
        mExchange = &exchange;
        err = HandleSigma1(exchange, message);
    } else if (mState == State::kWaitSigma3 && opcode == kSigma3 && &exchange == mExchange) {
        err = HandleSigma3(exchange, message);
    }
    // A Sigma1 that names none of our fabrics is answered with no-shared-trust-roots. Every other
    // error is answered with invalid parameter.
    if (err == CHIP_ERROR_CERT_NOT_TRUSTED) {
        Fail(exchange, kNoSharedTrustRoots);
    } else if (err != CHIP_NO_ERROR) {
        ChipLogError(SecureChannel, "CASE step refused: %s", chip::ErrorStr(err));
        Fail(exchange, kInvalidParameter);
    }
}

void CaseResponder::OnDeliveryFailed(ExchangeContext& exchange) {
    // Only the running handshake's exchange matters. Clearing mExchange before Close keeps Reset
    // from closing it a second time.
    if (&exchange == mExchange) {
        mExchange = nullptr;
        exchange.Close();
        Reset();
    }
}

CHIP_ERROR CaseResponder::HandleSigma1(ExchangeContext& exchange, const ReceivedMessage& message) {
    // Bounds the copy into mSigma1, which is made once the fabric is found.
    VerifyOrReturnError(message.payload.size() <= sizeof(mSigma1), CHIP_ERROR_INVALID_ARGUMENT);
    TLVReader reader;
    TLVType outer;
    ReturnErrorOnFailure(enter_message(reader, message.payload, outer));
    // Fields 1 to 4 must come in this order with fixed lengths: initiator random, initiator
    // session id, destination id and the initiator's ephemeral key.
    uint8_t initiatorRandom[kCaseRandomLength];
    ReturnErrorOnFailure(get_fixed_bytes(reader, 1, initiatorRandom, sizeof(initiatorRandom),
                                         CHIP_ERROR_INVALID_ARGUMENT));
    ReturnErrorOnFailure(reader.Next(chip::TLV::kTLVType_UnsignedInteger, ContextTag(2)));
    ReturnErrorOnFailure(reader.Get(mPeerSessionId));
    uint8_t destinationId[kHashLength];
    ReturnErrorOnFailure(get_fixed_bytes(reader, 3, destinationId, sizeof(destinationId),
                                         CHIP_ERROR_INVALID_ARGUMENT));
    ReturnErrorOnFailure(get_fixed_bytes(reader, 4, mInitiatorKey, sizeof(mInitiatorKey),
                                         CHIP_ERROR_INVALID_ARGUMENT));
    // Cleared so that intervals from an earlier Sigma1 are not reused when this one sends none.
    mPeerMrp = MrpIntervals();
    // Session parameters may follow; a resumption attempt is answered with a full handshake.
    if (reader.Next() == CHIP_NO_ERROR && reader.GetTag() == ContextTag(5)) {
        ReturnErrorOnFailure(read_session_parameters(reader, mPeerMrp));
    }
    // FindFabric checks the destination id together with the initiator random, and on a match
    // mFabric describes the fabric used for every later step.
    if (!mCredentials->FindFabric(destinationId, initiatorRandom, mFabric)) {
        ChipLogError(SecureChannel, "CASE: Sigma1 names no fabric of ours");
        return CHIP_ERROR_CERT_NOT_TRUSTED;
    }
    // Kept for the Sigma2 key and for the Sigma3 and session transcripts.
    std::memcpy(mSigma1, message.payload.data(), message.payload.size());
    mSigma1Length = message.payload.size();
    // The peer's intervals are applied to the unsecured session before Sigma2 is sent on it.
    message.session->peerMrp = mPeerMrp;
    return SendSigma2(exchange, mInitiatorKey);
}

// The salt buffer fits the longest tail, which is Sigma2's random, key and hash; Sigma3's tail is
// the 32-byte transcript hash alone. HKDF-SHA256 derives a 16-byte key from the shared secret,
// using `info` without its terminating zero.
CHIP_ERROR CaseResponder::TranscriptKey(const char* info, ByteSpan transcriptTail, uint8_t* out) {
    // Salt: the fabric's operational IPK, then what the step binds.
    uint8_t salt[kCaseIpkLength + kCaseRandomLength + kPointLength + kHashLength];
    VerifyOrReturnError(kCaseIpkLength + transcriptTail.size() <= sizeof(salt),
                        CHIP_ERROR_BUFFER_TOO_SMALL);
    std::memcpy(salt, mFabric.operationalIpk, kCaseIpkLength);
    std::memcpy(salt + kCaseIpkLength, transcriptTail.data(), transcriptTail.size());
    chip::Crypto::HKDF_sha hkdf;
    return hkdf.HKDF_SHA256(
        mSharedSecret, sizeof(mSharedSecret), salt, kCaseIpkLength + transcriptTail.size(),
        reinterpret_cast<const uint8_t*>(info), std::strlen(info), out, kKeyLength);
}

CHIP_ERROR CaseResponder::SendSigma2(ExchangeContext& exchange, const uint8_t* initiatorKey) {
    // The ephemeral keypair lives only in this call. Its public half stays in mResponderKey and
    // the ECDH result in mSharedSecret, and both transcript keys and the session keys use them.
    chip::Crypto::P256Keypair ephemeral;
    ReturnErrorOnFailure(ephemeral.Initialize(chip::Crypto::ECPKeyTarget::ECDH));
    std::memcpy(mResponderKey, ephemeral.Pubkey().ConstBytes(), kPointLength);
    chip::Crypto::P256ECDHDerivedSecret secret;
    ReturnErrorOnFailure(ephemeral.ECDH_derive_secret(
        chip::Crypto::P256PublicKey(ByteSpan(initiatorKey, kPointLength)), secret));
    std::memcpy(mSharedSecret, secret.ConstBytes(), sizeof(mSharedSecret));

    const ByteSpan noc(mFabric.noc, mFabric.nocLength);
    const ByteSpan icac(mFabric.icac, mFabric.icacLength);
    uint8_t tbe[kMaxTbe];
    // The TBS is signed before the TBE is written over it, so one buffer serves both.
    chip::MutableByteSpan tbs(tbe);  // the signed data first, in the same buffer
    ReturnErrorOnFailure(write_tbs(noc, icac, mResponderKey, initiatorKey, tbs));
    chip::Crypto::P256ECDSASignature signature;
    ReturnErrorOnFailure(mCredentials->Sign(mFabric.fabricIndex, tbs, signature));
    uint8_t resumptionId[kResumptionIdLength];
    ReturnErrorOnFailure(chip::Crypto::DRBG_get_bytes(resumptionId, sizeof(resumptionId)));
    TLVWriter writer;
    // Leaves 16 bytes free, so the TBE (at most kMaxTbe - 16 bytes) plus its MIC always fits in
    // `encrypted`.
    writer.Init(tbe, sizeof(tbe) - kSigmaMicLength);
    TLVType outer;
    ReturnErrorOnFailure(
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.Put(ContextTag(1), noc));
    if (!icac.empty()) {
        ReturnErrorOnFailure(writer.Put(ContextTag(2), icac));
    }
    ReturnErrorOnFailure(writer.Put(ContextTag(3), ByteSpan(signature.ConstBytes(), 64)));
    ReturnErrorOnFailure(writer.Put(ContextTag(4), ByteSpan(resumptionId)));
    ReturnErrorOnFailure(writer.EndContainer(outer));
    ReturnErrorOnFailure(writer.Finalize());
    const size_t tbeLength = writer.GetLengthWritten();

    uint8_t responderRandom[kCaseRandomLength];
    ReturnErrorOnFailure(chip::Crypto::DRBG_get_bytes(responderRandom, sizeof(responderRandom)));
    // The Sigma2 salt tail is the responder random, then the responder key, then SHA-256 of
    // Sigma1.
    uint8_t tail[kCaseRandomLength + kPointLength + kHashLength];
    std::memcpy(tail, responderRandom, kCaseRandomLength);
    std::memcpy(tail + kCaseRandomLength, mResponderKey, kPointLength);
    ReturnErrorOnFailure(
        hash_of({ByteSpan(mSigma1, mSigma1Length)}, tail + kCaseRandomLength + kPointLength));
    uint8_t s2k[kKeyLength];
    ReturnErrorOnFailure(TranscriptKey("Sigma2", ByteSpan(tail), s2k));
    uint8_t encrypted[kMaxTbe];
    ReturnErrorOnFailure(chip::Crypto::AES_CCM_encrypt(
        tbe, tbeLength, nullptr, 0, s2k, sizeof(s2k), kSigma2Nonce, sizeof(kSigma2Nonce), encrypted,
        encrypted + tbeLength, kSigmaMicLength));
    // Wiped as soon as the TBE is encrypted.
    std::memset(s2k, 0, sizeof(s2k));

    // Chosen now so the peer learns it in Sigma2. EstablishSession later allocates the session
    // under this same id.
    mLocalSessionId = mExchanges->Sessions().NextFreeSessionId();
    writer.Init(mSigma2, sizeof(mSigma2));
    ReturnErrorOnFailure(
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.Put(ContextTag(1), ByteSpan(responderRandom)));
    ReturnErrorOnFailure(writer.Put(ContextTag(2), mLocalSessionId));
    ReturnErrorOnFailure(writer.Put(ContextTag(3), ByteSpan(mResponderKey)));
    ReturnErrorOnFailure(
        writer.Put(ContextTag(4), ByteSpan(encrypted, tbeLength + kSigmaMicLength)));
    TLVType parameters;
    ReturnErrorOnFailure(
        writer.StartContainer(ContextTag(5), chip::TLV::kTLVType_Structure, parameters));
    ReturnErrorOnFailure(writer.Put(ContextTag(1), mLocal.idleMs));
    ReturnErrorOnFailure(writer.Put(ContextTag(2), mLocal.activeMs));
    ReturnErrorOnFailure(
        writer.Put(ContextTag(3), static_cast<uint16_t>(mLocal.activeThresholdMs)));
    ReturnErrorOnFailure(writer.EndContainer(parameters));
    ReturnErrorOnFailure(writer.EndContainer(outer));
    ReturnErrorOnFailure(writer.Finalize());
    // Kept exactly as sent, for the Sigma3 and session transcript hashes.
    mSigma2Length = writer.GetLengthWritten();
    ReturnErrorOnFailure(
        exchange.Send(kProtocolSecureChannel, kSigma2, ByteSpan(mSigma2, mSigma2Length)));
    // Only a successful send moves to waiting for Sigma3. After an error, OnMessage fails the
    // exchange.
    mState = State::kWaitSigma3;
    return CHIP_NO_ERROR;
}

CHIP_ERROR CaseResponder::HandleSigma3(ExchangeContext& exchange, const ReceivedMessage& message) {
    TLVReader reader;
    TLVType outer;
    ReturnErrorOnFailure(enter_message(reader, message.payload, outer));
    ReturnErrorOnFailure(reader.Next(chip::TLV::kTLVType_ByteString, ContextTag(1)));
    ByteSpan encrypted;
    ReturnErrorOnFailure(reader.Get(encrypted));
    // More than 16 bytes leaves at least one TBE byte before the MIC, and at most kMaxTbe fits the
    // tbe buffer. For example, 300 bytes split into 284 bytes of ciphertext and a 16-byte MIC.
    VerifyOrReturnError(encrypted.size() > kSigmaMicLength && encrypted.size() <= kMaxTbe,
                        CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t transcript[kHashLength];
    // The Sigma3 key's salt binds the hash of Sigma1 followed by Sigma2.
    ReturnErrorOnFailure(
        hash_of({ByteSpan(mSigma1, mSigma1Length), ByteSpan(mSigma2, mSigma2Length)}, transcript));
    uint8_t s3k[kKeyLength];
    ReturnErrorOnFailure(TranscriptKey("Sigma3", ByteSpan(transcript), s3k));
    uint8_t tbe[kMaxTbe];
    const size_t tbeLength = encrypted.size() - kSigmaMicLength;
    const CHIP_ERROR decrypted = chip::Crypto::AES_CCM_decrypt(
        encrypted.data(), tbeLength, nullptr, 0, encrypted.data() + tbeLength, kSigmaMicLength, s3k,
        sizeof(s3k), kSigma3Nonce, sizeof(kSigma3Nonce), tbe);
    // Wiped before the decrypt result is checked, so the key is cleared on failure too.
    std::memset(s3k, 0, sizeof(s3k));
    ReturnErrorOnFailure(decrypted);
    ReturnErrorOnFailure(CheckSigma3Signature(ByteSpan(tbe, tbeLength)));
    // The hash over all three messages salts the session keys.
    ReturnErrorOnFailure(hash_of(
        {ByteSpan(mSigma1, mSigma1Length), ByteSpan(mSigma2, mSigma2Length), message.payload},
        mSigma3Hash));
    return EstablishSession(exchange);
}

CHIP_ERROR CaseResponder::CheckSigma3Signature(ByteSpan tbe3) {
    TLVReader reader;
    TLVType outer;
    ReturnErrorOnFailure(enter_message(reader, tbe3, outer));
    ByteSpan noc;
    ByteSpan icac;
    // The ICAC is optional. When tag 2 is absent, the element just read must already be the
    // signature at tag 3, a raw signature of exactly 64 bytes.
    ReturnErrorOnFailure(reader.Next(chip::TLV::kTLVType_ByteString, ContextTag(1)));
    ReturnErrorOnFailure(reader.Get(noc));
    ReturnErrorOnFailure(reader.Next());
    if (reader.GetTag() == ContextTag(2)) {
        ReturnErrorOnFailure(reader.Get(icac));
        ReturnErrorOnFailure(reader.Next());
    }
    VerifyOrReturnError(reader.GetTag() == ContextTag(3) &&
                            reader.GetType() == chip::TLV::kTLVType_ByteString &&
                            reader.GetLength() == chip::Crypto::kP256_ECDSA_Signature_Length_Raw,
                        CHIP_ERROR_INVALID_ARGUMENT);
    chip::Crypto::P256ECDSASignature signature;
    ReturnErrorOnFailure(reader.GetBytes(signature.Bytes(), 64));
    ReturnErrorOnFailure(signature.SetLength(64));
    chip::Crypto::P256PublicKey peerKey;
    // VerifyPeer gets the fabric index and both certificates, along with mPeerNodeId and peerKey
    // for its results. The signature is checked against the key it leaves in peerKey.
    ReturnErrorOnFailure(
        mCredentials->VerifyPeer(mFabric.fabricIndex, noc, icac, mPeerNodeId, peerKey));
    uint8_t tbs[kMaxTbe];
    chip::MutableByteSpan tbsSpan(tbs);
    // The initiator signed its own ephemeral key first and ours second, the reverse of Sigma2.
    ReturnErrorOnFailure(write_tbs(noc, icac, mInitiatorKey, mResponderKey, tbsSpan));
    return peerKey.ECDSA_validate_msg_signature(tbsSpan.data(), tbsSpan.size(), signature);
}

CHIP_ERROR CaseResponder::EstablishSession(ExchangeContext& exchange) {
    SessionManager& sessions = mExchanges->Sessions();
    // Allocated under the session id announced in Sigma2.
    SecureSession* session =
        sessions.AllocateSecureSession(SecureSessionKind::kCase, mLocalSessionId);
    VerifyOrReturnError(session != nullptr, CHIP_ERROR_NO_MEMORY);
    // The session key salt is the operational IPK followed by the hash of Sigma1, Sigma2 and
    // Sigma3.
    uint8_t salt[kCaseIpkLength + kHashLength];
    std::memcpy(salt, mFabric.operationalIpk, kCaseIpkLength);
    std::memcpy(salt + kCaseIpkLength, mSigma3Hash, kHashLength);
    CHIP_ERROR err = install_session_keys(*session, ByteSpan(mSharedSecret), ByteSpan(salt),
                                          exchange, mPeerSessionId, mPeerMrp);
    // A failure here or in sending the status report releases the session, so no partly set-up
    // session stays allocated.
    if (err != CHIP_NO_ERROR) {
        sessions.ReleaseSecureSession(*session);
        return err;
    }
    session->localNodeId = mFabric.nodeId;
    session->peerNodeId = mPeerNodeId;
    session->fabricIndex = mFabric.fabricIndex;
    err = send_status(exchange, kSuccess, kSessionEstablishmentSuccess);
    if (err != CHIP_NO_ERROR) {
        sessions.ReleaseSecureSession(*session);
        return err;
    }
    ChipLogProgress(SecureChannel, "CASE session %u established with node 0x%016llx",
                    static_cast<unsigned>(mLocalSessionId),
                    static_cast<unsigned long long>(mPeerNodeId));
    // Cleared before Close so that Reset does not close the exchange a second time.
    mExchange = nullptr;
    exchange.Close();
    Reset();
    // The listener hears of the session only after Reset, when the responder is already idle and
    // free for a new Sigma1.
    if (mListener != nullptr) {
        mListener->OnCaseEstablished(*session);
    }
    return CHIP_NO_ERROR;
}

// Any error from sending the status report is ignored. The exchange is closed whether or not it is
// the held one, and the responder returns to idle.
void CaseResponder::Fail(ExchangeContext& exchange, uint16_t protocolCode) {
    send_status(exchange, kFailure, protocolCode);
    if (&exchange == mExchange) {
        mExchange = nullptr;
    }
    exchange.Close();
    Reset();
}

}  // namespace matter_net
