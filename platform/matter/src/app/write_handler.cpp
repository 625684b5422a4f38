/*
 * Turns a WriteRequest into a WriteResponse in two passes over the message fields. The first pass
 * reads the flags. It refuses the request when no WriteRequests array is present, or when the
 * TimedRequest flag disagrees with whether a timed exchange came first. The second pass walks each
 * AttributeDataIB, writes it through attribute access, and appends one AttributeStatus for it
 * inside the response's status array. Encoding or parse errors replace the whole response with a
 * single status: ResourceExhausted when the buffer runs out, otherwise InvalidAction.
 */
#include "app/write_handler.h"

#include "matter/app/InteractionModelEngine.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/support/logging/CHIPLogging.h"

namespace matter_net::interaction_model {
namespace {

using chip::app::ConcreteAttributePath;
using chip::TLV::AnonymousTag;
using chip::TLV::ContextTag;
using chip::TLV::TLVReader;
using chip::TLV::TLVType;
using chip::TLV::TLVWriter;

// hasWrites becomes true only when the WriteRequests field is present and is an array. A field of
// any other type counts as absent.
struct WriteFlags {
    bool suppressResponse = false;
    bool timedRequest = false;
    bool moreChunks = false;
    bool hasWrites = false;
};

// Only the flags are decoded here. The write items are checked for their container type alone, so
// a malformed item is first noticed in write_all.
CHIP_ERROR read_flags(chip::ByteSpan request, WriteFlags& out) {
    return ForEachMessageField(request, [&](uint8_t tag, TLVReader& field) -> CHIP_ERROR {
        switch (tag) {
            case write_request::kSuppressResponse:
                return field.Get(out.suppressResponse);
            case write_request::kTimedRequest:
                return field.Get(out.timedRequest);
            case write_request::kMoreChunkedMessages:
                return field.Get(out.moreChunks);
            case write_request::kWriteRequests:
                out.hasWrites = field.GetType() == chip::TLV::kTLVType_Array;
                return CHIP_NO_ERROR;
            default:
                return CHIP_NO_ERROR;
        }
    });
}

// version is set only when tag 0 appears. data is a reader positioned on the value, and the value
// is decoded later by WriteSingleAttribute.
struct AttributeData {
    std::optional<chip::DataVersion> version;
    AttributePath path;
    bool hasPath = false;
    TLVReader data;
    bool hasData = false;
};

// Tags 0, 1 and 2 are the data version, path and data; other tags are ignored. An item lacking
// either a path or data is CHIP_ERROR_INVALID_FORMAT. Through write_all, that error abandons the
// whole response, not just this item.
CHIP_ERROR read_attribute_data(TLVReader& element, AttributeData& out) {
    ReturnErrorOnFailure(ForEachElement(element, [&](TLVReader& field) -> CHIP_ERROR {
        switch (chip::TLV::TagNumFromTag(field.GetTag())) {
            case 0: {
                chip::DataVersion version = 0;
                ReturnErrorOnFailure(field.Get(version));
                out.version = version;
                return CHIP_NO_ERROR;
            }
            case 1:
                out.hasPath = true;
                return ReadAttributePath(field, out.path);
            case 2:
                // The reader is copied at its current position so the value can still be decoded
                // after ForEachElement has moved past this field.
                out.data = field;
                out.hasData = true;
                return CHIP_NO_ERROR;
            default:
                return CHIP_NO_ERROR;
        }
    }));
    return out.hasPath && out.hasData ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_FORMAT;
}

// An attribute without metadata counts as not needing a timed write, and the write itself then
// decides its status.
bool needs_timed_write(const ConcreteAttributePath& path) {
    const EmberAfAttributeMetadata* metadata =
        emberAfLocateAttributeMetadata(path.mEndpointId, path.mClusterId, path.mAttributeId);
    return metadata != nullptr && (metadata->mask & ATTRIBUTE_MASK_MUST_USE_TIMED_WRITE) != 0;
}

// Expects a concrete path, because it dereferences all three optionals; write_all checks this
// first. The checks run in this order: list index, timed write, data version. The first check that
// fails becomes the item's status. For example, a client version of 7 against a stored version of
// 8 gives DataVersionMismatch and leaves the attribute unchanged. When no version storage exists,
// the version check is skipped.
Status write_one(AttributeData& item, bool timed) {
    const ConcreteAttributePath path(*item.path.endpoint, *item.path.cluster, *item.path.attribute);
    if (item.path.hasListIndex) {
        return Status::UnsupportedWrite;  // list items are written whole, never appended
    }
    if (needs_timed_write(path) && !timed) {
        return Status::NeedsTimedInteraction;
    }
    if (item.version) {
        const chip::DataVersion* current = emberAfDataVersionStorage(path);
        if (current != nullptr && *current != *item.version) {
            return Status::DataVersionMismatch;
        }
    }
    return chip::app::WriteSingleAttribute(path, item.data, chip::kUndefinedFabricIndex);
}

// Writes and statuses follow the order of the items in the request. A non-success Status for one
// item does not stop the others. A CHIP_ERROR from parsing or from writing a status ends the walk.
CHIP_ERROR write_all(chip::ByteSpan request, bool timed, TLVWriter& writer) {
    return ForEachMessageField(request, [&](uint8_t tag, TLVReader& field) -> CHIP_ERROR {
        if (tag != write_request::kWriteRequests) {
            return CHIP_NO_ERROR;
        }
        return ForEachElement(field, [&](TLVReader& element) -> CHIP_ERROR {
            AttributeData item;
            ReturnErrorOnFailure(read_attribute_data(element, item));
            // Writes name one attribute: wildcard writes are not offered.
            VerifyOrReturnError(item.path.Concrete(), CHIP_ERROR_INVALID_FORMAT);
            const Status status = write_one(item, timed);
            const ConcreteAttributePath path(*item.path.endpoint, *item.path.cluster,
                                             *item.path.attribute);
            ChipLogProgress(DataManagement, "Write 0x%02x/0x%04lx/0x%04lx: 0x%02x",
                            static_cast<unsigned>(path.mEndpointId),
                            static_cast<unsigned long>(path.mClusterId),
                            static_cast<unsigned long>(path.mAttributeId),
                            static_cast<unsigned>(status));
            return WriteAttributeStatus(writer, AnonymousTag(), path, status);
        });
    });
}

}  // namespace

WriteOutcome HandleWriteRequest(chip::ByteSpan request, bool timed,
                                chip::MutableByteSpan& response) {
    WriteOutcome outcome;
    WriteFlags flags;
    if (read_flags(request, flags) != CHIP_NO_ERROR || !flags.hasWrites) {
        outcome.status = Status::InvalidAction;
        return outcome;
    }
    // Both directions fail: a timed exchange carrying an untimed request, and a request flagged
    // timed without a preceding TimedRequest.
    if (flags.timedRequest != timed) {
        outcome.status = Status::TimedRequestMismatch;
        return outcome;
    }
    // Copied before encoding, so they are also present in an outcome that ends with an error
    // status.
    outcome.moreChunks = flags.moreChunks;
    outcome.suppressed = flags.suppressResponse;
    TLVWriter writer;
    writer.Init(response);
    TLVType message, statuses;
    CHIP_ERROR err = writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, message);
    if (err == CHIP_NO_ERROR) {
        // The AttributeStatus entries go into the array at context tag 0 of the response
        // structure.
        err = writer.StartContainer(ContextTag(0), chip::TLV::kTLVType_Array, statuses);
    }
    if (err == CHIP_NO_ERROR) {
        err = write_all(request, timed, writer);
    }
    if (err == CHIP_NO_ERROR) {
        err = writer.EndContainer(statuses);
    }
    if (err == CHIP_NO_ERROR) {
        err = writer.Put(ContextTag(kRevisionTag), kRevision);
    }
    if (err == CHIP_NO_ERROR) {
        err = writer.EndContainer(message);
    }
    if (err == CHIP_NO_ERROR) {
        err = writer.Finalize();
    }
    if (err != CHIP_NO_ERROR) {
        outcome.status =
            err == CHIP_ERROR_BUFFER_TOO_SMALL ? Status::ResourceExhausted : Status::InvalidAction;
        return outcome;
    }
    // Suppression still performs every write; only the response length drops to zero.
    response.reduce_size(outcome.suppressed ? 0 : writer.GetLengthWritten());
    return outcome;
}

}  // namespace matter_net::interaction_model
