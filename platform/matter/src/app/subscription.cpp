// A subscription: priming reports and the SubscribeResponse on the client's exchange, then a
// report on an exchange of its own whenever subscribed attributes changed (no sooner than the
// minimum interval after the last one) or, with nothing to say, at the maximum interval.
#include <algorithm>

#include "app/im_engine.h"
#include "matter/support/logging/CHIPLogging.h"

namespace matter_net {

namespace im = interaction_model;
using chip::TLV::AnonymousTag;
using chip::TLV::ContextTag;
using im::Status;

// Used by OnMessage to judge the client's answer to the last ReportData on this exchange. A false
// result ends the subscription through Free, so the client can stop priming or a change report at
// any chunk.
bool AcceptsNextChunk(InteractionModelEngine& engine, ExchangeContext& exchange,
                      const ReceivedMessage& message);

// Fills mRequest from the AttributeRequests and DataVersionFilters fields and hands back keep,
// floor and ceiling through the references. Fields with any other tag are skipped. A missing
// KeepSubscriptions field leaves `keep` at the caller's value. The request is accepted only when
// both interval fields appeared and floor <= ceiling; for example, floor 5 and ceiling 2 gives
// CHIP_ERROR_INVALID_ARGUMENT.
CHIP_ERROR Subscription::Parse(chip::ByteSpan payload, bool& keep, uint16_t& floor,
                               uint16_t& ceiling) {
    bool hasFloor = false, hasCeiling = false;
    ReturnErrorOnFailure(
        im::ForEachMessageField(payload, [&](uint8_t tag, chip::TLV::TLVReader& field) {
            switch (tag) {
                case im::subscribe_request::kKeepSubscriptions:
                    return field.Get(keep);
                case im::subscribe_request::kMinIntervalFloor:
                    hasFloor = true;
                    return field.Get(floor);
                case im::subscribe_request::kMaxIntervalCeiling:
                    hasCeiling = true;
                    return field.Get(ceiling);
                case im::subscribe_request::kAttributeRequests:
                    return im::ReadAttributeRequests(field, mRequest);
                case im::subscribe_request::kDataVersionFilters:
                    return im::ReadVersionFilters(field, mRequest);
                default:
                    return CHIP_NO_ERROR;  // this device has no events
            }
        }));
    return hasFloor && hasCeiling && floor <= ceiling ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_ARGUMENT;
}

// Binds the subscription to the client's SubscribeRequest exchange and sends only the first
// priming chunk. Each later chunk, and then the SubscribeResponse, goes out from OnMessage as the
// client answers. The local session id is kept so that Service can notice when the session slot is
// reused.
void Subscription::Prime(InteractionModelEngine& engine, ExchangeContext& exchange,
                         const ReceivedMessage& message, uint32_t id) {
    mEngine = &engine;
    mState = State::kPriming;
    mSession = static_cast<const SecureSession*>(message.session);
    mSessionId = mSession->localSessionId;
    mId = id;
    mExchange = &exchange;
    bool keep = false;
    uint16_t floor = 0, ceiling = 0;
    // A request that parses but names no path is refused as well, because there would be nothing
    // to report.
    if (Parse(message.payload, keep, floor, ceiling) != CHIP_NO_ERROR || mRequest.pathCount == 0) {
        ChipLogError(DataManagement, "Subscribe refused: malformed request");
        engine.SendStatus(exchange, Status::InvalidAction);
        Free();
        return;
    }
    // Without KeepSubscriptions, the session's other subscriptions are dropped. This one is passed
    // in so that it survives the drop.
    if (!keep) {
        engine.DropSubscriptionsOf(*message.session, this);
    }
    mMinIntervalS = floor;
    // The client's ceiling is within what this device allows; a zero ceiling would never let
    // the client see a keep-alive in time, so one second is the least.
    mMaxIntervalS = std::max<uint16_t>(ceiling, 1);
    ChipLogProgress(DataManagement, "Subscription 0x%08lx: %u paths, %u..%u s",
                    static_cast<unsigned long>(mId), static_cast<unsigned>(mRequest.pathCount),
                    static_cast<unsigned>(mMinIntervalS), static_cast<unsigned>(mMaxIntervalS));
    // mState is still kPriming here, so SendChunk passes no DirtySet and the chunks cover every
    // requested path.
    SendChunk(exchange);
}

// Continues the report from where mCursor stopped and writes into the engine's shared transmit
// buffer. During priming every path is reported. Afterwards only the mReporting snapshot taken by
// StartReport is reported. If the chunk cannot be built, the client is answered with
// ResourceExhausted and the subscription is freed.
void Subscription::SendChunk(ExchangeContext& exchange) {
    im::ChunkOptions options;
    options.subscriptionId = mId;
    options.budget = mEngine->ReportBudget();
    options.only = mState == State::kPriming ? nullptr : &mReporting;
    chip::MutableByteSpan report = mEngine->TxBuffer();
    bool more = false;
    if (im::BuildReportChunk(mRequest, mCursor, options, report, more) != CHIP_NO_ERROR) {
        mEngine->SendStatus(exchange, Status::ResourceExhausted);
        Free();
        return;
    }
    // This flag is set for every report, not only priming. OnMessage reads it to decide between
    // sending another chunk and finishing.
    mPrimingDone = !more;
    exchange.Send(kProtocolInteractionModel, im::kReportData, report);
    ++mEngine->Counts().reportsSent;
}

// Grants mMaxIntervalS, which is at least one second after Prime, rather than the client's raw
// ceiling. If Finalize fails, no response is sent.
void Subscription::SendSubscribeResponse(ExchangeContext& exchange) {
    chip::MutableByteSpan payload = mEngine->TxBuffer();
    chip::TLV::TLVWriter writer;
    writer.Init(payload);
    chip::TLV::TLVType message;
    writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, message);
    writer.Put(ContextTag(im::subscribe_response::kSubscriptionId), mId);
    writer.Put(ContextTag(im::subscribe_response::kMaxInterval), mMaxIntervalS);
    writer.Put(ContextTag(im::kRevisionTag), im::kRevision);
    writer.EndContainer(message);
    if (writer.Finalize() == CHIP_NO_ERROR) {
        payload.reduce_size(writer.GetLengthWritten());
        exchange.Send(kProtocolInteractionModel, im::kSubscribeResponse, payload);
    }
}

// Handles the client's answer to each chunk. While chunks remain, the next one goes out on the
// same exchange. After the last chunk, a priming subscription first sends its SubscribeResponse.
// In both cases the exchange is closed, the state becomes idle, and mLastReportMs restarts the
// interval clocks that NextDueMs uses.
void Subscription::OnMessage(ExchangeContext& exchange, const ReceivedMessage& message) {
    if (!AcceptsNextChunk(*mEngine, exchange, message)) {
        ChipLogProgress(DataManagement, "Subscription 0x%08lx refused by the client",
                        static_cast<unsigned long>(mId));
        Free();
        return;
    }
    if (!mPrimingDone) {
        SendChunk(exchange);
        return;
    }
    if (mState == State::kPriming) {
        SendSubscribeResponse(exchange);
    }
    exchange.Close();
    mExchange = nullptr;
    mState = State::kIdle;
    mLastReportMs = mEngine->Time().NowMs();
    // The due time has just moved, so the engine is told to recompute when it next calls Service.
    mEngine->Reschedule();
}

void Subscription::OnDeliveryFailed(ExchangeContext& /*exchange*/) {
    ChipLogProgress(DataManagement, "Subscription 0x%08lx: the client stopped answering",
                    static_cast<unsigned long>(mId));
    Free();
}

// The delegate is cleared before Close so that the exchange cannot call back into an object that
// is about to be reset. Every member then returns to its default value.
void Subscription::Free() {
    if (mExchange != nullptr) {
        mExchange->SetDelegate(nullptr);
        mExchange->Close();
    }
    *this = Subscription();
}

void Subscription::OnAttributeChanged(const chip::app::ConcreteAttributePath& path) {
    // Changes are recorded only while idle or reporting, and only for paths the request covers. A
    // change during kReporting lands in mDirty, not mReporting, so it goes out in the following
    // report.
    if ((mState == State::kIdle || mState == State::kReporting) && mRequest.Covers(path)) {
        mDirty.Add(path);
    }
}

// Only an idle subscription has a due time. For example, with the last report at 10000 ms, a floor
// of 2 s and a ceiling of 60 s, a dirty set makes the report due at 12000 ms and an empty set at
// 70000 ms. Widening to 64 bits keeps the multiplication from overflowing.
std::optional<uint64_t> Subscription::NextDueMs() const {
    if (mState != State::kIdle) {
        return std::nullopt;
    }
    if (!mDirty.Empty()) {
        return mLastReportMs + uint64_t{mMinIntervalS} * 1000;
    }
    return mLastReportMs + uint64_t{mMaxIntervalS} * 1000;
}

void Subscription::Service(uint64_t nowMs) {
    if (mState == State::kFree) {
        return;
    }
    // The session may have gone without the engine hearing of it (a new PASE replaced it).
    if (!mSession->inUse || mSession->localSessionId != mSessionId) {
        Free();
        return;
    }
    const std::optional<uint64_t> due = NextDueMs();
    if (due && nowMs >= *due) {
        StartReport(nowMs);
    }
}

// mDirty is copied into mReporting and then cleared, so changes that arrive while this report is
// being sent wait for the next report. The cursor is reset so that path expansion starts again
// from the first request path.
void Subscription::StartReport(uint64_t /*nowMs*/) {
    // The const is cast away only because NewExchange takes a non-const session.
    auto* session = const_cast<SecureSession*>(mSession);
    ExchangeContext* exchange = mEngine->Exchanges().NewExchange(*session, this);
    if (exchange == nullptr) {
        // State and mDirty are untouched, so NextDueMs stays in the past and the next Service call
        // tries again.
        return;  // tried again at the next timer
    }
    mReporting = mDirty;
    mDirty.Clear();
    mCursor.Reset();
    mState = State::kReporting;
    mExchange = exchange;
    SendChunk(*exchange);
}

}  // namespace matter_net
