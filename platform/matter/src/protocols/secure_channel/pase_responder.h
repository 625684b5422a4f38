// PASE on the device: a commissioner that knows the passcode proves it with SPAKE2+ against
// the provisioned verifier, over an unsecured exchange (PBKDFParamRequest/Response, Pake1, Pake2,
// Pake3, status report), and both sides derive the keys of a new secure session.
#pragma once

#include <cstdint>

#include "messaging/exchange_manager.h"
#include "protocols/secure_channel/spake2p.h"

namespace matter_net {

class PaseListener {
  public:
    virtual ~PaseListener() = default;
    virtual void OnPaseEstablished(SecureSession& session) = 0;
    // `wrongPasscode`: the proof failed (our check of cA, or the peer's report after it found
    // our cB wrong). Other failures (malformed messages, lost peers) do not count as attempts.
    virtual void OnPaseFailed(bool wrongPasscode) = 0;
    // The peer ended a secure session (a CloseSession status report on it). The message is still
    // being acknowledged: release the session later, not from here.
    virtual void OnPeerClosedSession(SecureSession& session) = 0;
};

struct PaseParameters {
    uint8_t w0[kP256ScalarLength] = {};
    uint8_t L[kP256PointLength] = {};
    uint32_t iterations = 0;
    uint8_t salt[32] = {};
    size_t saltLength = 0;
    MrpIntervals local;
};

class PaseResponder final : public UnsolicitedHandler, public ExchangeDelegate {
  public:
    void Init(ExchangeManager& exchanges, PaseListener* listener);
    // Accepts PBKDFParamRequests from now on.
    void Arm(const PaseParameters& parameters);
    // Refuses new attempts and drops one in progress.
    void Disarm();
    bool IsArmed() const { return mArmed; }
    // The secure channel's other unsecured handshake (CASE) shares the protocol: its opening
    // message goes to `handler`.
    void SetSigmaHandler(UnsolicitedHandler* handler) { mSigma = handler; }

    ExchangeDelegate* OnUnsolicited(const ReceivedMessage& message) override;
    void OnMessage(ExchangeContext& exchange, const ReceivedMessage& message) override;
    void OnDeliveryFailed(ExchangeContext& exchange) override;

  private:
    enum class State : uint8_t { kIdle, kWaitPake1, kWaitPake3 };

    CHIP_ERROR HandleParamRequest(ExchangeContext& exchange, const ReceivedMessage& message);
    CHIP_ERROR HandlePake1(ExchangeContext& exchange, const ReceivedMessage& message);
    CHIP_ERROR HandlePake3(ExchangeContext& exchange, const ReceivedMessage& message);
    void HandlePeerStatus(ExchangeContext& exchange, const ReceivedMessage& message);
    CHIP_ERROR EstablishSession(ExchangeContext& exchange);
    void Fail(ExchangeContext& exchange, bool wrongPasscode);
    void Reset();

    ExchangeManager* mExchanges = nullptr;
    PaseListener* mListener = nullptr;
    UnsolicitedHandler* mSigma = nullptr;
    PaseParameters mParameters;
    bool mArmed = false;
    State mState = State::kIdle;
    ExchangeContext* mExchange = nullptr;
    uint16_t mLocalSessionId = 0;
    uint16_t mPeerSessionId = 0;
    MrpIntervals mPeerMrp;
    uint8_t mContext[32] = {};
    Spake2p mSpake;
};

}  // namespace matter_net
