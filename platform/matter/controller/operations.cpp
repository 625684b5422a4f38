/*
 * Turns commissioner actions into direct calls on the in-process Matter server, each answered as
 * one Reply. Every public operation first checks that the server is initialized. It then either
 * calls the commissioning window manager, fail-safe context or fabric table directly, or encodes a
 * command or attribute value as TLV and passes it to the interaction-model entry points. Commands
 * go through invoke and from_handler, which prefers a response command's leading code over the
 * plain status; writes go through write, and reads print their TLV value with render. Requests
 * that name no fabric run as the first initialized fabric in the table, so results depend on which
 * fabrics exist.
 */
#include "matter_sim/operations.h"

#include <cstdio>
#include <cstdlib>

#include "matter/app-common/cluster-objects.h"
#include "matter/app/InteractionModelEngine.h"
#include "matter/app/server/Server.h"
#include "matter/crypto/CHIPCryptoPAL.h"

namespace matter_sim {
namespace {

namespace Clusters = chip::app::Clusters;
using chip::Protocols::InteractionModel::Status;

// Prints upper-case hex with a 0x prefix, zero-padded to width digits: hex(0x7E) gives "0x7E" and
// hex(5, 4) gives "0x0005". snprintf truncates rather than overruns the 16 bytes if width is very
// large.
std::string hex(unsigned value, int width = 2) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*X", width, value);
    return text;
}

// ok is false and text carries the reason.
Reply failure(const std::string& text) {
    return Reply{false, text};
}

// Only Success counts as ok, and the text always shows the numeric code, so Success prints "status
// 0x00".
Reply from_status(Status status) {
    return Reply{status == Status::Success, "status " + hex(static_cast<unsigned>(status))};
}

// Reads, writes and most commands are attributed to the first initialized entry in the fabric
// table's iteration order. With nothing commissioned this is kUndefinedFabricIndex, and the
// request carries no fabric at all.
chip::FabricIndex accessing_fabric() {
    for (const chip::FabricInfo& fabric : chip::Server::GetInstance().GetFabricTable()) {
        if (fabric.IsInitialized()) {
            return fabric.GetFabricIndex();
        }
    }
    return chip::kUndefinedFabricIndex;
}

// On false, reply already holds the failure text, so each caller just returns it.
bool server_ready(Reply& reply) {
    if (!chip::Server::GetInstance().IsInitialized()) {
        reply = failure("the Matter server is not running");
        return false;
    }
    return true;
}

// Encodes `fields` and invokes the command; the answer's status, or the response's first field
// when it is a status code.
template <typename Fields>
chip::app::CommandHandler invoke(uint16_t endpoint, uint32_t cluster, uint32_t command,
                                 const Fields& fields, chip::FabricIndex fabric) {
    // Scratch space for the encoded fields. Any encode error, including running out of these 256
    // bytes, is answered locally below rather than invoked.
    uint8_t buffer[256];
    chip::TLV::TLVWriter writer;
    writer.Init(buffer, sizeof(buffer));
    // The handler carries the fabric the command is attributed to and collects the status or
    // response the command produces.
    chip::app::CommandHandler handler(fabric);
    const chip::app::ConcreteCommandPath path(endpoint, cluster, command);
    // Marking an encode failure as InvalidCommand keeps the handler answered, so from_handler
    // reports a status instead of "no answer".
    if (fields.Encode(writer, chip::TLV::AnonymousTag()) != CHIP_NO_ERROR) {
        handler.AddStatus(path, Status::InvalidCommand);
        return handler;
    }
    chip::TLV::TLVReader reader;
    // The reader spans only the bytes actually written, not the whole buffer.
    reader.Init(buffer, writer.GetLengthWritten());
    // Steps onto the anonymous structure just encoded; before this Next the reader sits in front
    // of the first element.
    reader.Next();
    chip::app::InvokeCommand(path, reader, handler);
    return handler;
}

// The first field (a status code) of a response command.
std::optional<uint8_t> response_code(const chip::app::CommandHandler& handler) {
    // Without a response id the command produced a plain status only.
    if (!handler.GetResponseId()) {
        return std::nullopt;
    }
    chip::TLV::TLVReader reader;
    reader.Init(handler.GetResponse());
    uint8_t code = 0;
    chip::TLV::TLVType outer;
    // Expects a structure whose first member reads as a uint8_t, whatever its tag. Any other shape
    // gives nullopt, and from_handler then falls back to the status. An ArmFailSafeResponse with
    // errorCode 0 yields 0.
    if (reader.Next() != CHIP_NO_ERROR || reader.EnterContainer(outer) != CHIP_NO_ERROR ||
        reader.Next() != CHIP_NO_ERROR || reader.Get(code) != CHIP_NO_ERROR) {
        return std::nullopt;
    }
    return code;
}

// An unanswered handler fails. A response with a leading code is ok only when that code is 0, e.g.
// code 4 gives "response 0x.. code 4" with ok false. Otherwise the plain status decides.
Reply from_handler(const chip::app::CommandHandler& handler) {
    if (!handler.Answered()) {
        return failure("no answer");
    }
    if (auto code = response_code(handler)) {
        return Reply{*code == 0, "response " + hex(*handler.GetResponseId()) + " code " +
                                     std::to_string(*code)};
    }
    return from_status(handler.GetStatus());
}

// Appends the element the reader is on as text, recursing into containers. Types not listed below
// print as "?".
void render(chip::TLV::TLVReader& reader, std::string& out) {
    using namespace chip::TLV;
    switch (reader.GetType()) {
        case kTLVType_Boolean: {
            bool value = false;
            reader.Get(value);
            out += value ? "true" : "false";
            return;
        }
        // Every unsigned width is read into 64 bits, so a uint8_t 1 and a uint64_t 1 both print
        // "1".
        case kTLVType_UnsignedInteger: {
            uint64_t value = 0;
            reader.Get(value);
            out += std::to_string(value);
            return;
        }
        case kTLVType_SignedInteger: {
            int64_t value = 0;
            reader.Get(value);
            out += std::to_string(value);
            return;
        }
        case kTLVType_Null:
            out += "null";
            return;
        // The string bytes are copied verbatim between double quotes.
        case kTLVType_UTF8String: {
            chip::CharSpan text;
            reader.Get(text);
            out += "\"" + std::string(text.data(), text.size()) + "\"";
            return;
        }
        // Bytes print as lower-case hex pairs with no separator, so {0x0A, 0xFF} prints "0aff" and
        // an empty byte string prints nothing.
        case kTLVType_ByteString: {
            chip::ByteSpan bytes;
            reader.Get(bytes);
            for (uint8_t byte : bytes) {
                char pair[3];
                std::snprintf(pair, sizeof(pair), "%02x", byte);
                out += pair;
            }
            return;
        }
        case kTLVType_Structure:
        case kTLVType_Array:
        case kTLVType_List: {
            // Structures use braces and prefix context-tagged members with their tag number;
            // arrays and lists use brackets. A structure with tag 0 = 1 and tag 1 = "a" prints
            // {0:1,1:"a"}.
            const bool structure = reader.GetType() == kTLVType_Structure;
            out += structure ? "{" : "[";
            TLVType outer;
            reader.EnterContainer(outer);
            bool first = true;
            // Next stops at the end of the container, or on any error, which ends the member loop.
            while (reader.Next() == CHIP_NO_ERROR) {
                out += first ? "" : ",";
                first = false;
                // Members with non-context tags print their value alone.
                if (structure && IsContextTag(reader.GetTag())) {
                    out += std::to_string(TagNumFromTag(reader.GetTag())) + ":";
                }
                render(reader, out);
            }
            // Leaving the container puts the reader back on it, so the caller's next Next moves
            // past the whole container.
            reader.ExitContainer(outer);
            out += structure ? "}" : "]";
            return;
        }
        default:
            out += "?";
    }
}

// The caller's lambda encodes one value into 128 bytes. A lambda error, such as a value too big
// for the buffer, fails with "value does not encode" without reaching the attribute. Otherwise the
// write runs as the first initialized fabric, and its status becomes the Reply.
template <typename Encode>
Reply write(uint16_t endpoint, uint32_t cluster, uint32_t attribute, Encode encode) {
    uint8_t buffer[128];
    chip::TLV::TLVWriter writer;
    writer.Init(buffer, sizeof(buffer));
    if (encode(writer) != CHIP_NO_ERROR) {
        return failure("value does not encode");
    }
    chip::TLV::TLVReader reader;
    reader.Init(buffer, writer.GetLengthWritten());
    // As in invoke, this steps onto the value before it is handed over.
    reader.Next();
    return from_status(chip::app::WriteSingleAttribute(
        chip::app::ConcreteAttributePath(endpoint, cluster, attribute), reader,
        accessing_fabric()));
}

}  // namespace

Reply open_commissioning_window(uint32_t seconds) {
    Reply reply;
    if (!server_ready(reply)) {
        return reply;
    }
    const CHIP_ERROR err =
        chip::Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow(
            chip::System::Clock::Seconds32(seconds));
    // The success text echoes the requested length, e.g. 180 gives "window open for 180 s".
    return err == CHIP_NO_ERROR ? Reply{true, "window open for " + std::to_string(seconds) + " s"}
                                : failure(chip::ErrorStr(err));
}

Reply establish_pase(uint32_t passcode) {
    Reply reply;
    if (!server_ready(reply)) {
        return reply;
    }
    const CHIP_ERROR err =
        chip::Server::GetInstance().GetCommissioningWindowManager().EstablishPaseSession(passcode);
    // Two errors get fixed wording that callers can match; any other error is reported by its
    // library string.
    if (err == CHIP_ERROR_INCORRECT_STATE) {
        return failure("commissioning window closed");
    }
    if (err == CHIP_ERROR_INVALID_PASE_PARAMETER) {
        return failure("wrong passcode");
    }
    return err == CHIP_NO_ERROR ? Reply{true, "pase established"} : failure(chip::ErrorStr(err));
}

Reply arm_fail_safe(uint16_t seconds) {
    Reply reply;
    if (!server_ready(reply)) {
        return reply;
    }
    // breadcrumb keeps its value-initialized 0. The outcome comes from the response's errorCode
    // when the response carries one.
    Clusters::GeneralCommissioning::Commands::ArmFailSafe::Type fields;
    fields.expiryLengthSeconds = seconds;
    return from_handler(invoke(chip::kRootEndpointId, Clusters::GeneralCommissioning::Id,
                               Clusters::GeneralCommissioning::Commands::ArmFailSafe::Id, fields,
                               accessing_fabric()));
}

Reply expire_fail_safe() {
    Reply reply;
    if (!server_ready(reply)) {
        return reply;
    }
    chip::app::FailSafeContext& failSafe = chip::Server::GetInstance().GetFailSafeContext();
    // Refusing when not armed makes a second call fail instead of reporting success twice.
    if (!failSafe.IsFailSafeArmed()) {
        return failure("fail-safe not armed");
    }
    // Ends the fail-safe now rather than waiting out its timer.
    failSafe.ForceFailSafeTimerExpiry();
    return Reply{true, "fail-safe expired"};
}

Reply complete_commissioning(const NewFabric& fabric) {
    Reply reply;
    if (!server_ready(reply)) {
        return reply;
    }
    // A 33-byte label is refused here, before any key is generated.
    if (fabric.label.size() > chip::FabricInfo::kFabricLabelMaxLengthInBytes) {
        return failure("fabric label longer than 32 characters");
    }
    // A new key pair is generated on every call, and only its public key goes into the fabric as
    // the root key. The pair is destroyed on return.
    chip::Crypto::P256Keypair root;
    if (root.Initialize(chip::Crypto::ECPKeyTarget::ECDSA) != CHIP_NO_ERROR) {
        return failure("no root key");
    }
    chip::FabricTable::NewFabric added;
    added.fabricId = fabric.fabric_id;
    added.nodeId = fabric.node_id;
    added.vendorId = fabric.vendor_id;
    // The span points into the caller's label, which stays alive for the whole call.
    added.label = chip::CharSpan(fabric.label.data(), fabric.label.size());
    added.rootPublicKey = root.Pubkey();
    chip::FabricIndex index = chip::kUndefinedFabricIndex;
    const CHIP_ERROR err = chip::Server::GetInstance().AddFabricUnderFailSafe(added, &index);
    if (err != CHIP_NO_ERROR) {
        // INCORRECT_STATE is reported as the missing prerequisites; other errors use their library
        // string.
        return failure(err == CHIP_ERROR_INCORRECT_STATE
                           ? "needs a PASE session and an armed fail-safe"
                           : chip::ErrorStr(err));
    }
    // CommissioningComplete must come after the fabric is added, because it is invoked as the new
    // index rather than the first fabric in the table.
    Clusters::GeneralCommissioning::Commands::CommissioningComplete::Type fields;
    Reply done = from_handler(
        invoke(chip::kRootEndpointId, Clusters::GeneralCommissioning::Id,
               Clusters::GeneralCommissioning::Commands::CommissioningComplete::Id, fields, index));
    // Success text becomes the new index, e.g. "commissioned fabric 2"; on failure the response or
    // status text is kept.
    if (done.ok) {
        done.text = "commissioned fabric " + std::to_string(index);
    }
    return done;
}

Reply invoke_on_off(uint16_t endpoint, const std::string& command) {
    Reply reply;
    if (!server_ready(reply)) {
        return reply;
    }
    uint32_t id = 0;
    // Matching is exact and case-sensitive, so "On" is refused.
    if (command == "on") {
        id = Clusters::OnOff::Commands::On::Id;
    } else if (command == "off") {
        id = Clusters::OnOff::Commands::Off::Id;
    } else if (command == "toggle") {
        id = Clusters::OnOff::Commands::Toggle::Id;
    } else {
        return failure("expected on, off or toggle");
    }
    // On, Off and Toggle carry no fields.
    chip::app::DataModel::EmptyFields fields;
    return from_handler(invoke(endpoint, Clusters::OnOff::Id, id, fields, accessing_fabric()));
}

Reply identify(uint16_t endpoint, uint16_t seconds) {
    Reply reply;
    if (!server_ready(reply)) {
        return reply;
    }
    Clusters::Identify::Commands::Identify::Type fields;
    fields.identifyTime = seconds;
    return from_handler(invoke(endpoint, Clusters::Identify::Id,
                               Clusters::Identify::Commands::Identify::Id, fields,
                               accessing_fabric()));
}

Reply write_start_up_on_off(uint16_t endpoint, const std::string& value) {
    Reply reply;
    if (!server_ready(reply)) {
        return reply;
    }
    const uint32_t attribute = Clusters::OnOff::Attributes::StartUpOnOff::Id;
    // "null" writes a TLV null rather than a number.
    if (value == "null") {
        return write(endpoint, Clusters::OnOff::Id, attribute,
                     [](chip::TLV::TLVWriter& w) { return w.PutNull(chip::TLV::AnonymousTag()); });
    }
    int number = -1;
    if (value == "off") {
        number = 0;
    } else if (value == "on") {
        number = 1;
    } else if (value == "toggle") {
        number = 2;
    } else {
        char* end = nullptr;
        // Other text must be a whole decimal number from 0 to 255. "3" is written as-is, so the
        // server decides whether it is valid, while "300", "-1", "2x" and "" are refused here.
        // strtol skips leading spaces, so " 3" is accepted.
        const long parsed = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || parsed < 0 || parsed > 255) {
            return failure("expected off, on, toggle, null or 0..255");
        }
        number = static_cast<int>(parsed);
    }
    return write(endpoint, Clusters::OnOff::Id, attribute, [number](chip::TLV::TLVWriter& w) {
        // Every non-null value, named or numeric, is written as an unsigned 8-bit integer.
        return w.Put(chip::TLV::AnonymousTag(), static_cast<uint8_t>(number));
    });
}

Reply write_node_label(const std::string& label) {
    Reply reply;
    if (!server_ready(reply)) {
        return reply;
    }
    // Label length is not checked here. A label that overflows write's buffer fails to encode, and
    // the server's own limits come back as a status.
    return write(chip::kRootEndpointId, Clusters::BasicInformation::Id,
                 Clusters::BasicInformation::Attributes::NodeLabel::Id,
                 [&label](chip::TLV::TLVWriter& w) {
                     return w.PutString(chip::TLV::AnonymousTag(), label.data(), label.size());
                 });
}

Reply read_attribute(uint16_t endpoint, uint32_t cluster, uint32_t attribute) {
    Reply reply;
    if (!server_ready(reply)) {
        return reply;
    }
    // ReadSingleAttribute encodes the value into this buffer; a non-success status is returned
    // as-is.
    uint8_t buffer[1024];
    chip::TLV::TLVWriter writer;
    writer.Init(buffer, sizeof(buffer));
    const Status status = chip::app::ReadSingleAttribute(
        chip::app::ConcreteAttributePath(endpoint, cluster, attribute), writer, accessing_fabric());
    if (status != Status::Success) {
        return from_status(status);
    }
    chip::TLV::TLVReader reader;
    reader.Init(buffer, writer.GetLengthWritten());
    // A success that wrote no element is reported as "empty value".
    if (reader.Next() != CHIP_NO_ERROR) {
        return failure("empty value");
    }
    // e.g. OnOff reading true gives "value true", and a list gives "value [1,2]".
    std::string text = "value ";
    render(reader, text);
    return Reply{true, text};
}

Reply remove_fabric(uint8_t fabric_index) {
    Reply reply;
    if (!server_ready(reply)) {
        return reply;
    }
    Clusters::OperationalCredentials::Commands::RemoveFabric::Type fields;
    fields.fabricIndex = fabric_index;
    // Runs as the fabric being removed, not as accessing_fabric's pick. The outcome comes from the
    // response's first field when a response comes back.
    return from_handler(invoke(chip::kRootEndpointId, Clusters::OperationalCredentials::Id,
                               Clusters::OperationalCredentials::Commands::RemoveFabric::Id, fields,
                               fabric_index));
}

Reply device_state() {
    Reply reply;
    if (!server_ready(reply)) {
        return reply;
    }
    chip::Server& server = chip::Server::GetInstance();
    const chip::CommissioningWindowManager& window = server.GetCommissioningWindowManager();
    // e.g. "window closed pase no fail-safe disarmed fabrics 1".
    return Reply{true, std::string("window ") +
                           (window.IsCommissioningWindowOpen() ? "open" : "closed") + " pase " +
                           (window.HasPaseSession() ? "yes" : "no") + " fail-safe " +
                           (server.GetFailSafeContext().IsFailSafeArmed() ? "armed" : "disarmed") +
                           " fabrics " + std::to_string(server.GetFabricTable().FabricCount())};
}

}  // namespace matter_sim
