// CASE on the device: a node of one of our fabrics proves it holds a certificate of that fabric
// and we prove ours (Sigma1, Sigma2, Sigma3, status report, over an unsecured exchange); both
// sides derive the keys of an operational session from an ephemeral ECDH.
#pragma once

#include <cstdint>

#include "matter/crypto/CHIPCryptoPAL.h"
#include "messaging/exchange_manager.h"

namespace matter_net {

inline constexpr size_t kCaseRandomLength = 32;
inline constexpr size_t kCaseIpkLength = 16;
inline constexpr size_t kCaseMaxCertificate = 400;

// The fabric a Sigma1 names, with what our side of the handshake needs of it.
struct CaseFabric {
    uint8_t fabricIndex = 0;
    uint64_t nodeId = 0;
    uint8_t operationalIpk[kCaseIpkLength] = {};
    uint8_t noc[kCaseMaxCertificate] = {};
    size_t nocLength = 0;
    uint8_t icac[kCaseMaxCertificate] = {};
    size_t icacLength = 0;
};

// The fabrics' credentials, kept by the layers above.
class CaseCredentials {
  public:
    virtual ~CaseCredentials() = default;
    // The fabric whose destination id for `initiatorRandom` is `destinationId`.
    virtual bool FindFabric(const uint8_t* destinationId, const uint8_t* initiatorRandom,
                            CaseFabric& out) = 0;
    virtual CHIP_ERROR Sign(uint8_t fabricIndex, chip::ByteSpan message,
                            chip::Crypto::P256ECDSASignature& out) = 0;
    // Checks the peer's certificates against the fabric's root; fills its node id and key.
    virtual CHIP_ERROR VerifyPeer(uint8_t fabricIndex, chip::ByteSpan noc, chip::ByteSpan icac,
                                  uint64_t& peerNodeId, chip::Crypto::P256PublicKey& peerKey) = 0;
};

class CaseListener {
  public:
    virtual ~CaseListener() = default;
    virtual void OnCaseEstablished(SecureSession& session) = 0;
};

class CaseResponder final : public UnsolicitedHandler, public ExchangeDelegate {
  public:
    void Init(ExchangeManager& exchanges, CaseCredentials* credentials, CaseListener* listener,
              const MrpIntervals& local);

    ExchangeDelegate* OnUnsolicited(const ReceivedMessage& message) override;
    void OnMessage(ExchangeContext& exchange, const ReceivedMessage& message) override;
    void OnDeliveryFailed(ExchangeContext& exchange) override;

  private:
    enum class State : uint8_t { kIdle, kWaitSigma3 };
    static constexpr size_t kMaxSigma1 = 256;
    static constexpr size_t kMaxSigma2 = 1000;

    CHIP_ERROR HandleSigma1(ExchangeContext& exchange, const ReceivedMessage& message);
    CHIP_ERROR SendSigma2(ExchangeContext& exchange, const uint8_t* initiatorKey);
    CHIP_ERROR HandleSigma3(ExchangeContext& exchange, const ReceivedMessage& message);
    CHIP_ERROR CheckSigma3Signature(chip::ByteSpan tbe3);
    CHIP_ERROR EstablishSession(ExchangeContext& exchange);
    CHIP_ERROR TranscriptKey(const char* info, chip::ByteSpan transcriptTail, uint8_t* out);
    void Fail(ExchangeContext& exchange, uint16_t protocolCode);
    void Reset();

    ExchangeManager* mExchanges = nullptr;
    CaseCredentials* mCredentials = nullptr;
    CaseListener* mListener = nullptr;
    MrpIntervals mLocal;
    State mState = State::kIdle;
    ExchangeContext* mExchange = nullptr;
    CaseFabric mFabric;
    uint16_t mLocalSessionId = 0;
    uint16_t mPeerSessionId = 0;
    MrpIntervals mPeerMrp;
    uint64_t mPeerNodeId = 0;
    uint8_t mSharedSecret[chip::Crypto::kP256_ECDH_Secret_Length] = {};
    uint8_t mInitiatorKey[chip::Crypto::kP256_PublicKey_Length] = {};
    uint8_t mResponderKey[chip::Crypto::kP256_PublicKey_Length] = {};
    uint8_t mSigma1[kMaxSigma1] = {};
    size_t mSigma1Length = 0;
    uint8_t mSigma2[kMaxSigma2] = {};
    size_t mSigma2Length = 0;
    uint8_t mSigma3Hash[32] = {};
};

}  // namespace matter_net
