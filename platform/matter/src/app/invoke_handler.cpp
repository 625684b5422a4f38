/*
 * Decodes an InvokeRequest, runs its one command through chip::app::InvokeCommand with a
 * CommandHandler, and encodes the result as an InvokeResponse. HandleInvokeRequest sets the order
 * of steps. First, parse fills an InvokeRequest. Next, the timed flag and the command count are
 * checked. Then invoke applies the timed-invoke rule and supplies empty fields when none came.
 * Last, encode_response writes a single InvokeResponseIB. When HandleInvokeRequest returns
 * anything other than Success, no response bytes were produced, and the caller sends that status
 * instead.
 */
#include "app/invoke_handler.h"

#include "matter/app/CommandHandler.h"
#include "matter/app/InteractionModelEngine.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/support/logging/CHIPLogging.h"

namespace matter_net::interaction_model {
namespace {

using chip::app::ConcreteCommandPath;
using chip::TLV::AnonymousTag;
using chip::TLV::ContextTag;
using chip::TLV::TLVReader;
using chip::TLV::TLVType;
using chip::TLV::TLVWriter;

// The only cluster whose commands CommandNeedsTimedInvoke flags.
constexpr chip::ClusterId kAdministratorCommissioning = 0x003C;
// A command without fields gets an empty structure to decode.
constexpr uint8_t kEmptyFields[] = {0x15, 0x18};

// Parse state for one InvokeRequest message. Only the first command's path and fields are kept;
// later commands just raise commandCount, so the caller can refuse batches.
struct InvokeRequest {
    bool suppressResponse = false;
    bool timedRequest = false;
    // Counts every CommandDataIB seen, including ones that were not decoded. HandleInvokeRequest
    // refuses both 0 and any count above 1.
    size_t commandCount = 0;
    ConcreteCommandPath path;
    // The one command's fields (an anonymous structure's encoding is not needed: the reader is
    // kept on it).
    TLVReader fields;
    // False when the first command had no tag-1 field. In that case invoke substitutes
    // kEmptyFields, so the command still gets a structure to decode.
    bool hasFields = false;
};

// Every command raises the count, but only the first is decoded. For the second and later ones,
// the early CHIP_NO_ERROR return skips their contents. Inside the first command, tag 0 is the path
// and tag 1 must be a structure; other tags are ignored. A first command without a path is
// INVALID_FORMAT.
CHIP_ERROR read_command(TLVReader& element, InvokeRequest& out) {
    ++out.commandCount;
    VerifyOrReturnError(out.commandCount == 1, CHIP_NO_ERROR);
    bool hasPath = false;
    ReturnErrorOnFailure(ForEachElement(element, [&](TLVReader& field) -> CHIP_ERROR {
        const uint32_t tag = chip::TLV::TagNumFromTag(field.GetTag());
        if (tag == 0) {
            hasPath = true;
            return ReadCommandPath(field, out.path);
        }
        if (tag == 1) {
            VerifyOrReturnError(field.GetType() == chip::TLV::kTLVType_Structure,
                                CHIP_ERROR_WRONG_TLV_TYPE);
            // The copied reader stays positioned on the fields structure and still reads from the
            // request bytes. Those bytes therefore must remain valid until invoke runs.
            out.fields = field;
            out.hasFields = true;
        }
        return CHIP_NO_ERROR;
    }));
    return hasPath ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_FORMAT;
}

// Walks the top-level message fields; unknown tags are ignored. The InvokeRequests field must be
// present. An empty array passes here, but it leaves commandCount at 0, which HandleInvokeRequest
// refuses.
CHIP_ERROR parse(chip::ByteSpan request, InvokeRequest& out) {
    bool hasCommands = false;
    ReturnErrorOnFailure(ForEachMessageField(request, [&](uint8_t tag, TLVReader& field) {
        switch (tag) {
            case invoke_request::kSuppressResponse:
                return field.Get(out.suppressResponse);
            case invoke_request::kTimedRequest:
                return field.Get(out.timedRequest);
            case invoke_request::kInvokeRequests:
                hasCommands = true;
                return ForEachElement(
                    field, [&](TLVReader& element) { return read_command(element, out); });
            default:
                return CHIP_NO_ERROR;
        }
    }));
    return hasCommands ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_FORMAT;
}

// InvokeResponseIB: the response command with its fields, or the command's status.
CHIP_ERROR write_answer(TLVWriter& writer, const ConcreteCommandPath& path,
                        const chip::app::CommandHandler& handler, Status status) {
    // The outer structure is the InvokeResponseIB. Inside it, tag 0 holds a response CommandDataIB
    // and tag 1 holds a CommandStatusIB.
    TLVType ib, inner;
    ReturnErrorOnFailure(writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, ib));
    // A response command is written only when the status is Success and the handler set a response
    // id. Its path keeps the request's endpoint and cluster but uses that id. Every other case
    // reports the status against the request's own path.
    if (status == Status::Success && handler.GetResponseId()) {
        ReturnErrorOnFailure(
            writer.StartContainer(ContextTag(0), chip::TLV::kTLVType_Structure, inner));
        const ConcreteCommandPath responsePath(path.mEndpointId, path.mClusterId,
                                               *handler.GetResponseId());
        ReturnErrorOnFailure(WriteCommandPath(writer, ContextTag(0), responsePath));
        ReturnErrorOnFailure(writer.CopyElement(ContextTag(1), handler.GetResponse()));
    } else {
        ReturnErrorOnFailure(
            writer.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, inner));
        ReturnErrorOnFailure(WriteCommandPath(writer, ContextTag(0), path));
        // A cluster-specific status is attached only for Failure; for other statuses it is left
        // out even if the handler set one.
        ReturnErrorOnFailure(
            WriteStatusIB(writer, ContextTag(1), status,
                          status == Status::Failure ? handler.GetClusterStatus() : std::nullopt));
    }
    ReturnErrorOnFailure(writer.EndContainer(inner));
    return writer.EndContainer(ib);
}

// Writes the whole message: SuppressResponse false, an array holding exactly one InvokeResponseIB,
// then the revision. On any writer error, such as `out` being too small, the error is returned and
// `out` keeps its full size.
CHIP_ERROR encode_response(const ConcreteCommandPath& path,
                           const chip::app::CommandHandler& handler, Status status,
                           chip::MutableByteSpan& out) {
    TLVWriter writer;
    writer.Init(out);
    TLVType message, responses;
    ReturnErrorOnFailure(
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, message));
    ReturnErrorOnFailure(writer.Put(ContextTag(invoke_response::kSuppressResponse), false));
    ReturnErrorOnFailure(writer.StartContainer(ContextTag(invoke_response::kInvokeResponses),
                                               chip::TLV::kTLVType_Array, responses));
    ReturnErrorOnFailure(write_answer(writer, path, handler, status));
    ReturnErrorOnFailure(writer.EndContainer(responses));
    ReturnErrorOnFailure(writer.Put(ContextTag(kRevisionTag), kRevision));
    ReturnErrorOnFailure(writer.EndContainer(message));
    ReturnErrorOnFailure(writer.Finalize());
    // Trims the span to the encoded length, so the caller sends only the message bytes.
    out.reduce_size(writer.GetLengthWritten());
    return CHIP_NO_ERROR;
}

Status invoke(InvokeRequest& request, bool timed, chip::app::CommandHandler& handler) {
    // A path that does not exist is named as such before anything is said about timing.
    const bool exists = emberAfContainsServer(request.path.mEndpointId, request.path.mClusterId);
    // Example: an Administrator Commissioning command sent without a TimedRequest to an endpoint
    // hosting that cluster gets NeedsTimedInteraction. On an endpoint without that cluster, the
    // request goes on to InvokeCommand, and the handler's status decides the answer.
    if (exists && CommandNeedsTimedInvoke(request.path) && !timed) {
        return Status::NeedsTimedInteraction;
    }
    // The substitute reader lives in invoke's frame, which lasts through the InvokeCommand call
    // that reads it.
    TLVReader empty;
    TLVReader* fields = &request.fields;
    if (!request.hasFields) {
        empty.Init(chip::ByteSpan(kEmptyFields));
        // Next positions the reader on the structure element itself, just as the stored reader is,
        // so InvokeCommand sees the same starting point in both cases.
        if (empty.Next() != CHIP_NO_ERROR) {
            return Status::Failure;
        }
        fields = &empty;
    }
    chip::app::InvokeCommand(request.path, *fields, handler);
    // A command whose handler set no status completed without a response of its own.
    return handler.Answered() ? handler.GetStatus() : Status::Success;
}

}  // namespace

// Only the cluster id is compared, so every command id on every endpoint of that cluster
// qualifies.
bool CommandNeedsTimedInvoke(const ConcreteCommandPath& path) {
    // Opening or revoking a commissioning window changes who may join the device.
    return path.mClusterId == kAdministratorCommissioning;
}

// Checks run in a fixed order: a malformed or commandless request gets InvalidAction, then a
// TimedRequest mismatch, then a batch gets InvalidAction. Only after all three pass does the
// command reach the data model.
Status HandleInvokeRequest(chip::ByteSpan request, bool timed, const SecureSession& session,
                           chip::MutableByteSpan& response) {
    InvokeRequest parsed;
    if (parse(request, parsed) != CHIP_NO_ERROR || parsed.commandCount == 0) {
        return Status::InvalidAction;
    }
    // The mismatch counts in both directions. Example: timed is true but the message says false
    // gives TimedRequestMismatch, and so does the reverse.
    if (parsed.timedRequest != timed) {
        return Status::TimedRequestMismatch;
    }
    if (parsed.commandCount > 1) {
        return Status::InvalidAction;  // batched commands are not offered
    }
    // A fresh handler per request, given the session's fabric index and attestation challenge
    // before the command runs.
    chip::app::CommandHandler handler(session.fabricIndex);
    handler.SetAttestationChallenge(
        chip::ByteSpan(session.attestationChallenge, sizeof(session.attestationChallenge)));
    const Status status = invoke(parsed, timed, handler);
    // Logged for every command that ran, including those whose response is suppressed.
    ChipLogProgress(DataManagement, "Invoke 0x%02x/0x%04lx/0x%02lx: 0x%02x",
                    static_cast<unsigned>(parsed.path.mEndpointId),
                    static_cast<unsigned long>(parsed.path.mClusterId),
                    static_cast<unsigned long>(parsed.path.mCommandId),
                    static_cast<unsigned>(status));
    // The command has already run at this point; only its answer is withheld.
    if (parsed.suppressResponse) {
        response.reduce_size(0);
        return Status::Success;
    }
    // Any encoding failure becomes ResourceExhausted, which the caller sends as a status even
    // though the command already ran.
    return encode_response(parsed.path, handler, status, response) == CHIP_NO_ERROR
               ? Status::Success
               : Status::ResourceExhausted;
}

}  // namespace matter_net::interaction_model
