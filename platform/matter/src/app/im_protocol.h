// The Interaction Model's messages on the wire: opcodes, the context tags of each message and
// information block, and the pieces every handler encodes or decodes (paths, status blocks,
// StatusResponse).
#pragma once

#include <cstdint>
#include <optional>

#include "matter/app/InteractionModelStatus.h"
#include "matter/core/TLV.h"
#include "matter/support/CodeUtils.h"
#include "matter/support/Span.h"

namespace matter_net::interaction_model {

using chip::Protocols::InteractionModel::Status;

enum Opcode : uint8_t {
    kStatusResponse = 0x01,
    kReadRequest = 0x02,
    kSubscribeRequest = 0x03,
    kSubscribeResponse = 0x04,
    kReportData = 0x05,
    kWriteRequest = 0x06,
    kWriteResponse = 0x07,
    kInvokeRequest = 0x08,
    kInvokeResponse = 0x09,
    kTimedRequest = 0x0A,
};
inline constexpr uint8_t kRevision = 11;
inline constexpr uint8_t kRevisionTag = 0xFF;

namespace read_request {
inline constexpr uint8_t kAttributeRequests = 0, kEventRequests = 1, kFabricFiltered = 3,
                         kDataVersionFilters = 4;
}
namespace subscribe_request {
inline constexpr uint8_t kKeepSubscriptions = 0, kMinIntervalFloor = 1, kMaxIntervalCeiling = 2,
                         kAttributeRequests = 3, kEventRequests = 4, kFabricFiltered = 7,
                         kDataVersionFilters = 8;
}
namespace subscribe_response {
inline constexpr uint8_t kSubscriptionId = 0, kMaxInterval = 2;
}
namespace report_data {
inline constexpr uint8_t kSubscriptionId = 0, kAttributeReports = 1, kMoreChunkedMessages = 3,
                         kSuppressResponse = 4;
}
namespace write_request {
inline constexpr uint8_t kSuppressResponse = 0, kTimedRequest = 1, kWriteRequests = 2,
                         kMoreChunkedMessages = 3;
}
namespace invoke_request {
inline constexpr uint8_t kSuppressResponse = 0, kTimedRequest = 1, kInvokeRequests = 2;
}
namespace invoke_response {
inline constexpr uint8_t kSuppressResponse = 0, kInvokeResponses = 1;
}
// AttributePathIB (a list).
namespace attribute_path {
inline constexpr uint8_t kEnableTagCompression = 0, kNode = 1, kEndpoint = 2, kCluster = 3,
                         kAttribute = 4, kListIndex = 5;
}
// CommandPathIB (a list).
namespace command_path {
inline constexpr uint8_t kEndpoint = 0, kCluster = 1, kCommand = 2;
}

// An attribute path as requested: absent parts are wildcards.
struct AttributePath {
    std::optional<chip::EndpointId> endpoint;
    std::optional<chip::ClusterId> cluster;
    std::optional<chip::AttributeId> attribute;
    bool hasListIndex = false;

    bool Concrete() const { return endpoint && cluster && attribute; }
    bool Matches(const chip::app::ConcreteAttributePath& path) const {
        return (!endpoint || *endpoint == path.mEndpointId) &&
               (!cluster || *cluster == path.mClusterId) &&
               (!attribute || *attribute == path.mAttributeId);
    }
};

struct DataVersionFilter {
    chip::app::ConcreteClusterPath cluster;
    chip::DataVersion version = 0;
};

// `reader` is on the AttributePathIB.
CHIP_ERROR ReadAttributePath(chip::TLV::TLVReader& reader, AttributePath& out);
// `reader` is on the CommandPathIB; every part is required.
CHIP_ERROR ReadCommandPath(chip::TLV::TLVReader& reader, chip::app::ConcreteCommandPath& out);
// `reader` is on the DataVersionFilterIB.
CHIP_ERROR ReadDataVersionFilter(chip::TLV::TLVReader& reader, DataVersionFilter& out);

CHIP_ERROR WriteAttributePath(chip::TLV::TLVWriter& writer, chip::TLV::Tag tag,
                              const chip::app::ConcreteAttributePath& path);
CHIP_ERROR WriteCommandPath(chip::TLV::TLVWriter& writer, chip::TLV::Tag tag,
                            const chip::app::ConcreteCommandPath& path);
CHIP_ERROR WriteStatusIB(chip::TLV::TLVWriter& writer, chip::TLV::Tag tag, Status status,
                         std::optional<uint8_t> clusterStatus = std::nullopt);
// AttributeStatusIB: the path and its status.
CHIP_ERROR WriteAttributeStatus(chip::TLV::TLVWriter& writer, chip::TLV::Tag tag,
                                const chip::app::ConcreteAttributePath& path, Status status);

// Walks the elements of the container `reader` is on, calling `each(reader)` for every one.
template <typename Each>
CHIP_ERROR ForEachElement(chip::TLV::TLVReader& reader, Each&& each) {
    chip::TLV::TLVType outer;
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    CHIP_ERROR err;
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        ReturnErrorOnFailure(each(reader));
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return reader.ExitContainer(outer);
}

// Walks the fields of the anonymous structure that makes up a message.
template <typename Each>
CHIP_ERROR ForEachMessageField(chip::ByteSpan message, Each&& each) {
    chip::TLV::TLVReader reader;
    reader.Init(message);
    ReturnErrorOnFailure(reader.Next(chip::TLV::kTLVType_Structure, chip::TLV::AnonymousTag()));
    return ForEachElement(reader, [&](chip::TLV::TLVReader& field) -> CHIP_ERROR {
        if (!chip::TLV::IsContextTag(field.GetTag())) {
            return CHIP_ERROR_INVALID_TLV_TAG;
        }
        return each(static_cast<uint8_t>(chip::TLV::TagNumFromTag(field.GetTag())), field);
    });
}

// StatusResponse: {Status, revision}.
CHIP_ERROR EncodeStatusResponse(Status status, chip::MutableByteSpan& out);
CHIP_ERROR DecodeStatusResponse(chip::ByteSpan message, Status& status);

}  // namespace matter_net::interaction_model
