// Exchanges and reliable messaging: messages are grouped into exchanges (a request and its
// answers), and a message sent reliably is repeated with growing back-off until the peer
// acknowledges it, either in its next message on the exchange or in a standalone
// acknowledgement.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "transport/session_manager.h"

namespace matter_net {

inline constexpr uint16_t kProtocolSecureChannel = 0x0000;
inline constexpr uint16_t kProtocolInteractionModel = 0x0001;
inline constexpr uint8_t kOpcodeStandaloneAck = 0x10;

// Reliable-messaging constants (milliseconds unless noted).
namespace mrp {
inline constexpr uint32_t kStandaloneAckTimeoutMs = 200;
inline constexpr uint8_t kMaxTransmissions = 5;
// Back-off = base * 1.1 * 1.6^max(0, n - 1) * (1 + jitter * 0.25), n counting from the first
// transmission (0).
uint32_t BackoffMs(uint32_t baseMs, uint8_t transmission, uint8_t randomByte);
}  // namespace mrp

// Virtual or real time, and the timer that brings the manager back for acks and retransmissions.
class Timebase {
  public:
    virtual ~Timebase() = default;
    virtual uint64_t NowMs() = 0;
    // The manager needs OnTimer at `atMs` (a later call replaces an earlier request).
    virtual void WakeAt(uint64_t atMs) = 0;
    virtual uint8_t RandomByte() = 0;
};

class ExchangeContext;

class ExchangeDelegate {
  public:
    virtual ~ExchangeDelegate() = default;
    virtual void OnMessage(ExchangeContext& exchange, const ReceivedMessage& message) = 0;
    // The last reliable message went unacknowledged through every retransmission.
    virtual void OnDeliveryFailed(ExchangeContext& /*exchange*/) {}
};

// Takes the first message of an exchange the peer opened; returns its delegate, or null to
// leave the message unanswered.
class UnsolicitedHandler {
  public:
    virtual ~UnsolicitedHandler() = default;
    virtual ExchangeDelegate* OnUnsolicited(const ReceivedMessage& message) = 0;
};

class ExchangeManager;

class ExchangeContext {
  public:
    CHIP_ERROR Send(uint16_t protocolId, uint8_t opcode, ByteSpan payload, bool reliable = true);
    // Ends the exchange for its delegate; a pending acknowledgement and an unacknowledged
    // message are still seen through.
    void Close();
    // Hands the rest of the exchange to another delegate (a transaction that spans messages).
    void SetDelegate(ExchangeDelegate* delegate) { mDelegate = delegate; }
    Session& GetSession() { return *mSession; }
    uint16_t Id() const { return mId; }
    bool IsInitiator() const { return mInitiator; }
    bool HasUnackedMessage() const { return mRetransmitPending; }

  private:
    friend class ExchangeManager;

    bool Matches(const Session* session, const PayloadHeader& header) const {
        return mInUse && mSession == session && mId == header.exchangeId &&
               mInitiator != header.IsInitiator();
    }
    bool Finished() const { return mClosed && !mRetransmitPending && !mPendingAck; }

    ExchangeManager* mManager = nullptr;
    ExchangeDelegate* mDelegate = nullptr;
    Session* mSession = nullptr;
    uint16_t mId = 0;
    bool mInitiator = false;
    bool mInUse = false;
    bool mClosed = false;

    std::optional<uint32_t> mPendingAck;
    uint64_t mAckDueMs = 0;
    bool mRetransmitPending = false;
    uint8_t mTransmissions = 0;
    uint64_t mRetransmitDueMs = 0;
    EncodedMessage mRetransmit;
};

struct MessagingCounts {
    uint32_t retransmissions = 0;
    uint32_t standaloneAcks = 0;
    uint32_t deliveryFailures = 0;
    uint32_t duplicates = 0;
    uint32_t unhandled = 0;
};

class ExchangeManager final : public MessageDelegate {
  public:
    static constexpr size_t kExchanges = 8;
    static constexpr size_t kHandlers = 4;

    void Init(SessionManager& sessions, Timebase& time);
    CHIP_ERROR RegisterUnsolicitedHandler(uint16_t protocolId, UnsolicitedHandler* handler);
    // An exchange this side opens.
    ExchangeContext* NewExchange(Session& session, ExchangeDelegate* delegate);
    // Drops every exchange of a session that is going away, without notifying delegates.
    void AbortExchangesOn(const Session& session);

    void OnMessageReceived(const ReceivedMessage& message) override;
    // Sends due acknowledgements and retransmissions.
    void OnTimer();

    SessionManager& Sessions() { return *mSessions; }
    const MessagingCounts& Counts() const { return mCounts; }
    size_t ActiveExchanges() const;

  private:
    friend class ExchangeContext;

    CHIP_ERROR SendOnExchange(ExchangeContext& exchange, uint16_t protocolId, uint8_t opcode,
                              ByteSpan payload, bool reliable);
    void SendStandaloneAck(Session& session, uint16_t exchangeId, bool initiator, uint32_t counter);
    ExchangeContext* Allocate(Session& session, ExchangeDelegate* delegate, uint16_t id,
                              bool initiator);
    void ReleaseIfFinished(ExchangeContext& exchange);
    void ServiceExchange(ExchangeContext& exchange, uint64_t now);
    void Reschedule();
    uint32_t BaseIntervalMs(const Session& session);
    UnsolicitedHandler* HandlerFor(uint16_t protocolId);

    SessionManager* mSessions = nullptr;
    Timebase* mTime = nullptr;
    std::array<ExchangeContext, kExchanges> mExchanges{};
    struct HandlerEntry {
        uint16_t protocolId = 0;
        UnsolicitedHandler* handler = nullptr;
    };
    std::array<HandlerEntry, kHandlers> mHandlers{};
    uint16_t mNextExchangeId = 0;
    MessagingCounts mCounts;
};

}  // namespace matter_net
