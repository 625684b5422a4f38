/*
 * Routes every Interaction Model message that arrives on a secure session. OnMessage applies the
 * access check and any timed window open on the exchange, then gives Reads to a free
 * ReadTransaction, looks other request opcodes up in kRoutes and refuses the rest. Invoke and
 * Write are answered and closed at once. A write with more chunks instead keeps its exchange open
 * under a window, as a TimedRequest does. Reads, subscriptions and windows live in fixed arrays.
 * OnTimer closes expired windows and services subscriptions, and Reschedule, run after each change
 * to them, asks the Timebase to wake the engine at the earliest due time.
 */
#include "app/im_engine.h"

#include <algorithm>

#include "app/invoke_handler.h"
#include "app/write_handler.h"
#include "matter/support/logging/CHIPLogging.h"

namespace matter_net {

using interaction_model::Status;
namespace im = interaction_model;

// ReadRequest is missing here because OnMessage handles it before it consults this table; any
// opcode not listed falls to HandleOther.
const InteractionModelEngine::Route InteractionModelEngine::kRoutes[] = {
    {im::kInvokeRequest, &InteractionModelEngine::HandleInvoke},
    {im::kWriteRequest, &InteractionModelEngine::HandleWrite},
    {im::kTimedRequest, &InteractionModelEngine::HandleTimed},
    {im::kSubscribeRequest, &InteractionModelEngine::HandleSubscribe},
};

// Every read slot, subscription, window and counter is reset, so a repeated Init drops all earlier
// state. The pointers are stored before registering, because the handlers dereference mExchanges
// and mTime.
void InteractionModelEngine::Init(ExchangeManager& exchanges, Timebase& time) {
    mExchanges = &exchanges;
    mTime = &time;
    mReads = {};
    mSubscriptions = {};
    mWindows = {};
    mCounts = {};
    exchanges.RegisterUnsolicitedHandler(kProtocolInteractionModel, this);
}

ExchangeDelegate* InteractionModelEngine::OnUnsolicited(const ReceivedMessage& message) {
    // The data model is open only to peers that proved themselves.
    return message.session->IsSecure() ? this : nullptr;
}

void InteractionModelEngine::OnMessage(ExchangeContext& exchange, const ReceivedMessage& message) {
    const uint8_t opcode = message.payloadHeader.opcode;
    const auto& session = static_cast<const SecureSession&>(*message.session);
    // A StatusResponse skips the access check and goes on to the window handling and HandleOther
    // below. Any other message from a refused session gets UnsupportedAccess and its exchange
    // closes.
    if (mAccessCheck != nullptr && opcode != im::kStatusResponse && !mAccessCheck(session)) {
        SendStatus(exchange, Status::UnsupportedAccess);
        CloseExchange(exchange);
        return;
    }
    bool timed = false;
    // A window is one-shot: it is cleared before anything else, so whatever message arrives on the
    // exchange consumes it, whether that message is accepted or refused.
    if (TimedWindow* window = WindowOf(exchange)) {
        const bool late = mTime->NowMs() > window->deadlineMs;
        const bool chunkedWrite = window->chunkedWrite;
        *window = TimedWindow();
        // The next chunk of a chunked write runs untimed and without the lateness check;
        // HandleWrite opens a fresh window if still more chunks follow.
        if (chunkedWrite && opcode == im::kWriteRequest) {
            HandleWrite(exchange, message, false);
            return;
        }
        // Only an Invoke or Write may follow a TimedRequest. Example with deadline 1000 ms: an
        // Invoke at 1200 is late and follows, so it gets Timeout; a Read at 900 gets
        // InvalidAction. Any non-write on a chunked-write window also gets InvalidAction.
        const bool follows = opcode == im::kInvokeRequest || opcode == im::kWriteRequest;
        if (chunkedWrite || !follows || late) {
            SendStatus(exchange, late && follows ? Status::Timeout : Status::InvalidAction);
            CloseExchange(exchange);
            return;
        }
        timed = true;
    }
    // A read takes the first free transaction, which becomes the exchange's delegate so later
    // messages of that read go to it. With all kReads in use, the peer gets Busy.
    if (opcode == im::kReadRequest) {
        for (ReadTransaction& read : mReads) {
            if (!read.InUse()) {
                ++mCounts.reads;
                read.Start(*this);
                exchange.SetDelegate(&read);
                read.OnMessage(exchange, message);
                return;
            }
        }
        SendStatus(exchange, Status::Busy);
        CloseExchange(exchange);
        return;
    }
    for (const Route& route : kRoutes) {
        if (route.opcode == opcode) {
            (this->*route.handler)(exchange, message, timed);
            return;
        }
    }
    HandleOther(exchange, message, timed);
}

void InteractionModelEngine::HandleInvoke(ExchangeContext& exchange, const ReceivedMessage& message,
                                          bool timed) {
    // TxBuffer is the engine's one shared buffer, and it is sent from before returning. A
    // non-success status replaces the response, and an empty response sends nothing. The exchange
    // always closes.
    ++mCounts.invokes;
    chip::MutableByteSpan response = TxBuffer();
    const Status status = im::HandleInvokeRequest(
        message.payload, timed, static_cast<const SecureSession&>(*message.session), response);
    if (status != Status::Success) {
        SendStatus(exchange, status);
    } else if (!response.empty()) {
        exchange.Send(kProtocolInteractionModel, im::kInvokeResponse, response);
    }
    CloseExchange(exchange);
}

void InteractionModelEngine::HandleWrite(ExchangeContext& exchange, const ReceivedMessage& message,
                                         bool timed) {
    ++mCounts.writes;
    chip::MutableByteSpan response = TxBuffer();
    const im::WriteOutcome outcome = im::HandleWriteRequest(message.payload, timed, response);
    if (outcome.status != Status::Success) {
        SendStatus(exchange, outcome.status);
        CloseExchange(exchange);
        return;
    }
    if (!response.empty()) {
        exchange.Send(kProtocolInteractionModel, im::kWriteResponse, response);
    }
    // With more chunks coming, the exchange stays open under a 10-second window flagged
    // chunkedWrite, so OnMessage sends the next WriteRequest back here. If no window is free, the
    // exchange closes instead.
    if (!outcome.moreChunks) {
        CloseExchange(exchange);
        return;
    }
    for (TimedWindow& window : mWindows) {
        if (window.exchange == nullptr) {
            // The next chunk is due as a timed follow-up would be.
            window = {&exchange, mTime->NowMs() + 10000, true};
            Reschedule();
            return;
        }
    }
    CloseExchange(exchange);
}

void InteractionModelEngine::HandleTimed(ExchangeContext& exchange, const ReceivedMessage& message,
                                         bool timed) {
    // Only context tag 0, the timeout in ms read as uint16, is taken; other fields are skipped. A
    // TimedRequest that is itself timed, fails to decode or lacks the timeout gets InvalidAction.
    std::optional<uint16_t> timeoutMs;
    const CHIP_ERROR err = im::ForEachMessageField(
        message.payload, [&](uint8_t tag, chip::TLV::TLVReader& field) -> CHIP_ERROR {
            if (tag != 0) {
                return CHIP_NO_ERROR;
            }
            uint16_t value = 0;
            ReturnErrorOnFailure(field.Get(value));
            timeoutMs = value;
            return CHIP_NO_ERROR;
        });
    if (timed || err != CHIP_NO_ERROR || !timeoutMs) {
        SendStatus(exchange, Status::InvalidAction);
        CloseExchange(exchange);
        return;
    }
    // The window starts now: a timeout of 500 at now 2000 gives deadline 2500. The exchange stays
    // open after Success so the follow-up arrives on it. If every window is in use, the peer gets
    // Busy.
    for (TimedWindow& window : mWindows) {
        if (window.exchange == nullptr) {
            window = {&exchange, mTime->NowMs() + *timeoutMs, false};
            SendStatus(exchange, Status::Success);
            Reschedule();
            return;
        }
    }
    SendStatus(exchange, Status::Busy);
    CloseExchange(exchange);
}

void InteractionModelEngine::HandleSubscribe(ExchangeContext& exchange,
                                             const ReceivedMessage& message, bool timed) {
    // The !timed test means a timed subscribe never takes a slot and gets InvalidAction, not
    // ResourceExhausted. The subscription becomes the delegate before Prime, so further messages
    // on the exchange reach it.
    for (Subscription& subscription : mSubscriptions) {
        if (subscription.GetState() == Subscription::State::kFree && !timed) {
            ++mCounts.subscriptions;
            exchange.SetDelegate(&subscription);
            subscription.Prime(*this, exchange, message, NewSubscriptionId());
            return;
        }
    }
    SendStatus(exchange, timed ? Status::InvalidAction : Status::ResourceExhausted);
    CloseExchange(exchange);
}

void InteractionModelEngine::HandleOther(ExchangeContext& exchange, const ReceivedMessage& message,
                                         bool /*timed*/) {
    // A StatusResponse, report or response opens no exchange of its own.
    ++mCounts.refused;
    ChipLogError(DataManagement, "Interaction opcode 0x%02x refused",
                 static_cast<unsigned>(message.payloadHeader.opcode));
    SendStatus(exchange, Status::InvalidAction);
    CloseExchange(exchange);
}

// The StatusResponse needs 8 bytes: structure start, two tagged one-byte values, and the end. If
// encoding fails, nothing is sent. The exchange is left open; callers close it.
void InteractionModelEngine::SendStatus(ExchangeContext& exchange, Status status) {
    uint8_t buffer[16];
    chip::MutableByteSpan payload(buffer);
    if (im::EncodeStatusResponse(status, payload) == CHIP_NO_ERROR) {
        exchange.Send(kProtocolInteractionModel, im::kStatusResponse, payload);
    }
}

InteractionModelEngine::TimedWindow* InteractionModelEngine::WindowOf(
    const ExchangeContext& exchange) {
    for (TimedWindow& window : mWindows) {
        if (window.exchange == &exchange) {
            return &window;
        }
    }
    return nullptr;
}

// The window is cleared first so that no window keeps pointing at a closed exchange.
void InteractionModelEngine::CloseExchange(ExchangeContext& exchange) {
    if (TimedWindow* window = WindowOf(exchange)) {
        *window = TimedWindow();
    }
    exchange.Close();
}

// Four random bytes are packed high byte first: 0x12, 0x34, 0x56, 0x78 give 0x12345678.
uint32_t InteractionModelEngine::NewSubscriptionId() {
    uint32_t id = 0;
    for (int i = 0; i < 4; ++i) {
        id = id << 8 | mTime->RandomByte();
    }
    return id;
}

// Reads on the session are aborted and all its subscriptions freed. Its windows are only cleared,
// and their exchanges are not closed here.
void InteractionModelEngine::OnSessionClosing(const Session& session) {
    for (ReadTransaction& read : mReads) {
        if (read.On(session)) {
            read.Abort();
        }
    }
    DropSubscriptionsOf(session, nullptr);
    for (TimedWindow& window : mWindows) {
        if (window.exchange != nullptr && &window.exchange->GetSession() == &session) {
            window = TimedWindow();
        }
    }
}

// except spares one subscription, such as the one being set up; with null, every subscription on
// the session is freed.
void InteractionModelEngine::DropSubscriptionsOf(const Session& session,
                                                 const Subscription* except) {
    for (Subscription& subscription : mSubscriptions) {
        if (&subscription != except && subscription.On(session)) {
            ChipLogProgress(DataManagement, "Subscription 0x%08lx ended",
                            static_cast<unsigned long>(subscription.Id()));
            subscription.Free();
        }
    }
}

// Every subscription is told of the change, then Reschedule picks up any report it made due.
void InteractionModelEngine::OnAttributeChanged(const chip::app::ConcreteAttributePath& path) {
    for (Subscription& subscription : mSubscriptions) {
        subscription.OnAttributeChanged(path);
    }
    Reschedule();
}

// A window outlives its deadline by kLateGraceMs so a late follow-up still hears Timeout. With
// deadline 1000 ms, it is closed at the first OnTimer where now exceeds 6000. The pointer is
// copied before clearing because Close runs on it afterwards.
void InteractionModelEngine::OnTimer() {
    const uint64_t now = mTime->NowMs();
    for (TimedWindow& window : mWindows) {
        if (window.exchange != nullptr && now > window.deadlineMs + kLateGraceMs) {
            // The client never followed up: the exchange ends without an answer.
            ExchangeContext* exchange = window.exchange;
            window = TimedWindow();
            exchange->Close();
        }
    }
    for (Subscription& subscription : mSubscriptions) {
        subscription.Service(now);
    }
    Reschedule();
}

// A window counts at deadline + kLateGraceMs + 1, the first millisecond that passes OnTimer's
// strict test. An overdue subscription is clamped to now so the wake time never lies in the past.
// With nothing due, WakeAt is not called.
void InteractionModelEngine::Reschedule() {
    std::optional<uint64_t> next;
    const uint64_t now = mTime->NowMs();
    auto consider = [&](uint64_t at) {
        if (!next || at < *next) {
            next = at;
        }
    };
    for (const TimedWindow& window : mWindows) {
        if (window.exchange != nullptr) {
            consider(window.deadlineMs + kLateGraceMs + 1);
        }
    }
    for (Subscription& subscription : mSubscriptions) {
        if (std::optional<uint64_t> due = subscription.NextDueMs()) {
            consider(std::max(*due, now));
        }
    }
    if (next) {
        mTime->WakeAt(*next);
    }
}

// Free slots are skipped, so an id left behind by a freed subscription matches nothing.
const Subscription* InteractionModelEngine::FindSubscription(uint32_t id) const {
    for (const Subscription& subscription : mSubscriptions) {
        if (subscription.GetState() != Subscription::State::kFree && subscription.Id() == id) {
            return &subscription;
        }
    }
    return nullptr;
}

size_t InteractionModelEngine::ActiveSubscriptions() const {
    size_t count = 0;
    for (const Subscription& subscription : mSubscriptions) {
        count += subscription.GetState() == Subscription::State::kFree ? 0 : 1;
    }
    return count;
}

}  // namespace matter_net
