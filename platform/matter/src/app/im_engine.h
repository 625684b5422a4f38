// The Interaction Model on secure sessions: each request opcode goes to its handler (a table),
// reads and subscription priming run as transactions that may span chunks, subscriptions report
// changes and keep-alives on their own exchanges, and a TimedRequest opens a window on its
// exchange for the Invoke or Write that must follow.
#pragma once

#include <array>

#include "app/report_builder.h"
#include "messaging/exchange_manager.h"

namespace matter_net {

class InteractionModelEngine;

// A read (or a subscription's priming) in progress on one exchange.
class ReadTransaction final : public ExchangeDelegate {
  public:
    bool InUse() const { return mEngine != nullptr; }
    void Start(InteractionModelEngine& engine) { mEngine = &engine; }
    void OnMessage(ExchangeContext& exchange, const ReceivedMessage& message) override;
    void OnDeliveryFailed(ExchangeContext& exchange) override;
    // Ends the read, closing its exchange.
    void Abort();
    bool On(const Session& session) const { return InUse() && mSession == &session; }

  private:
    void SendChunk(ExchangeContext& exchange);
    void Finish(ExchangeContext& exchange);

    InteractionModelEngine* mEngine = nullptr;
    const Session* mSession = nullptr;
    ExchangeContext* mExchange = nullptr;
    bool mStarted = false;
    interaction_model::AttributeRequest mRequest;
    interaction_model::PathCursor mCursor;
};

class Subscription final : public ExchangeDelegate {
  public:
    enum class State : uint8_t { kFree, kPriming, kIdle, kReporting };

    State GetState() const { return mState; }
    uint32_t Id() const { return mId; }
    uint16_t MaxIntervalS() const { return mMaxIntervalS; }
    bool On(const Session& session) const { return mState != State::kFree && mSession == &session; }
    // Ends the subscription, closing an exchange it still has open.
    void Free();

    // The SubscribeRequest that opens it, on `exchange`.
    void Prime(InteractionModelEngine& engine, ExchangeContext& exchange,
               const ReceivedMessage& message, uint32_t id);
    void OnAttributeChanged(const chip::app::ConcreteAttributePath& path);
    // Sends a report when one is due.
    void Service(uint64_t nowMs);
    // When Service next has something to do.
    std::optional<uint64_t> NextDueMs() const;

    void OnMessage(ExchangeContext& exchange, const ReceivedMessage& message) override;
    void OnDeliveryFailed(ExchangeContext& exchange) override;

  private:
    CHIP_ERROR Parse(chip::ByteSpan request, bool& keep, uint16_t& floor, uint16_t& ceiling);
    void SendChunk(ExchangeContext& exchange);
    void SendSubscribeResponse(ExchangeContext& exchange);
    void StartReport(uint64_t nowMs);

    InteractionModelEngine* mEngine = nullptr;
    State mState = State::kFree;
    const SecureSession* mSession = nullptr;
    uint16_t mSessionId = 0;
    uint32_t mId = 0;
    uint16_t mMinIntervalS = 0;
    uint16_t mMaxIntervalS = 0;
    uint64_t mLastReportMs = 0;
    interaction_model::AttributeRequest mRequest;
    interaction_model::PathCursor mCursor;
    interaction_model::DirtySet mDirty;      // changed since the report being sent
    interaction_model::DirtySet mReporting;  // what the report being sent carries
    bool mPrimingDone = false;
    ExchangeContext* mExchange = nullptr;
};

struct InteractionCounts {
    uint32_t reads = 0;
    uint32_t invokes = 0;
    uint32_t writes = 0;
    uint32_t subscriptions = 0;
    uint32_t reportsSent = 0;
    uint32_t refused = 0;
};

class InteractionModelEngine final : public UnsolicitedHandler, public ExchangeDelegate {
  public:
    static constexpr size_t kReads = 3;
    static constexpr size_t kSubscriptions = 3;
    static constexpr size_t kTimedWindows = 3;
    // Payload bytes a ReportData may fill: the message must stay within an IPv6 minimum MTU.
    static constexpr size_t kDefaultReportBudget = 1024;
    // A follow-up that misses its timed window still hears Timeout for this long; then the
    // exchange closes unanswered.
    static constexpr uint64_t kLateGraceMs = 5000;

    // `time` brings the engine back (OnTimer) for subscription reports and timed windows.
    void Init(ExchangeManager& exchanges, Timebase& time);
    // Who may use the data model on an operational session (null: everyone). A session it
    // refuses gets UnsupportedAccess for every request.
    using AccessCheck = bool (*)(const SecureSession& session);
    void SetAccessCheck(AccessCheck check) { mAccessCheck = check; }
    void SetReportBudget(size_t bytes) { mReportBudget = bytes; }
    size_t ReportBudget() const { return mReportBudget; }

    ExchangeDelegate* OnUnsolicited(const ReceivedMessage& message) override;
    void OnMessage(ExchangeContext& exchange, const ReceivedMessage& message) override;

    // The session is going away: its reads, subscriptions and timed windows end with it.
    void OnSessionClosing(const Session& session);
    // An attribute's value changed: subscriptions covering it report it.
    void OnAttributeChanged(const chip::app::ConcreteAttributePath& path);
    void OnTimer();

    ExchangeManager& Exchanges() { return *mExchanges; }
    Timebase& Time() { return *mTime; }
    InteractionCounts& Counts() { return mCounts; }
    const Subscription* FindSubscription(uint32_t id) const;
    size_t ActiveSubscriptions() const;
    chip::MutableByteSpan TxBuffer() { return chip::MutableByteSpan(mTx); }

    void SendStatus(ExchangeContext& exchange, interaction_model::Status status);
    // Ends the peer's other subscriptions (a SubscribeRequest that does not keep them).
    void DropSubscriptionsOf(const Session& session, const Subscription* except);
    void Reschedule();

  private:
    struct TimedWindow {
        ExchangeContext* exchange = nullptr;
        uint64_t deadlineMs = 0;
        bool chunkedWrite = false;  // a write continues in further chunks, not a timed window
    };
    using Handler = void (InteractionModelEngine::*)(ExchangeContext&, const ReceivedMessage&,
                                                     bool timed);
    struct Route {
        uint8_t opcode;
        Handler handler;
    };

    void HandleInvoke(ExchangeContext& exchange, const ReceivedMessage& message, bool timed);
    void HandleWrite(ExchangeContext& exchange, const ReceivedMessage& message, bool timed);
    void HandleTimed(ExchangeContext& exchange, const ReceivedMessage& message, bool timed);
    void HandleSubscribe(ExchangeContext& exchange, const ReceivedMessage& message, bool timed);
    void HandleOther(ExchangeContext& exchange, const ReceivedMessage& message, bool timed);
    TimedWindow* WindowOf(const ExchangeContext& exchange);
    void CloseExchange(ExchangeContext& exchange);
    uint32_t NewSubscriptionId();

    static const Route kRoutes[];

    ExchangeManager* mExchanges = nullptr;
    Timebase* mTime = nullptr;
    AccessCheck mAccessCheck = nullptr;
    size_t mReportBudget = kDefaultReportBudget;
    std::array<ReadTransaction, kReads> mReads{};
    std::array<Subscription, kSubscriptions> mSubscriptions{};
    std::array<TimedWindow, kTimedWindows> mWindows{};
    InteractionCounts mCounts;
    uint8_t mTx[kMaxUdpPayload] = {};
};

}  // namespace matter_net
