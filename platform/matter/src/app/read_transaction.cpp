// A read: the ReportData chunks of one ReadRequest, each after the client's StatusResponse to
// the one before; the last one needs no answer.
#include "app/im_engine.h"
#include "matter/support/logging/CHIPLogging.h"

namespace matter_net {

namespace im = interaction_model;
using im::Status;

namespace {

// Fills the request's path list and version filters from their fields and skips all other fields.
// An error from either reader, such as too many paths, fails the whole parse.
CHIP_ERROR parse_read(chip::ByteSpan payload, im::AttributeRequest& out) {
    return im::ForEachMessageField(payload, [&](uint8_t tag, chip::TLV::TLVReader& field) {
        switch (tag) {
            case im::read_request::kAttributeRequests:
                return im::ReadAttributeRequests(field, out);
            case im::read_request::kDataVersionFilters:
                return im::ReadVersionFilters(field, out);
            default:
                return CHIP_NO_ERROR;  // this device has no events to read
        }
    });
}

}  // namespace

// The client's answer to a chunk, or why the transaction ends instead.
bool AcceptsNextChunk(InteractionModelEngine& engine, ExchangeContext& exchange,
                      const ReceivedMessage& message) {
    Status status = Status::Failure;
    // Any message other than a StatusResponse arriving mid-read is answered with InvalidAction
    // before the transaction ends.
    if (message.payloadHeader.opcode != im::kStatusResponse) {
        engine.SendStatus(exchange, Status::InvalidAction);
        return false;
    }
    // A StatusResponse that fails to decode, or carries anything but Success, ends the transaction
    // with nothing sent back.
    return im::DecodeStatusResponse(message.payload, status) == CHIP_NO_ERROR &&
           status == Status::Success;
}

// The first message is the ReadRequest and binds the session and exchange. Each later message is
// the client's answer to the previous chunk.
void ReadTransaction::OnMessage(ExchangeContext& exchange, const ReceivedMessage& message) {
    if (!mStarted) {
        mStarted = true;
        mSession = &exchange.GetSession();
        mExchange = &exchange;
        // A malformed request gets InvalidAction and ends the transaction before any chunk is
        // built.
        if (parse_read(message.payload, mRequest) != CHIP_NO_ERROR) {
            ChipLogError(DataManagement, "Read refused: malformed request");
            mEngine->SendStatus(exchange, Status::InvalidAction);
            Finish(exchange);
            return;
        }
        SendChunk(exchange);
        return;
    }
    if (!AcceptsNextChunk(*mEngine, exchange, message)) {
        Finish(exchange);
        return;
    }
    SendChunk(exchange);
}

void ReadTransaction::SendChunk(ExchangeContext& exchange) {
    im::ChunkOptions options;
    // Only the final chunk suppresses the response; earlier chunks carry MoreChunkedMessages and
    // wait for a StatusResponse.
    options.suppressResponseWhenLast = true;
    options.budget = mEngine->ReportBudget();
    chip::MutableByteSpan report = mEngine->TxBuffer();
    bool more = false;
    // mCursor persists between calls, so each chunk resumes with the path after the last one sent,
    // or the one put back.
    if (im::BuildReportChunk(mRequest, mCursor, options, report, more) != CHIP_NO_ERROR) {
        mEngine->SendStatus(exchange, Status::ResourceExhausted);
        Finish(exchange);
        return;
    }
    exchange.Send(kProtocolInteractionModel, im::kReportData, report);
    ++mEngine->Counts().reportsSent;
    // When `more` is true, the transaction stays open and waits for the client's StatusResponse.
    if (!more) {
        Finish(exchange);
    }
}

void ReadTransaction::OnDeliveryFailed(ExchangeContext& exchange) {
    Finish(exchange);
}

void ReadTransaction::Finish(ExchangeContext& /*exchange*/) {
    Abort();
}

// Detaches itself as the exchange's delegate before closing it, then resets every member, mStarted
// included, to a default-constructed transaction.
void ReadTransaction::Abort() {
    if (mExchange != nullptr) {
        mExchange->SetDelegate(nullptr);
        mExchange->Close();
    }
    *this = ReadTransaction();
}

}  // namespace matter_net
