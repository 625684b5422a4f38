/*
 * Tracks message exchanges in a fixed pool and gives them reliable delivery: acknowledgements
 * piggybacked on replies or sent standalone, and retransmission with growing backoff up to
 * kMaxTransmissions. Incoming messages go through OnMessageReceived, which matches them to an
 * exchange, opens one for unsolicited initiator messages via the handler registered for their
 * protocol, and passes them to that exchange's delegate. Outgoing ones go from
 * ExchangeContext::Send through SendOnExchange to the session manager's Prepare and SendPrepared.
 * Every state change ends in Reschedule, which asks the timebase to wake at the next deadline, and
 * OnTimer then services due exchanges. Init must run first, as it sets the session manager and
 * timebase pointers.
 */
#include "messaging/exchange_manager.h"

#include "matter/support/CodeUtils.h"
#include "matter/support/logging/CHIPLogging.h"

namespace matter_net {

namespace mrp {

// The result is base x 1.1 x 1.6^(transmission-1) x (1024+randomByte)/1024, truncated, and
// transmission 0 and 1 give the same value. With base 300: randomByte 0 gives 330 and randomByte
// 255 gives 412. With transmission 3 and randomByte 0 the value is 844.8, which truncates to 844.
uint32_t BackoffMs(uint32_t baseMs, uint8_t transmission, uint8_t randomByte) {
    // Integer arithmetic: 1.1 = 11/10, 1.6 = 8/5, jitter in 1/1024 steps of 0.25.
    uint64_t value = static_cast<uint64_t>(baseMs) * 11;
    uint64_t divisor = 10;
    for (uint8_t i = 1; i < transmission; ++i) {
        value *= 8;
        divisor *= 5;
    }
    value *= 1024 + randomByte;
    divisor *= 1024;
    return static_cast<uint32_t>(value / divisor);
}

}  // namespace mrp

CHIP_ERROR ExchangeContext::Send(uint16_t protocolId, uint8_t opcode, ByteSpan payload,
                                 bool reliable) {
    // Sending needs an exchange that is still in use and not closed.
    VerifyOrReturnError(mInUse && !mClosed, CHIP_ERROR_INCORRECT_STATE);
    return mManager->SendOnExchange(*this, protocolId, opcode, payload, reliable);
}

void ExchangeContext::Close() {
    VerifyOrReturn(mInUse);
    mClosed = true;
    // Clearing the delegate means a later delivery failure on this exchange is not reported to it.
    mDelegate = nullptr;
    // Releasing may clear this object.
    ExchangeManager* manager = mManager;
    manager->ReleaseIfFinished(*this);
    manager->Reschedule();
}

void ExchangeManager::Init(SessionManager& sessions, Timebase& time) {
    mSessions = &sessions;
    mTime = &time;
    mExchanges = {};
    mHandlers = {};
    mCounts = {};
    // Exchange ids start at a random 16-bit value built from two random bytes.
    mNextExchangeId = static_cast<uint16_t>(time.RandomByte() << 8 | time.RandomByte());
}

CHIP_ERROR ExchangeManager::RegisterUnsolicitedHandler(uint16_t protocolId,
                                                       UnsolicitedHandler* handler) {
    // Fills the first slot that is empty or already registered for this protocol. Returns
    // NO_MEMORY when every slot holds another protocol.
    for (HandlerEntry& entry : mHandlers) {
        if (entry.handler == nullptr || entry.protocolId == protocolId) {
            entry = {protocolId, handler};
            return CHIP_NO_ERROR;
        }
    }
    return CHIP_ERROR_NO_MEMORY;
}

UnsolicitedHandler* ExchangeManager::HandlerFor(uint16_t protocolId) {
    for (const HandlerEntry& entry : mHandlers) {
        if (entry.handler != nullptr && entry.protocolId == protocolId) {
            return entry.handler;
        }
    }
    return nullptr;
}

ExchangeContext* ExchangeManager::Allocate(Session& session, ExchangeDelegate* delegate,
                                           uint16_t id, bool initiator) {
    for (ExchangeContext& exchange : mExchanges) {
        if (!exchange.mInUse) {
            // The slot is reset to default before it is filled, so nothing from its earlier use is
            // kept.
            exchange = ExchangeContext();
            exchange.mManager = this;
            exchange.mDelegate = delegate;
            exchange.mSession = &session;
            exchange.mId = id;
            exchange.mInitiator = initiator;
            exchange.mInUse = true;
            return &exchange;
        }
    }
    ChipLogError(ExchangeManager, "No room for another exchange");
    return nullptr;
}

ExchangeContext* ExchangeManager::NewExchange(Session& session, ExchangeDelegate* delegate) {
    // Locally started exchanges take the next id, which wraps at 16 bits, and are marked as
    // initiator.
    return Allocate(session, delegate, mNextExchangeId++, true);
}

void ExchangeManager::AbortExchangesOn(const Session& session) {
    for (ExchangeContext& exchange : mExchanges) {
        if (exchange.mInUse && exchange.mSession == &session) {
            // Exchanges are reset without telling their delegates, which drops their pending
            // acknowledgements and retransmissions.
            exchange = ExchangeContext();
        }
    }
    Reschedule();
}

size_t ExchangeManager::ActiveExchanges() const {
    size_t count = 0;
    for (const ExchangeContext& exchange : mExchanges) {
        count += exchange.mInUse ? 1 : 0;
    }
    return count;
}

void ExchangeManager::ReleaseIfFinished(ExchangeContext& exchange) {
    if (exchange.mInUse && exchange.Finished()) {
        exchange = ExchangeContext();
    }
}

uint32_t ExchangeManager::BaseIntervalMs(const Session& session) {
    const uint64_t now = mTime->NowMs();
    // If a message came from the peer within its active threshold, the peer's active interval is
    // used; otherwise its idle interval is used.
    const bool active =
        session.heardFrom && now - session.lastRxMs < session.peerMrp.activeThresholdMs;
    return active ? session.peerMrp.activeMs : session.peerMrp.idleMs;
}

void ExchangeManager::OnMessageReceived(const ReceivedMessage& message) {
    const PayloadHeader& header = message.payloadHeader;
    Session& session = *message.session;
    // lastRxMs is refreshed before anything else, so later BaseIntervalMs calls measure from this
    // message.
    session.lastRxMs = mTime->NowMs();
    ExchangeContext* exchange = nullptr;
    for (ExchangeContext& candidate : mExchanges) {
        if (candidate.Matches(&session, header)) {
            exchange = &candidate;
            break;
        }
    }
    // A piggybacked acknowledgement ends retransmission only if it names the counter of the
    // message this exchange is waiting on.
    if (exchange != nullptr && header.ackCounter && exchange->mRetransmitPending &&
        exchange->mRetransmit.messageCounter == *header.ackCounter) {
        exchange->mRetransmitPending = false;
    }
    const uint32_t counter = message.packetHeader.messageCounter;
    const bool standaloneAck =
        header.protocolId == kProtocolSecureChannel && header.opcode == kOpcodeStandaloneAck;
    // Duplicates and standalone acknowledgements never reach a delegate and never open an
    // exchange.
    if (message.duplicate || standaloneAck) {
        // A duplicate means our acknowledgement was lost: send it again, at once.
        if (message.duplicate) {
            ++mCounts.duplicates;
            if (header.NeedsAck()) {
                SendStandaloneAck(session, header.exchangeId, !header.IsInitiator(), counter);
            }
        }
        if (exchange != nullptr) {
            ReleaseIfFinished(*exchange);
        }
        Reschedule();
        return;
    }
    // Within this method, only an initiator message with no matching exchange can open one, and
    // only if the handler for its protocol returns a delegate. The new exchange takes the peer's
    // id and is not the initiator.
    if (exchange == nullptr && header.IsInitiator()) {
        UnsolicitedHandler* handler = HandlerFor(header.protocolId);
        ExchangeDelegate* delegate = handler != nullptr ? handler->OnUnsolicited(message) : nullptr;
        if (delegate != nullptr) {
            exchange = Allocate(session, delegate, header.exchangeId, false);
        }
    }
    if (exchange == nullptr || exchange->mClosed) {
        // Nobody takes it; still acknowledge, so the peer stops repeating it.
        ++mCounts.unhandled;
        if (header.NeedsAck()) {
            SendStandaloneAck(session, header.exchangeId, !header.IsInitiator(), counter);
        }
        if (exchange != nullptr) {
            ReleaseIfFinished(*exchange);
        }
        Reschedule();
        return;
    }
    if (header.NeedsAck()) {
        // Each exchange has one acknowledgement slot. A different counter still waiting there is
        // sent at once as a standalone ack before being replaced, and the new one waits up to
        // kStandaloneAckTimeoutMs to ride on a reply.
        if (exchange->mPendingAck && *exchange->mPendingAck != counter) {
            SendStandaloneAck(session, exchange->mId, exchange->mInitiator, *exchange->mPendingAck);
        }
        exchange->mPendingAck = counter;
        exchange->mAckDueMs = mTime->NowMs() + mrp::kStandaloneAckTimeoutMs;
    }
    if (exchange->mDelegate != nullptr) {
        exchange->mDelegate->OnMessage(*exchange, message);
    }
    ReleaseIfFinished(*exchange);
    Reschedule();
}

CHIP_ERROR ExchangeManager::SendOnExchange(ExchangeContext& exchange, uint16_t protocolId,
                                           uint8_t opcode, ByteSpan payload, bool reliable) {
    // One unacknowledged message per exchange: the protocols above are request and response.
    VerifyOrReturnError(!(reliable && exchange.mRetransmitPending), CHIP_ERROR_INCORRECT_STATE);
    PayloadHeader header;
    header.exchangeFlags =
        static_cast<uint8_t>((exchange.mInitiator ? exchange_flags::kInitiator : 0) |
                             (reliable ? exchange_flags::kReliable : 0));
    header.opcode = opcode;
    header.exchangeId = exchange.mId;
    header.protocolId = protocolId;
    // Any pending acknowledgement rides on this message. It is cleared only after Prepare
    // succeeds, so a failed Prepare leaves it pending.
    header.ackCounter = exchange.mPendingAck;
    EncodedMessage* encoded = &exchange.mRetransmit;
    // Unreliable sends encode into scratch, so a retransmission buffer still awaiting its ack is
    // not overwritten.
    EncodedMessage scratch;
    if (!reliable) {
        encoded = &scratch;
    }
    ReturnErrorOnFailure(mSessions->Prepare(*exchange.mSession, header, payload, *encoded));
    exchange.mPendingAck.reset();
    const CHIP_ERROR err = mSessions->SendPrepared(*exchange.mSession, *encoded);
    if (reliable) {
        // A send the network refused is retried like a lost one.
        exchange.mRetransmitPending = true;
        exchange.mTransmissions = 1;
        // The first retry is timed with transmission 0, which BackoffMs treats like 1.
        exchange.mRetransmitDueMs =
            mTime->NowMs() +
            mrp::BackoffMs(BaseIntervalMs(*exchange.mSession), 0, mTime->RandomByte());
        Reschedule();
        return CHIP_NO_ERROR;
    }
    Reschedule();
    return err;
}

void ExchangeManager::SendStandaloneAck(Session& session, uint16_t exchangeId, bool initiator,
                                        uint32_t counter) {
    PayloadHeader header;
    header.exchangeFlags = initiator ? exchange_flags::kInitiator : 0;
    header.opcode = kOpcodeStandaloneAck;
    header.exchangeId = exchangeId;
    header.protocolId = kProtocolSecureChannel;
    header.ackCounter = counter;
    EncodedMessage encoded;
    // Only sends that both prepare and go out are counted. Failures are dropped silently.
    if (mSessions->Prepare(session, header, ByteSpan(), encoded) == CHIP_NO_ERROR &&
        mSessions->SendPrepared(session, encoded) == CHIP_NO_ERROR) {
        ++mCounts.standaloneAcks;
    }
}

void ExchangeManager::ServiceExchange(ExchangeContext& exchange, uint64_t now) {
    if (exchange.mPendingAck && exchange.mAckDueMs <= now) {
        SendStandaloneAck(*exchange.mSession, exchange.mId, exchange.mInitiator,
                          *exchange.mPendingAck);
        exchange.mPendingAck.reset();
    }
    if (exchange.mRetransmitPending && exchange.mRetransmitDueMs <= now) {
        // Once kMaxTransmissions sends have gone unacknowledged, the exchange stops retrying and
        // tells its delegate.
        if (exchange.mTransmissions >= mrp::kMaxTransmissions) {
            exchange.mRetransmitPending = false;
            ++mCounts.deliveryFailures;
            ChipLogError(ExchangeManager, "Exchange %u: no acknowledgement after %u sends",
                         static_cast<unsigned>(exchange.mId),
                         static_cast<unsigned>(exchange.mTransmissions));
            if (exchange.mDelegate != nullptr) {
                exchange.mDelegate->OnDeliveryFailed(exchange);
            }
        } else {
            mSessions->SendPrepared(*exchange.mSession, exchange.mRetransmit);
            ++mCounts.retransmissions;
            // The backoff uses the count before it is incremented. After the first send
            // mTransmissions is 1, giving a factor of 1; the next retry uses 2, giving 1.6.
            exchange.mRetransmitDueMs =
                now + mrp::BackoffMs(BaseIntervalMs(*exchange.mSession), exchange.mTransmissions,
                                     mTime->RandomByte());
            ++exchange.mTransmissions;
        }
    }
    ReleaseIfFinished(exchange);
}

void ExchangeManager::OnTimer() {
    const uint64_t now = mTime->NowMs();
    for (ExchangeContext& exchange : mExchanges) {
        if (exchange.mInUse) {
            ServiceExchange(exchange, now);
        }
    }
    Reschedule();
}

// Asks the timebase to wake at the earliest acknowledgement or retransmission deadline among
// in-use exchanges. When there is none, WakeAt is not called.
void ExchangeManager::Reschedule() {
    std::optional<uint64_t> next;
    for (const ExchangeContext& exchange : mExchanges) {
        if (!exchange.mInUse) {
            continue;
        }
        if (exchange.mPendingAck && (!next || exchange.mAckDueMs < *next)) {
            next = exchange.mAckDueMs;
        }
        if (exchange.mRetransmitPending && (!next || exchange.mRetransmitDueMs < *next)) {
            next = exchange.mRetransmitDueMs;
        }
    }
    if (next) {
        mTime->WakeAt(*next);
    }
}

}  // namespace matter_net
