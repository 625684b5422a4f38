/*
 * Answers an Interaction Model ReadRequest on a secure session with a single ReportData on the
 * same exchange, then closes the exchange. BuildReport parses up to nine attribute paths from the
 * request's tag-0 list. It reads each fully concrete path through chip::app::ReadSingleAttribute
 * into a stack buffer. For each such path it writes an AttributeReportIB holding either the value
 * or the path's status. Paths missing an endpoint, cluster or attribute are accepted but produce
 * no report. Any parse or encode failure is answered with a fixed StatusResponse in place of the
 * report.
 */
#include "app/read_handler.h"

#include <cstring>
#include <optional>

#include "matter/app/InteractionModelEngine.h"
#include "matter/core/TLV.h"
#include "matter/support/CodeUtils.h"
#include "matter/support/logging/CHIPLogging.h"

namespace matter_net {
namespace {

using chip::Protocols::InteractionModel::Status;
using chip::TLV::AnonymousTag;
using chip::TLV::ContextTag;
using chip::TLV::TLVReader;
using chip::TLV::TLVType;
using chip::TLV::TLVWriter;

// A request naming more paths than this fails parsing with CHIP_ERROR_NO_MEMORY and gets the
// refusal status.
constexpr size_t kMaxPaths = 9;
constexpr size_t kValueBytes = 512;

// Each field is set only when its tag appeared in the path; an unset field leaves that position
// open and makes the path non-concrete.
struct RequestedPath {
    std::optional<uint16_t> endpoint;
    std::optional<uint32_t> cluster;
    std::optional<uint32_t> attribute;
    bool Concrete() const { return endpoint && cluster && attribute; }
};

// Endpoint (tag 2), cluster (tag 3) and attribute (tag 4) are read as uint64_t, then narrowed to
// each field's width. Other tags, and values that cannot be read as uint64_t, are skipped without
// error.
CHIP_ERROR read_path(TLVReader& reader, RequestedPath& out) {
    TLVType outer;
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    CHIP_ERROR err;
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        uint64_t value = 0;
        const uint32_t tag = chip::TLV::TagNumFromTag(reader.GetTag());
        if (tag < 2 || tag > 4 || reader.Get(value) != CHIP_NO_ERROR) {
            continue;  // node, list index and tag compression do not matter here
        }
        if (tag == 2) {
            out.endpoint = static_cast<uint16_t>(value);
        } else if (tag == 3) {
            out.cluster = static_cast<uint32_t>(value);
        } else {
            out.attribute = static_cast<uint32_t>(value);
        }
    }
    // The loop must end on END_OF_TLV; any other error means a malformed element and is returned
    // before leaving the container.
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return reader.ExitContainer(outer);
}

// Only top-level fields tagged 0 are read. If that tag occurs more than once, the paths accumulate
// into `paths`; every other field is skipped. On success, `count` is the number of filled entries.
CHIP_ERROR parse_request(ByteSpan request, RequestedPath* paths, size_t& count) {
    TLVReader reader;
    reader.Init(request);
    TLVType outer;
    ReturnErrorOnFailure(reader.Next(chip::TLV::kTLVType_Structure, AnonymousTag()));
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    count = 0;
    CHIP_ERROR err;
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        if (reader.GetTag() != ContextTag(0)) {
            continue;
        }
        TLVType list;
        ReturnErrorOnFailure(reader.EnterContainer(list));
        while ((err = reader.Next()) == CHIP_NO_ERROR) {
            // Checked before writing, so the ninth path fills the last slot and a tenth fails.
            VerifyOrReturnError(count < kMaxPaths, CHIP_ERROR_NO_MEMORY);
            ReturnErrorOnFailure(read_path(reader, paths[count++]));
        }
        VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
        ReturnErrorOnFailure(reader.ExitContainer(list));
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return reader.ExitContainer(outer);
}

// Writes only endpoint, cluster and attribute, with the same tags read_path accepts.
CHIP_ERROR write_path(TLVWriter& writer, uint8_t tag,
                      const chip::app::ConcreteAttributePath& path) {
    TLVType list;
    ReturnErrorOnFailure(writer.StartContainer(ContextTag(tag), chip::TLV::kTLVType_List, list));
    ReturnErrorOnFailure(writer.Put(ContextTag(2), path.mEndpointId));
    ReturnErrorOnFailure(writer.Put(ContextTag(3), path.mClusterId));
    ReturnErrorOnFailure(writer.Put(ContextTag(4), path.mAttributeId));
    return writer.EndContainer(list);
}

// The AttributeStatusIB sits at tag 0 of the report, and its StatusIB carries only the status
// code, with no cluster status.
CHIP_ERROR write_status(TLVWriter& writer, const chip::app::ConcreteAttributePath& path,
                        Status status) {
    TLVType report, statusIb, inner;
    ReturnErrorOnFailure(
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, report));
    ReturnErrorOnFailure(
        writer.StartContainer(ContextTag(0), chip::TLV::kTLVType_Structure, statusIb));
    ReturnErrorOnFailure(write_path(writer, 0, path));
    ReturnErrorOnFailure(
        writer.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, inner));
    ReturnErrorOnFailure(writer.Put(ContextTag(0), static_cast<uint8_t>(status)));
    ReturnErrorOnFailure(writer.EndContainer(inner));
    ReturnErrorOnFailure(writer.EndContainer(statusIb));
    return writer.EndContainer(report);
}

// One AttributeReportIB: the value, or the status that stands in for it.
CHIP_ERROR write_report(TLVWriter& writer, const chip::app::ConcreteAttributePath& path) {
    uint8_t value[kValueBytes];
    TLVWriter valueWriter;
    valueWriter.Init(value, sizeof(value));
    const Status status =
        chip::app::ReadSingleAttribute(path, valueWriter, chip::kUndefinedFabricIndex);
    // A read reported as Success becomes Failure if its value cannot be finalized or wrote no
    // bytes. A failing read keeps its own status; for an unknown attribute, the test expects
    // UnsupportedAttribute.
    if (status != Status::Success || valueWriter.Finalize() != CHIP_NO_ERROR ||
        valueWriter.GetLengthWritten() < 1) {
        return write_status(writer, path, status == Status::Success ? Status::Failure : status);
    }
    TLVType report, data;
    ReturnErrorOnFailure(
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, report));
    ReturnErrorOnFailure(writer.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, data));
    // The DataVersion (tag 0) is written as 0 for every value.
    ReturnErrorOnFailure(writer.Put(ContextTag(0), static_cast<uint32_t>(0)));
    ReturnErrorOnFailure(write_path(writer, 1, path));
    // The value was written as an anonymous element; as Data it carries context tag 2.
    ReturnErrorOnFailure(
        writer.CopyElement(ContextTag(2), ByteSpan(value, valueWriter.GetLengthWritten())));
    ReturnErrorOnFailure(writer.EndContainer(data));
    return writer.EndContainer(report);
}

}  // namespace

// Registers for unsolicited Interaction Model messages; this same object then acts as the delegate
// of each exchange it accepts.
void ReadHandler::Init(ExchangeManager& exchanges) {
    exchanges.RegisterUnsolicitedHandler(kProtocolInteractionModel, this);
}

// Accepts only ReadRequest opcodes on a secure session. Any other opcode, or a read on an
// unsecured session, returns nullptr and the handler takes no exchange.
ExchangeDelegate* ReadHandler::OnUnsolicited(const ReceivedMessage& message) {
    // The data model is open only to peers that proved themselves.
    const bool read = message.payloadHeader.opcode == interaction_model::kReadRequest;
    return read && message.session->IsSecure() ? this : nullptr;
}

void ReadHandler::OnMessage(ExchangeContext& exchange, const ReceivedMessage& message) {
    // The report must fit in kMaxUdpPayload minus 100 bytes; a larger report fails encoding and
    // takes the refusal path below.
    uint8_t report[kMaxUdpPayload - 100];
    chip::MutableByteSpan reportSpan(report);
    const CHIP_ERROR err = BuildReport(message.payload, reportSpan);
    if (err == CHIP_NO_ERROR) {
        exchange.Send(kProtocolInteractionModel, interaction_model::kReportData, reportSpan);
    } else {
        ChipLogError(DataManagement, "Read refused: %s", chip::ErrorStr(err));
        // A fixed StatusResponse carrying InvalidAction and interaction_model::kRevision. It is
        // sent for every BuildReport failure, whatever the error.
        const uint8_t status[] = {0x15,
                                  0x24,
                                  0x00,
                                  static_cast<uint8_t>(Status::InvalidAction),
                                  0x24,
                                  0xFF,
                                  interaction_model::kRevision,
                                  0x18};
        exchange.Send(kProtocolInteractionModel, interaction_model::kStatusResponse,
                      ByteSpan(status));
    }
    // Closed after the single send on either path. The report sets SuppressResponse, so no reply
    // is awaited.
    exchange.Close();
}

// Writes AttributeReports under tag 1, then SuppressResponse (tag 4) true, then the revision. With
// no concrete paths the array is simply empty. On failure, `out` keeps its size but may hold
// partly written bytes.
CHIP_ERROR ReadHandler::BuildReport(ByteSpan request, MutableByteSpan& out) {
    RequestedPath paths[kMaxPaths];
    size_t count = 0;
    ReturnErrorOnFailure(parse_request(request, paths, count));
    TLVWriter writer;
    writer.Init(out);
    TLVType message, reports;
    ReturnErrorOnFailure(
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, message));
    ReturnErrorOnFailure(writer.StartContainer(ContextTag(1), chip::TLV::kTLVType_Array, reports));
    for (size_t i = 0; i < count; ++i) {
        // Wildcard expansion is not offered: such paths report nothing.
        if (paths[i].Concrete()) {
            // An encode error, such as running out of room in `out`, aborts the whole report
            // rather than sending a shortened one.
            ReturnErrorOnFailure(write_report(
                writer, chip::app::ConcreteAttributePath(*paths[i].endpoint, *paths[i].cluster,
                                                         *paths[i].attribute)));
        }
    }
    ReturnErrorOnFailure(writer.EndContainer(reports));
    ReturnErrorOnFailure(writer.Put(ContextTag(4), true));
    ReturnErrorOnFailure(writer.Put(ContextTag(0xFF), interaction_model::kRevision));
    ReturnErrorOnFailure(writer.EndContainer(message));
    ReturnErrorOnFailure(writer.Finalize());
    out.reduce_size(writer.GetLengthWritten());
    return CHIP_NO_ERROR;
}

}  // namespace matter_net
