/*
 * Serves one client's ATT PDUs against a Database. Each PDU is dispatched through an opcode table
 * to a handler that either answers itself or returns an error Outcome, which receive turns into an
 * Error Response. Reads and writes of values the host keeps park the request in pending_ and ask
 * the ServerHost; complete_read and complete_write resume it, and further requests are dropped
 * meanwhile. Prepared writes wait in prepared_ until Execute Write joins and stores them. Every
 * outgoing PDU passes through the Bearer, which refuses oversized PDUs and holds the one open
 * indication.
 */
#include "server.h"

#include <algorithm>
#include <array>

#include "common/bytes.h"

namespace nwp::ble::att {
namespace {

using Outcome = Server::Outcome;

// kDone carries no error code; receive returns quietly on it because the handler has already
// answered.
constexpr Outcome kDone{};
constexpr Outcome error(uint8_t code, uint16_t handle) {
    return Outcome{code, handle};
}

// 3.4.4.2 and 3.4.4.10: the one-byte length field caps the values a list carries.
constexpr size_t kMaxTypeEntryValue = 253;
// The length byte counts the whole entry: 253 plus 2 handle bytes, and 251 plus 4 bytes of start
// and end handles, both make 255.
constexpr size_t kMaxGroupEntryValue = 251;

// Truncates to at most limit bytes; a shorter value is returned whole.
std::span<const uint8_t> cut(std::span<const uint8_t> value, size_t limit) {
    return value.first(std::min(value.size(), limit));
}

bool is_service_type(const Uuid& type) {
    const uint16_t short16 = type.short16();
    return short16 == kPrimaryServiceType || short16 == kSecondaryServiceType;
}

}  // namespace

// The bearer's timeout is reported to the host. max_mtu_ never falls below 23, which keeps the
// clamp range in exchange_mtu non-empty.
Server::Server(Database& database, ServerHost& host, Clock& clock, Bearer::Send send,
               uint16_t max_mtu)
    : database_(database),
      host_(host),
      bearer_(clock, std::move(send), [this] { host_.transaction_timed_out(); }),
      max_mtu_(std::max(max_mtu, kDefaultMtu)) {}

// Linear search over the thirteen handled opcodes; any other opcode gets nullptr. Each entry's
// min_length is the fixed part that receive checks before the handler runs, so handlers may read
// those bytes without bounds checks.
const Server::Entry* Server::lookup(uint8_t opcode) {
    static constexpr std::array<Entry, 13> kTable = {{
        {kExchangeMtuRequest, kExchangeMtuSize, &Server::exchange_mtu},
        {kFindInformationRequest, kFindInformationRequestSize, &Server::find_information},
        {kFindByTypeValueRequest, kFindByTypeValueRequestMin, &Server::find_by_type_value},
        {kReadByTypeRequest, kReadByTypeRequestMin, &Server::read_by_type},
        {kReadRequest, kReadRequestSize, &Server::read},
        {kReadBlobRequest, kReadBlobRequestSize, &Server::read_blob},
        {kReadMultipleRequest, kReadMultipleRequestMin, &Server::read_multiple},
        {kReadByGroupTypeRequest, kReadByTypeRequestMin, &Server::read_by_group_type},
        {kWriteRequest, kWriteRequestMin, &Server::write},
        {kWriteCommand, kWriteRequestMin, &Server::write_command},
        {kPrepareWriteRequest, kPrepareWriteRequestMin, &Server::prepare_write},
        {kExecuteWriteRequest, kExecuteWriteRequestSize, &Server::execute_write},
        {kHandleValueConfirmation, kConfirmationSize, &Server::confirmation},
    }};
    for (const Entry& entry : kTable) {
        if (entry.opcode == opcode) {
            return &entry;
        }
    }
    return nullptr;
}

void Server::receive(std::span<const uint8_t> pdu) {
    if (pdu.empty()) {
        counters_.dropped++;
        return;
    }
    const uint8_t opcode = pdu[0];
    // Requests need an answer. Commands (bit 6) and confirmations do not, so their failures are
    // only counted as dropped.
    const bool answered = !is_command(opcode) && opcode != kHandleValueConfirmation;
    const Entry* entry = lookup(opcode);
    // A request that arrives while pending_ waits on the host is dropped unanswered; commands and
    // confirmations still pass.
    if (answered && pending_) {
        counters_.dropped++;  // the client may not send a request before the last one's answer
        return;
    }
    // An unknown request opcode gets Request Not Supported with handle 0; a known one shorter than
    // its fixed part gets Invalid PDU.
    if (entry == nullptr || pdu.size() < entry->min_length) {
        if (answered) {
            send_error(opcode, 0, entry == nullptr ? kRequestNotSupported : kInvalidPdu);
        } else {
            counters_.dropped++;
        }
        return;
    }
    if (answered) {
        counters_.requests++;
    }
    // The handler has either responded itself or returns the error code and handle for the Error
    // Response.
    const Outcome outcome = (this->*entry->handler)(pdu);
    if (outcome.error == kNoError) {
        return;
    }
    if (answered) {
        send_error(opcode, outcome.handle, outcome.error);
    } else {
        counters_.dropped++;
    }
}

// Opcode, failed request opcode, handle and code: 5 bytes, within every MTU.
void Server::send_error(uint8_t opcode, uint16_t handle, uint8_t code) {
    counters_.errors_sent++;
    ByteWriter out;
    out.u8(kErrorResponse).u8(opcode).u16(handle).u8(code);
    respond(out.take());
}

// A PDU the bearer refuses, because it is closed or the PDU exceeds the MTU, is counted as dropped
// rather than reported.
void Server::respond(std::vector<uint8_t> pdu) {
    if (!bearer_.send(std::move(pdu))) {
        counters_.dropped++;
    }
}

// Reads start and end after the opcode. Handle 0 or a reversed range is Invalid Handle, reported
// with the start; example: start 5, end 3 answers Invalid Handle for 5.
Outcome Server::check_range(std::span<const uint8_t> pdu, uint16_t* start, uint16_t* end) const {
    ByteReader in(pdu.subspan(1));
    *start = in.u16();
    *end = in.u16();
    if (*start == 0 || *start > *end) {
        return error(kInvalidHandle, *start);
    }
    return kDone;
}

// Checks existence first, then read permission. Host-kept values pass here and are fetched later.
Outcome Server::check_read(uint16_t handle, AttributeView* attribute) const {
    if (!database_.find(handle, attribute)) {
        return error(kInvalidHandle, handle);
    }
    if (!attribute->access.read) {
        return error(kReadNotPermitted, handle);
    }
    return kDone;
}

// Checks the exact handle, the permission for this kind of write (write_command for a command,
// write otherwise), then the length against max_length.
Outcome Server::check_write(uint16_t handle, size_t length, bool command,
                            AttributeView* attribute) const {
    if (!database_.find(handle, attribute)) {
        return error(kInvalidHandle, handle);
    }
    if (!(command ? attribute->access.write_command : attribute->access.write)) {
        return error(kWriteNotPermitted, handle);
    }
    if (length > attribute->max_length) {
        return error(kInvalidAttributeValueLength, handle);
    }
    return kDone;
}

// ---- MTU and discovery ----

Outcome Server::exchange_mtu(std::span<const uint8_t> pdu) {
    if (pdu.size() != kExchangeMtuSize) {
        return error(kInvalidPdu, 0);
    }
    ByteReader in(pdu.subspan(1));
    const uint16_t client_mtu = in.u16();
    ByteWriter out;
    // The answer always carries the server's own maximum, even on a repeat.
    out.u8(kExchangeMtuResponse).u16(max_mtu_);
    respond(out.take());
    // The exchange happens once per connection; a repeat is answered but changes nothing.
    if (!mtu_exchanged_) {
        mtu_exchanged_ = true;
        // Example: a client MTU of 517 with max_mtu_ 240 gives 240, and a client MTU of 10 gives
        // 23.
        bearer_.set_mtu(std::clamp(client_mtu, kDefaultMtu, max_mtu_));
        host_.mtu_exchanged(bearer_.mtu());
    }
    return kDone;
}

Outcome Server::find_information(std::span<const uint8_t> pdu) {
    if (pdu.size() != kFindInformationRequestSize) {
        return error(kInvalidPdu, 0);
    }
    uint16_t start = 0;
    uint16_t end = 0;
    if (Outcome bad = check_range(pdu, &start, &end); bad.error != kNoError) {
        return bad;
    }
    // The format byte stays 0 until the first entry decides between 16-bit (0x01) and 128-bit
    // (0x02) types.
    ByteWriter out;
    out.u8(kFindInformationResponse).u8(0);
    size_t uuid_size = 0;
    AttributeView attribute;
    // at is 32-bit, so at = 0xFFFF + 1 ends the loop instead of wrapping to 0.
    for (uint32_t at = start;
         at <= end && database_.at_or_after(static_cast<uint16_t>(at), &attribute) &&
         attribute.handle <= end;
         at = attribute.handle + 1u) {
        const std::vector<uint8_t> uuid = attribute.type.air();
        // The list stops at the first type of another size, or at an entry that would pass the
        // MTU. Example: at MTU 23, 2 header bytes plus 4-byte entries fit five entries (22 bytes).
        if ((uuid_size != 0 && uuid.size() != uuid_size) ||
            out.size() + 2 + uuid.size() > bearer_.mtu()) {
            break;
        }
        uuid_size = uuid.size();
        out.u16(attribute.handle).bytes(uuid);
    }
    // No entry in the range: Attribute Not Found at the start handle.
    if (uuid_size == 0) {
        return error(kAttributeNotFound, start);
    }
    std::vector<uint8_t> response = out.take();
    response[1] = uuid_size == 2 ? 0x01 : 0x02;
    respond(std::move(response));
    return kDone;
}

Outcome Server::find_by_type_value(std::span<const uint8_t> pdu) {
    uint16_t start = 0;
    uint16_t end = 0;
    if (Outcome bad = check_range(pdu, &start, &end); bad.error != kNoError) {
        return bad;
    }
    // The type is always 16-bit, and everything after it is the value to match.
    ByteReader in(pdu.subspan(5));
    const Uuid type = Uuid::from16(in.u16());
    const std::span<const uint8_t> value = in.rest();
    ByteWriter out;
    out.u8(kFindByTypeValueResponse);
    AttributeView attribute;
    for (uint32_t at = start;
         at <= end && database_.at_or_after(static_cast<uint16_t>(at), &attribute) &&
         attribute.handle <= end;
         at = attribute.handle + 1u) {
        // Host-kept values are never matched, since the server holds no bytes for them. The
        // comparison is byte-exact, length included.
        if (attribute.type != type || attribute.access.host_reads ||
            !std::equal(value.begin(), value.end(), attribute.value.begin(),
                        attribute.value.end())) {
            continue;
        }
        // Each entry is 4 bytes: the found handle and its group end.
        if (out.size() + 4 > bearer_.mtu()) {
            break;
        }
        // For a service type the group end comes from Database::group_end; for any other type it
        // equals the found handle.
        const uint16_t group_end =
            is_service_type(type) ? database_.group_end(attribute.handle) : attribute.handle;
        out.u16(attribute.handle).u16(group_end);
    }
    if (out.size() == 1) {
        return error(kAttributeNotFound, start);
    }
    respond(out.take());
    return kDone;
}

namespace {

// Accepts only the two request sizes, 7 (16-bit type) and 21 (128-bit type). The type starts after
// the opcode and the two handles.
std::optional<Uuid> type_of(std::span<const uint8_t> pdu) {
    if (pdu.size() != 7 && pdu.size() != 21) {
        return std::nullopt;
    }
    return Uuid::from_air(pdu.subspan(5));
}

}  // namespace

Outcome Server::read_by_type(std::span<const uint8_t> pdu) {
    const std::optional<Uuid> type = type_of(pdu);
    if (!type) {
        return error(kInvalidPdu, 0);
    }
    uint16_t start = 0;
    uint16_t end = 0;
    if (Outcome bad = check_range(pdu, &start, &end); bad.error != kNoError) {
        return bad;
    }
    // Each value is cut to MTU - 4 (opcode, length byte and handle) and to 253. Example: MTU 23
    // allows 19 bytes.
    const size_t limit = std::min<size_t>(bearer_.mtu() - 4u, kMaxTypeEntryValue);
    ByteWriter out;
    out.u8(kReadByTypeResponse).u8(0);
    size_t value_size = 0;
    bool found = false;
    AttributeView attribute;
    for (uint32_t at = start;
         at <= end && database_.at_or_after(static_cast<uint16_t>(at), &attribute) &&
         attribute.handle <= end;
         at = attribute.handle + 1u) {
        if (attribute.type != *type) {
            continue;
        }
        // Only the first match may refuse the request or go to the host. A host-kept value becomes
        // a pending read that finish_reads later answers with that single entry.
        if (!found) {
            if (!attribute.access.read) {
                return error(kReadNotPermitted, attribute.handle);
            }
            if (attribute.access.host_reads) {
                Pending pending;
                pending.opcode = kReadByTypeRequest;
                pending.handles = {attribute.handle};
                start_reads(std::move(pending));
                return kDone;
            }
        } else if (!attribute.access.read || attribute.access.host_reads) {
            break;  // the list ends before a value that cannot join it now
        }
        const std::span<const uint8_t> value = cut(attribute.value, limit);
        // All entries share one length, so the list ends at the first value of another size or the
        // first that overflows the MTU.
        if ((found && value.size() != value_size) ||
            out.size() + 2 + value.size() > bearer_.mtu()) {
            break;
        }
        found = true;
        value_size = value.size();
        out.u16(attribute.handle).bytes(value);
    }
    if (!found) {
        return error(kAttributeNotFound, start);
    }
    std::vector<uint8_t> response = out.take();
    // The length byte counts handle plus value; example: 1-byte values give 3.
    response[1] = static_cast<uint8_t>(2 + value_size);
    respond(std::move(response));
    return kDone;
}

Outcome Server::read_by_group_type(std::span<const uint8_t> pdu) {
    const std::optional<Uuid> type = type_of(pdu);
    if (!type) {
        return error(kInvalidPdu, 0);
    }
    uint16_t start = 0;
    uint16_t end = 0;
    if (Outcome bad = check_range(pdu, &start, &end); bad.error != kNoError) {
        return bad;
    }
    // Only primary and secondary service types group here; anything else is Unsupported Group
    // Type.
    if (!is_service_type(*type)) {
        return error(kUnsupportedGroupType, start);
    }
    // Room for a value is MTU - 6: opcode, length byte, and start and end handles.
    const size_t limit = std::min<size_t>(bearer_.mtu() - 6u, kMaxGroupEntryValue);
    ByteWriter out;
    out.u8(kReadByGroupTypeResponse).u8(0);
    size_t value_size = 0;
    bool found = false;
    AttributeView attribute;
    for (uint32_t at = start;
         at <= end && database_.at_or_after(static_cast<uint16_t>(at), &attribute) &&
         attribute.handle <= end;
         at = attribute.handle + 1u) {
        if (attribute.type != *type) {
            continue;
        }
        const std::span<const uint8_t> value = cut(attribute.value, limit);
        if ((found && value.size() != value_size) ||
            out.size() + 4 + value.size() > bearer_.mtu()) {
            break;
        }
        found = true;
        value_size = value.size();
        out.u16(attribute.handle).u16(database_.group_end(attribute.handle)).bytes(value);
    }
    if (!found) {
        return error(kAttributeNotFound, start);
    }
    std::vector<uint8_t> response = out.take();
    // Example: a 16-bit service UUID gives a length of 6 and a 128-bit one 20, the two lengths
    // Discovery accepts.
    response[1] = static_cast<uint8_t>(4 + value_size);
    respond(std::move(response));
    return kDone;
}

// ---- reads ----

Outcome Server::read(std::span<const uint8_t> pdu) {
    if (pdu.size() != kReadRequestSize) {
        return error(kInvalidPdu, 0);
    }
    ByteReader in(pdu.subspan(1));
    const uint16_t handle = in.u16();
    AttributeView attribute;
    if (Outcome bad = check_read(handle, &attribute); bad.error != kNoError) {
        return bad;
    }
    // Even a value the server holds goes through start_reads, so Read, Read Blob and Read Multiple
    // all answer in finish_reads.
    Pending pending;
    pending.opcode = kReadRequest;
    pending.handles = {handle};
    start_reads(std::move(pending));
    return kDone;
}

Outcome Server::read_blob(std::span<const uint8_t> pdu) {
    if (pdu.size() != kReadBlobRequestSize) {
        return error(kInvalidPdu, 0);
    }
    ByteReader in(pdu.subspan(1));
    const uint16_t handle = in.u16();
    const uint16_t offset = in.u16();
    AttributeView attribute;
    if (Outcome bad = check_read(handle, &attribute); bad.error != kNoError) {
        return bad;
    }
    // An offset equal to the length is a valid read of nothing (3.4.4.5).
    if (!attribute.access.host_reads && offset > attribute.value.size()) {
        return error(kInvalidOffset, handle);
    }
    // For a host-kept value the offset is not checked here but handed to host_read.
    Pending pending;
    pending.opcode = kReadBlobRequest;
    pending.handles = {handle};
    pending.offset = offset;
    start_reads(std::move(pending));
    return kDone;
}

Outcome Server::read_multiple(std::span<const uint8_t> pdu) {
    // Handles are two bytes each after the opcode, so an odd remainder is Invalid PDU; min_length
    // 5 already ensures two handles.
    if ((pdu.size() - 1) % 2 != 0) {
        return error(kInvalidPdu, 0);
    }
    Pending pending;
    pending.opcode = kReadMultipleRequest;
    ByteReader in(pdu.subspan(1));
    // Every handle is checked before any is read, so the first bad one answers with its own handle
    // and nothing is left pending.
    while (in.remaining() != 0) {
        const uint16_t handle = in.u16();
        AttributeView attribute;
        if (Outcome bad = check_read(handle, &attribute); bad.error != kNoError) {
            return bad;
        }
        pending.handles.push_back(handle);
    }
    start_reads(std::move(pending));
    return kDone;
}

// Setting pending_ is what makes receive drop further requests until finish_reads or a failure
// resets it.
void Server::start_reads(Pending pending) {
    pending_ = std::move(pending);
    continue_reads();
}

// Collects values in handle order: held values are copied at once, and the first host-kept one
// stops the loop with a host_read. complete_read appends the host's value and calls back here.
// Only the first handle uses the offset, for Read Blob.
void Server::continue_reads() {
    Pending& pending = *pending_;
    while (pending.next < pending.handles.size()) {
        const uint16_t handle = pending.handles[pending.next];
        const uint16_t offset = pending.next == 0 ? pending.offset : 0;
        AttributeView attribute;
        // check_read has already found each handle when the request came in.
        database_.find(handle, &attribute);
        if (attribute.access.host_reads) {
            host_.host_read(handle, offset);
            return;
        }
        pending.values.emplace_back(attribute.value.begin() + offset, attribute.value.end());
        pending.next++;
    }
    finish_reads();
}

// The host's answer to host_read. Without a pending read still missing a value, it is counted as
// dropped.
void Server::complete_read(std::span<const uint8_t> value, uint8_t code) {
    if (!pending_ || pending_->handles.empty() || pending_->next >= pending_->handles.size()) {
        counters_.dropped++;
        return;
    }
    // An error ends the whole request with an Error Response naming the handle being read.
    if (code != kNoError) {
        const Pending failed = std::move(*pending_);
        pending_.reset();
        send_error(failed.opcode, failed.handles[failed.next], code);
        return;
    }
    pending_->values.emplace_back(value.begin(), value.end());
    pending_->next++;
    continue_reads();
}

void Server::finish_reads() {
    // pending_ is cleared before responding, so the client's next request is accepted.
    const Pending done = std::move(*pending_);
    pending_.reset();
    // Read, Read Blob and Read Multiple answers are cut to MTU - 1. Read Multiple joins the values
    // with no separators before cutting.
    const size_t room = bearer_.mtu() - 1u;
    ByteWriter out;
    switch (done.opcode) {
        case kReadRequest:
        case kReadBlobRequest:
            // The response opcode is the request's + 1: 0x0A gives 0x0B, and 0x0C gives 0x0D.
            out.u8(static_cast<uint8_t>(done.opcode + 1)).bytes(cut(done.values[0], room));
            break;
        case kReadMultipleRequest: {
            std::vector<uint8_t> joined;
            for (const auto& value : done.values) {
                joined.insert(joined.end(), value.begin(), value.end());
            }
            out.u8(kReadMultipleResponse).bytes(cut(joined, room));
            break;
        }
        // A Read By Type that reached the host answers with one entry built from the host's value.
        case kReadByTypeRequest: {
            const auto value =
                cut(done.values[0], std::min<size_t>(bearer_.mtu() - 4u, kMaxTypeEntryValue));
            out.u8(kReadByTypeResponse)
                .u8(static_cast<uint8_t>(2 + value.size()))
                .u16(done.handles[0])
                .bytes(value);
            break;
        }
        default:
            return;
    }
    respond(out.take());
}

// ---- writes ----

Outcome Server::write(std::span<const uint8_t> pdu) {
    ByteReader in(pdu.subspan(1));
    const uint16_t handle = in.u16();
    const std::span<const uint8_t> value = in.rest();
    AttributeView attribute;
    if (Outcome bad = check_write(handle, value.size(), false, &attribute); bad.error != kNoError) {
        return bad;
    }
    // A host-kept value parks a pending Write Request; complete_write sends the Write Response or
    // the error.
    if (attribute.access.host_writes) {
        Pending pending;
        pending.opcode = kWriteRequest;
        pending.handles = {handle};
        pending_ = std::move(pending);
        host_.host_write(handle, value, true);
        return kDone;
    }
    // A held value is stored and acknowledged at once.
    database_.store(handle, value);
    respond({kWriteResponse});
    return kDone;
}

Outcome Server::write_command(std::span<const uint8_t> pdu) {
    ByteReader in(pdu.subspan(1));
    const uint16_t handle = in.u16();
    const std::span<const uint8_t> value = in.rest();
    AttributeView attribute;
    if (Outcome bad = check_write(handle, value.size(), true, &attribute); bad.error != kNoError) {
        return bad;
    }
    // Commands get no answer; a failed check is only counted as dropped in receive.
    if (attribute.access.host_writes) {
        host_.host_write(handle, value, false);
    } else {
        database_.store(handle, value);
    }
    return kDone;
}

Outcome Server::prepare_write(std::span<const uint8_t> pdu) {
    ByteReader in(pdu.subspan(1));
    const uint16_t handle = in.u16();
    const uint16_t offset = in.u16();
    const std::span<const uint8_t> value = in.rest();
    AttributeView attribute;
    // Length 0 is passed because the joined length of the parts is checked only at Execute Write.
    if (Outcome bad = check_write(handle, 0, false, &attribute); bad.error != kNoError) {
        return bad;
    }
    // The queue persists across requests until Execute Write, capped at kPrepareQueueLimit parts.
    if (prepared_.size() >= kPrepareQueueLimit) {
        return error(kPrepareQueueFull, handle);
    }
    prepared_.emplace_back(handle, offset, std::vector<uint8_t>(value.begin(), value.end()));
    // The response echoes handle, offset and part, with only the opcode changed.
    std::vector<uint8_t> echo(pdu.begin(), pdu.end());
    echo[0] = kPrepareWriteResponse;
    respond(std::move(echo));
    return kDone;
}

Outcome Server::execute_write(std::span<const uint8_t> pdu) {
    // Flags above 0x01 are Invalid PDU.
    if (pdu.size() != kExecuteWriteRequestSize || pdu[1] > kExecuteWrite) {
        return error(kInvalidPdu, 0);
    }
    // The queue is emptied whether the flag writes or cancels, and also when a part then fails.
    // Every check runs before any value is stored.
    auto queued = std::move(prepared_);
    prepared_.clear();
    Pending pending;
    pending.opcode = kExecuteWriteRequest;
    if (pdu[1] == kExecuteWrite) {
        // Parts of one value join in the order they were prepared, each at most at the end of
        // what came before it.
        for (auto& [handle, offset, part] : queued) {
            // Parts are grouped by handle in order of first appearance. Example: parts for handle
            // 7 at offset 0 (18 bytes) and at offset 18 (5 bytes) give one 23-byte value. A second
            // part at offset 10 would instead keep 10 bytes and append.
            auto it = std::find_if(pending.writes.begin(), pending.writes.end(),
                                   [handle = handle](const auto& w) { return w.first == handle; });
            if (it == pending.writes.end()) {
                pending.writes.emplace_back(handle, std::vector<uint8_t>());
                it = pending.writes.end() - 1;
            }
            // An offset past what has been joined so far is Invalid Offset.
            if (offset > it->second.size()) {
                return error(kInvalidOffset, handle);
            }
            it->second.resize(offset);
            it->second.insert(it->second.end(), part.begin(), part.end());
            AttributeView attribute;
            database_.find(handle, &attribute);
            // The joined length is checked against the attribute's max_length as it grows.
            if (it->second.size() > attribute.max_length) {
                return error(kInvalidAttributeValueLength, handle);
            }
        }
    }
    // On cancel there are no writes, so continue_writes answers at once.
    pending_ = std::move(pending);
    continue_writes();
    return kDone;
}

// Stores the joined values one by one. A host-kept value sends host_write with a response expected
// and returns, and complete_write resumes here. pending.handles names that handle for a possible
// error.
void Server::continue_writes() {
    Pending& pending = *pending_;
    while (!pending.writes.empty()) {
        auto [handle, value] = std::move(pending.writes.front());
        pending.writes.erase(pending.writes.begin());
        AttributeView attribute;
        database_.find(handle, &attribute);
        if (attribute.access.host_writes) {
            pending.handles = {handle};
            host_.host_write(handle, value, true);
            return;
        }
        database_.store(handle, value);
    }
    pending_.reset();
    respond({kExecuteWriteResponse});
}

// Only a pending Write or Execute Write accepts this; otherwise it is counted as dropped. After an
// error, values an Execute Write already stored stay stored.
void Server::complete_write(uint8_t code) {
    if (!pending_ ||
        (pending_->opcode != kWriteRequest && pending_->opcode != kExecuteWriteRequest)) {
        counters_.dropped++;
        return;
    }
    if (code != kNoError) {
        const Pending failed = std::move(*pending_);
        pending_.reset();
        send_error(failed.opcode, failed.handles.empty() ? 0 : failed.handles[0], code);
        return;
    }
    if (pending_->opcode == kWriteRequest) {
        pending_.reset();
        respond({kWriteResponse});
        return;
    }
    continue_writes();
}

// ---- server-initiated ----

Outcome Server::confirmation(std::span<const uint8_t> /*pdu*/) {
    if (!bearer_.busy()) {
        return error(kUnlikelyError, 0);  // a confirmation of nothing: dropped
    }
    // Ending the transaction cancels the bearer's 30 s timer and lets the next indication begin.
    bearer_.end();
    host_.indication_confirmed();
    return kDone;
}

// The value is cut to MTU - 3 (opcode and handle). The result is false once the bearer is closed.
bool Server::notify(uint16_t handle, std::span<const uint8_t> value) {
    ByteWriter out;
    out.u8(kHandleValueNotification).u16(handle).bytes(cut(value, bearer_.mtu() - 3u));
    return bearer_.send(out.take());
}

// begin refuses while an indication awaits its confirmation or after the bearer has closed. A
// missed confirmation reaches the host as transaction_timed_out.
bool Server::indicate(uint16_t handle, std::span<const uint8_t> value) {
    ByteWriter out;
    out.u8(kHandleValueIndication).u16(handle).bytes(cut(value, bearer_.mtu() - 3u));
    return bearer_.begin(out.take());
}

}  // namespace nwp::ble::att
