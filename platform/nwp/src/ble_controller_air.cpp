// The air between the device and its central: L2CAP frames in link-layer data PDUs, and the
// device's ATT server over the NWP's table. The central's end of ATT and SMP is the central's own.
#include <algorithm>
#include <cstring>

#include "att/att.h"
#include "ble_central.h"
#include "ble_controller.h"
#include "common/bytes.h"

namespace nwp {
namespace {

namespace att = ble::att;
namespace l2cap = ble::l2cap;

// True only for an attribute registered with a 16-bit UUID whose type is the primary service or
// characteristic declaration; the short value sits in bytes 2 and 3 of the 128-bit text-order
// form, as in the Bluetooth base UUID layout.
bool is_declaration(const BleAttribute& attribute) {
    if (!attribute.uuid16 || attribute.uuid.size() != 16) {
        return false;
    }
    const uint16_t type = static_cast<uint16_t>((attribute.uuid[2] << 8) | attribute.uuid[3]);
    return type == ble::kPrimaryServiceType || type == ble::kCharacteristicType;
}

ble::Uuid type_of(const BleAttribute& attribute) {
    std::array<uint8_t, 16> text{};
    // Copies at most 16 bytes: a shorter stored UUID is zero-padded and a longer one is cut, so
    // the server always gets a full 128-bit type.
    std::copy_n(attribute.uuid.begin(), std::min<size_t>(attribute.uuid.size(), 16), text.begin());
    return ble::Uuid::from_text_order(text);
}

att::Access access_of(const BleAttribute& attribute) {
    // Declarations are readable and nothing else, whatever property or config bits they carry; for
    // other attributes the property bits give the peer's access, and the config bits decide
    // whether reads and writes go to the firmware.
    if (is_declaration(attribute)) {
        return att::Access{.read = true};
    }
    att::Access access;
    access.read = (attribute.property & RSI_BLE_ATT_PROPERTY_READ) != 0;
    access.write = (attribute.property & RSI_BLE_ATT_PROPERTY_WRITE) != 0;
    access.write_command = (attribute.property & RSI_BLE_ATT_PROPERTY_WRITE_NO_RESPONSE) != 0;
    access.host_reads = (attribute.config & RSI_BLE_ATT_CONFIG_BITMAP_READ_BY_HOST) != 0;
    access.host_writes = (attribute.config & RSI_BLE_ATT_CONFIG_BITMAP_WRITE_TO_HOST) != 0;
    return access;
}

template <typename Record>
void copy_address(Record& record, const BleAddress& address) {
    std::memcpy(record.dev_addr, address.data(), address.size());
}

}  // namespace

// ---- the table as the server's database ----

bool BleController::at_or_after(uint16_t handle, att::AttributeView* out) const {
    // lower_bound lets the server walk the table by asking for the last handle plus one; handles
    // with no attribute are skipped, and false ends the walk.
    auto it = attributes_.lower_bound(handle);
    if (it == attributes_.end()) {
        return false;
    }
    const BleAttribute& attribute = it->second;
    out->handle = attribute.handle;
    out->type = type_of(attribute);
    out->access = access_of(attribute);
    // When the firmware answers reads itself, the view carries an empty value, because the
    // firmware supplies the value through read events.
    out->value = out->access.host_reads ? std::span<const uint8_t>() : attribute.value;
    out->max_length = RSI_BLE_MAX_ATT_VALUE_LEN;
    return true;
}

void BleController::store(uint16_t handle, std::span<const uint8_t> value) {
    // A handle not in the table is ignored without error.
    auto it = attributes_.find(handle);
    if (it != attributes_.end()) {
        it->second.value.assign(value.begin(), value.end());
    }
}

uint64_t BleController::schedule(uint64_t delay_ns, std::function<void()> action) {
    // Ids are the simulation's own event ids, so cancel can pass them straight back.
    return simulation_.schedule_after(delay_ns, std::move(action));
}

void BleController::cancel(uint64_t id) {
    simulation_.cancel(id);
}

// ---- the firmware's side of the server ----

void BleController::host_read(uint16_t handle, uint16_t offset) {
    // Only called while a connection exists, since each connection owns its server. The
    // outstanding read is recorded so that do_read_response and do_att_error_response can check
    // what the firmware answers.
    Connection& link = *connection_;
    link.request = Request::kRead;
    link.request_handle = handle;
    rsi_ble_read_req_t record{};
    copy_address(record, link.reported);
    record.handle = handle;
    // Offset 0 marks a plain read (type 0); any other offset, e.g. 22, marks a read at an offset
    // (type 1).
    record.type = offset == 0 ? 0 : 1;
    record.offset = offset;
    // The record is captured by value because it is delivered later on the NWP task. A missing
    // callback is counted as a dropped event.
    raise([this, record]() mutable {
        if (gatt_.read_request != nullptr) {
            gatt_.read_request(0, &record);
        } else {
            counters_.events_dropped++;
        }
    });
}

void BleController::host_write(uint16_t handle, std::span<const uint8_t> value,
                               bool response_wanted) {
    Connection& link = *connection_;
    // The copy is stored before the event is raised, so the NWP's value reflects the write even if
    // the firmware never answers.
    store(handle, value);  // the NWP keeps its copy of what went to the firmware
    // Only write requests await an answer; write commands leave the outstanding request as it was.
    if (response_wanted) {
        link.request = Request::kWrite;
        link.request_handle = handle;
    }
    rsi_ble_event_write_t record{};
    copy_address(record, link.reported);
    // The handle goes out little-endian, e.g. 0x0123 becomes 0x23, 0x01.
    record.handle[0] = static_cast<uint8_t>(handle);
    record.handle[1] = static_cast<uint8_t>(handle >> 8);
    // A value longer than the record's buffer is cut to its size, and length reports the cut size.
    record.length = static_cast<uint8_t>(std::min(value.size(), sizeof(record.att_value)));
    record.pkt_type = response_wanted ? RSI_BLE_WRITE_REQUEST_EVENT : RSI_BLE_WRITE_CMD_EVENT;
    std::copy_n(value.begin(), record.length, record.att_value);
    raise([this, record]() mutable {
        if (gatt_.write != nullptr) {
            gatt_.write(0, &record);
        } else {
            counters_.events_dropped++;
        }
    });
}

void BleController::mtu_exchanged(uint16_t mtu) {
    rsi_ble_event_mtu_t record{};
    copy_address(record, connection_->reported);
    record.mtu_size = mtu;
    raise([this, record]() mutable {
        if (gatt_.mtu != nullptr) {
            gatt_.mtu(&record);
        } else {
            counters_.events_dropped++;
        }
    });
}

void BleController::indication_confirmed() {
    // Cleared before the event is queued, so the firmware may indicate again as soon as its
    // confirmation callback runs.
    connection_->indication_outstanding = false;
    rsi_ble_set_att_resp_t record{};
    copy_address(record, connection_->reported);
    raise([this, record]() mutable {
        if (gatt_.indication_confirmation != nullptr) {
            gatt_.indication_confirmation(0, &record);
        } else {
            counters_.events_dropped++;
        }
    });
}

void BleController::transaction_timed_out() {
    // The bearer is closed for the rest of the connection: the indication stays outstanding, so
    // the firmware's next one finds no buffer, as the NWP reports a dead bearer.
}

int32_t BleController::do_read_response(const BleAddress& address, uint8_t /*type*/,
                                        uint16_t handle, uint16_t /*offset*/,
                                        std::vector<uint8_t> data) {
    // type and offset are not checked. The answer is taken only for the outstanding read of the
    // same handle.
    if (!connection_ || !matches(*connection_, address)) {
        return RSI_ERROR_BLE_DEV_NOT_CONNECTED;
    }
    Connection& link = *connection_;
    if (link.request != Request::kRead || link.request_handle != handle) {
        return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    }
    // The request is cleared before the server completes, so a second answer is disallowed.
    link.request = Request::kNone;
    link.att->complete_read(data);
    return RSI_SUCCESS;
}

int32_t BleController::do_write_response(const BleAddress& address, uint8_t /*type*/) {
    if (!connection_ || !matches(*connection_, address)) {
        return RSI_ERROR_BLE_DEV_NOT_CONNECTED;
    }
    Connection& link = *connection_;
    // Unlike the read answer, this does not compare handles: any outstanding write request is
    // completed.
    if (link.request != Request::kWrite) {
        return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    }
    link.request = Request::kNone;
    link.att->complete_write();
    return RSI_SUCCESS;
}

int32_t BleController::do_att_error_response(const BleAddress& address, uint16_t handle,
                                             uint8_t opcode, uint8_t error) {
    if (!connection_ || !matches(*connection_, address)) {
        return RSI_ERROR_BLE_DEV_NOT_CONNECTED;
    }
    Connection& link = *connection_;
    // Read and read-blob errors must match the outstanding read's handle. Write and prepare-write
    // errors only need a write to be outstanding. Any other opcode is disallowed.
    const bool read = opcode == att::kReadRequest || opcode == att::kReadBlobRequest;
    const bool write = opcode == att::kWriteRequest || opcode == att::kPrepareWriteRequest;
    if (read && link.request == Request::kRead && link.request_handle == handle) {
        link.request = Request::kNone;
        link.att->complete_read({}, error);
        return RSI_SUCCESS;
    }
    if (write && link.request == Request::kWrite) {
        link.request = Request::kNone;
        link.att->complete_write(error);
        return RSI_SUCCESS;
    }
    return RSI_ERROR_BLE_COMMAND_DISALLOWED;
}

// ---- L2CAP on the air ----

void BleController::start_att(Connection& link) {
    // The controller serves as the server's database, host and clock. The server's PDUs leave on
    // the ATT fixed channel, and it offers kBleNwpMtu (240).
    att::Database& database = *this;
    att::ServerHost& host = *this;
    att::Clock& clock = *this;
    link.att = std::make_unique<att::Server>(
        database, host, clock,
        [this](std::vector<uint8_t> pdu) { device_send(l2cap::kAttChannel, std::move(pdu)); },
        kBleNwpMtu);
}

void BleController::central_send(uint16_t channel, std::vector<uint8_t> payload) {
    if (!connection_) {
        return;
    }
    // Fragmented at the connection's data length at the time of sending. The PDUs arrive one
    // connection event later.
    auto pdus = l2cap::fragment(channel, payload, connection_->max_tx_octets);
    after(connection_event(), [this, pdus](Connection& link) { carry(link, pdus, true); });
}

void BleController::device_send(uint16_t channel, std::vector<uint8_t> payload) {
    if (!connection_) {
        return;
    }
    auto pdus = l2cap::fragment(channel, payload, connection_->max_tx_octets);
    // While a connection event is being run, the device's answers travel in that same event
    // instead of waiting for the next one.
    if (at_connection_event_) {
        carry(*connection_, pdus, false);
        return;
    }
    after(connection_event(), [this, pdus](Connection& link) { carry(link, pdus, false); });
}

void BleController::carry(Connection& link, const std::vector<ble::ll::DataPdu>& pdus,
                          bool to_device) {
    // The generation is checked before each PDU because a frame delivered earlier may close the
    // connection. The rest of the PDUs are then dropped, as are PDUs of an older connection.
    const uint64_t generation = link.generation;
    for (const ble::ll::DataPdu& pdu : pdus) {
        if (!connection_ || connection_->generation != generation) {
            return;
        }
        // Each direction has its own reassembler; a frame comes out only when its last fragment
        // has been pushed.
        l2cap::Reassembler& joined = to_device ? link.at_device : link.at_central;
        if (auto frame = joined.push(pdu)) {
            if (to_device) {
                device_receive(link, *frame);
            } else {
                central_receive(link, *frame);
            }
        }
    }
}

void BleController::device_receive(Connection& link, const l2cap::Frame& frame) {
    switch (frame.channel) {
        case l2cap::kAttChannel:
            link.att->receive(frame.payload);
            break;
        case l2cap::kSignallingChannel:
            // Signalling frames the helper answers are replied to on the same channel. Otherwise
            // nothing is sent.
            if (auto answer = l2cap::answer_signalling(frame.payload)) {
                device_send(l2cap::kSignallingChannel, std::move(*answer));
            }
            break;
        case l2cap::kSmpChannel:
            link.smp->receive(frame.payload);
            break;
        default:
            // Frames on any other channel are dropped silently.
            break;  // no other fixed channel is served
    }
}

// ---- the central's end ----

bool BleController::link_address(BleAddress* address, bool* random) const {
    // The address is reported as random whenever the connection's local address differs from the
    // public one.
    if (!connection_) {
        return false;
    }
    *address = connection_->local_address;
    *random = connection_->local_address != world_.address;
    return true;
}

void BleController::air_send_l2cap(BleCentral& central, uint16_t channel,
                                   std::vector<uint8_t> payload) {
    // Frames from a central that is not on the current connection are ignored.
    if (connection_ && connection_->central == &central) {
        central_send(channel, std::move(payload));
    }
}

void BleController::central_receive(Connection& link, const l2cap::Frame& frame) {
    // A central's L2CAP sink, when set, takes every frame in place of its own on_l2cap handling.
    if (link.central->l2cap_sink()) {
        link.central->l2cap_sink()(frame.channel, frame.payload);
        return;
    }
    link.central->on_l2cap(frame.channel, frame.payload);
}

}  // namespace nwp
