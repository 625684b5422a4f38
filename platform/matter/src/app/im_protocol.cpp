/*
 * Encodes and decodes the TLV pieces that the Interaction Model handlers share. Readers walk
 * containers with ForEachElement, fill optionals field by field and check the required parts at
 * the end. Writers put paths and status blocks inside containers the caller opens. The
 * StatusResponse helpers frame a whole message into or out of a byte span.
 */
#include "app/im_protocol.h"

namespace matter_net::interaction_model {

using chip::TLV::AnonymousTag;
using chip::TLV::ContextTag;
using chip::TLV::TLVReader;
using chip::TLV::TLVType;
using chip::TLV::TLVWriter;

namespace {

// A failing Get leaves out as it was and returns its error, which stops the enclosing walk.
template <typename T>
CHIP_ERROR read_id(TLVReader& reader, std::optional<T>& out) {
    T value{};
    ReturnErrorOnFailure(reader.Get(value));
    out = value;
    return CHIP_NO_ERROR;
}

}  // namespace

CHIP_ERROR ReadAttributePath(TLVReader& reader, AttributePath& out) {
    // out is reset first, so a list with none of the parts, such as an empty one, becomes a full
    // wildcard that Matches every attribute. A repeated tag overwrites the earlier value, and a
    // tag that is not a context tag fails the read.
    VerifyOrReturnError(reader.GetType() == chip::TLV::kTLVType_List, CHIP_ERROR_WRONG_TLV_TYPE);
    out = AttributePath();
    return ForEachElement(reader, [&](TLVReader& field) -> CHIP_ERROR {
        VerifyOrReturnError(chip::TLV::IsContextTag(field.GetTag()), CHIP_ERROR_INVALID_TLV_TAG);
        switch (chip::TLV::TagNumFromTag(field.GetTag())) {
            case attribute_path::kEndpoint:
                return read_id(field, out.endpoint);
            case attribute_path::kCluster:
                return read_id(field, out.cluster);
            case attribute_path::kAttribute:
                return read_id(field, out.attribute);
            // Only the presence of a list index is recorded; its value is never read.
            case attribute_path::kListIndex:
                out.hasListIndex = true;
                return CHIP_NO_ERROR;
            default:
                return CHIP_NO_ERROR;  // node id and tag compression change nothing here
        }
    });
}

CHIP_ERROR ReadCommandPath(TLVReader& reader, chip::app::ConcreteCommandPath& out) {
    VerifyOrReturnError(reader.GetType() == chip::TLV::kTLVType_List, CHIP_ERROR_WRONG_TLV_TYPE);
    std::optional<chip::EndpointId> endpoint;
    std::optional<chip::ClusterId> cluster;
    std::optional<chip::CommandId> command;
    // Unknown tags are skipped. The three parts go into locals, so a failed walk leaves out
    // untouched.
    ReturnErrorOnFailure(ForEachElement(reader, [&](TLVReader& field) -> CHIP_ERROR {
        switch (chip::TLV::TagNumFromTag(field.GetTag())) {
            case command_path::kEndpoint:
                return read_id(field, endpoint);
            case command_path::kCluster:
                return read_id(field, cluster);
            case command_path::kCommand:
                return read_id(field, command);
            default:
                return CHIP_NO_ERROR;
        }
    }));
    // Group commands would leave the endpoint out; they do not reach this device.
    VerifyOrReturnError(endpoint && cluster && command, CHIP_ERROR_INVALID_FORMAT);
    // out is written only when endpoint, cluster and command are all present; on any error it
    // keeps its previous value.
    out = chip::app::ConcreteCommandPath(*endpoint, *cluster, *command);
    return CHIP_NO_ERROR;
}

// The filter holds its cluster path at tag 0, walked as a nested container, and the version at tag
// 1. All three values are required, and out changes only on success.
CHIP_ERROR ReadDataVersionFilter(TLVReader& reader, DataVersionFilter& out) {
    std::optional<chip::EndpointId> endpoint;
    std::optional<chip::ClusterId> cluster;
    std::optional<chip::DataVersion> version;
    ReturnErrorOnFailure(ForEachElement(reader, [&](TLVReader& field) -> CHIP_ERROR {
        const uint32_t tag = chip::TLV::TagNumFromTag(field.GetTag());
        if (tag == 1) {
            return read_id(field, version);
        }
        if (tag != 0) {
            return CHIP_NO_ERROR;
        }
        // ClusterPathIB: node 0, endpoint 1, cluster 2.
        return ForEachElement(field, [&](TLVReader& part) -> CHIP_ERROR {
            const uint32_t partTag = chip::TLV::TagNumFromTag(part.GetTag());
            if (partTag == 1) {
                return read_id(part, endpoint);
            }
            return partTag == 2 ? read_id(part, cluster) : CHIP_NO_ERROR;
        });
    }));
    VerifyOrReturnError(endpoint && cluster && version, CHIP_ERROR_INVALID_FORMAT);
    out.cluster = chip::app::ConcreteClusterPath{*endpoint, *cluster};
    out.version = *version;
    return CHIP_NO_ERROR;
}

// Only endpoint, cluster and attribute are written, so the path is always concrete, with no node
// or list index.
CHIP_ERROR WriteAttributePath(TLVWriter& writer, chip::TLV::Tag tag,
                              const chip::app::ConcreteAttributePath& path) {
    TLVType list;
    ReturnErrorOnFailure(writer.StartContainer(tag, chip::TLV::kTLVType_List, list));
    ReturnErrorOnFailure(writer.Put(ContextTag(attribute_path::kEndpoint), path.mEndpointId));
    ReturnErrorOnFailure(writer.Put(ContextTag(attribute_path::kCluster), path.mClusterId));
    ReturnErrorOnFailure(writer.Put(ContextTag(attribute_path::kAttribute), path.mAttributeId));
    return writer.EndContainer(list);
}

CHIP_ERROR WriteCommandPath(TLVWriter& writer, chip::TLV::Tag tag,
                            const chip::app::ConcreteCommandPath& path) {
    TLVType list;
    ReturnErrorOnFailure(writer.StartContainer(tag, chip::TLV::kTLVType_List, list));
    ReturnErrorOnFailure(writer.Put(ContextTag(command_path::kEndpoint), path.mEndpointId));
    ReturnErrorOnFailure(writer.Put(ContextTag(command_path::kCluster), path.mClusterId));
    ReturnErrorOnFailure(writer.Put(ContextTag(command_path::kCommand), path.mCommandId));
    return writer.EndContainer(list);
}

// The status goes at tag 0; the cluster-specific status goes at tag 1 only when one is given.
CHIP_ERROR WriteStatusIB(TLVWriter& writer, chip::TLV::Tag tag, Status status,
                         std::optional<uint8_t> clusterStatus) {
    TLVType inner;
    ReturnErrorOnFailure(writer.StartContainer(tag, chip::TLV::kTLVType_Structure, inner));
    ReturnErrorOnFailure(writer.Put(ContextTag(0), static_cast<uint8_t>(status)));
    if (clusterStatus) {
        ReturnErrorOnFailure(writer.Put(ContextTag(1), *clusterStatus));
    }
    return writer.EndContainer(inner);
}

CHIP_ERROR WriteAttributeStatus(TLVWriter& writer, chip::TLV::Tag tag,
                                const chip::app::ConcreteAttributePath& path, Status status) {
    TLVType ib;
    ReturnErrorOnFailure(writer.StartContainer(tag, chip::TLV::kTLVType_Structure, ib));
    ReturnErrorOnFailure(WriteAttributePath(writer, ContextTag(0), path));
    ReturnErrorOnFailure(WriteStatusIB(writer, ContextTag(1), status));
    return writer.EndContainer(ib);
}

// The message holds the status at tag 0 and the revision under kRevisionTag. out is shrunk to the
// bytes written only on success; after a failure it keeps its full size.
CHIP_ERROR EncodeStatusResponse(Status status, chip::MutableByteSpan& out) {
    TLVWriter writer;
    writer.Init(out);
    TLVType message;
    ReturnErrorOnFailure(
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, message));
    ReturnErrorOnFailure(writer.Put(ContextTag(0), static_cast<uint8_t>(status)));
    ReturnErrorOnFailure(writer.Put(ContextTag(kRevisionTag), kRevision));
    ReturnErrorOnFailure(writer.EndContainer(message));
    ReturnErrorOnFailure(writer.Finalize());
    out.reduce_size(writer.GetLengthWritten());
    return CHIP_NO_ERROR;
}

CHIP_ERROR DecodeStatusResponse(chip::ByteSpan message, Status& status) {
    // Only tag 0 is read, and the revision and any other field are ignored. A message without a
    // status fails with CHIP_ERROR_INVALID_FORMAT.
    std::optional<uint8_t> code;
    ReturnErrorOnFailure(ForEachMessageField(message, [&](uint8_t tag, TLVReader& field) {
        return tag == 0 ? read_id(field, code) : CHIP_NO_ERROR;
    }));
    VerifyOrReturnError(code.has_value(), CHIP_ERROR_INVALID_FORMAT);
    status = static_cast<Status>(*code);
    return CHIP_NO_ERROR;
}

}  // namespace matter_net::interaction_model
