/*
 * Simulates a BLE central working against the controller: it scans, connects, runs ATT requests
 * one at a time, drives SMP pairing through an initiator it owns, and replays a configured script
 * of steps. Every timed callback captures the link_ counter, which each connect and reset bumps,
 * so callbacks left from an earlier link do nothing. ATT requests wait in att_queue_ and only the
 * front one is on the air; each response is matched against it, and finish_att pops it and sends
 * the next. Everything that happens is appended to records_ as a timestamped event, which count,
 * last and received then query.
 */
#include "ble_central.h"

#include <algorithm>
#include <cstdio>

#include "att/att.h"
#include "common/bytes.h"
#include "l2cap/l2cap.h"
#include "smp/smp.h"

namespace nwp {
namespace {

constexpr sim::Nanoseconds kAttTimeoutNs = 30 * sim::kNsPerSecond;
// From the first advertising event to the connection request.
constexpr sim::Nanoseconds kInitiatorDelay = 5 * sim::kNsPerMs;
// Blob reads stop once the collected value reaches this many bytes, even if the last response was
// full.
constexpr size_t kLongestRead = 512;

namespace att = ble::att;
namespace smp = ble::smp;

// A UUID as the rest of the simulator writes it: 16 bytes in text order.
std::vector<uint8_t> text_order(const ble::Uuid& uuid) {
    // The bytes from ble::Uuid are copied back to front to give text order.
    return std::vector<uint8_t>(uuid.bytes().rbegin(), uuid.bytes().rend());
}

sim::Nanoseconds ms(uint64_t milliseconds) {
    return milliseconds * sim::kNsPerMs;
}

std::string hex(const std::vector<uint8_t>& data) {
    std::string text;
    char byte[3];
    for (uint8_t value : data) {
        std::snprintf(byte, sizeof(byte), "%02x", value);
        text += byte;
    }
    // An empty value prints as a dash, so describe always has a token in that place.
    return text.empty() ? "-" : text;
}

}  // namespace

const char* to_string(BleCentralEvent event) {
    switch (event) {
        case BleCentralEvent::kConnected:
            return "connected";
        case BleCentralEvent::kConnectFailed:
            return "connect-failed";
        case BleCentralEvent::kDisconnected:
            return "disconnected";
        case BleCentralEvent::kMtu:
            return "mtu";
        case BleCentralEvent::kDiscovered:
            return "discovered";
        case BleCentralEvent::kPhy:
            return "phy";
        case BleCentralEvent::kDataLength:
            return "data-length";
        case BleCentralEvent::kNotification:
            return "notification";
        case BleCentralEvent::kIndication:
            return "indication";
        case BleCentralEvent::kReadResult:
            return "read";
        case BleCentralEvent::kWriteResult:
            return "write";
        case BleCentralEvent::kSecurityRequest:
            return "security-request";
        case BleCentralEvent::kEncrypted:
            return "encrypted";
        case BleCentralEvent::kEncryptionFailed:
            return "encryption-failed";
        case BleCentralEvent::kPaired:
            return "paired";
        case BleCentralEvent::kPairingFailed:
            return "pairing-failed";
        case BleCentralEvent::kUnexpected:
            return "unexpected";
        case BleCentralEvent::kScriptStopped:
            return "script-stopped";
    }
    return "?";
}

BleCentral::BleCentral(BleController& controller, WorldBleCentral configuration)
    : controller_(controller),
      simulation_(controller.simulation()),
      config_(std::move(configuration)) {
    // A configured irk equal to a default-constructed key is replaced by one derived from the
    // address, so each such central still gets its own. For example, byte 6 becomes address[0] XOR
    // 0xCF, and byte 15 becomes address[3] XOR 0x0E once the sum is cut to 8 bits.
    if (config_.irk == BleKey{}) {
        for (size_t i = 0; i < config_.irk.size(); ++i) {
            config_.irk[i] = static_cast<uint8_t>(config_.address[i % 6] ^ (0xA5 + 7 * i));
        }
    }
    own_address_ = config_.address;
    own_random_ = config_.random_address;
    // The first script step is scheduled from construction, after its own delay.
    script_start_step();
}

// ---- records ----

void BleCentral::record(BleCentralRecord entry) {
    // The time is stamped here, so whatever the caller put in at is overwritten.
    entry.at = simulation_.now();
    records_.push_back(std::move(entry));
    if (record_observer_) {
        record_observer_(records_.back());
    }
}

bool BleCentral::send_l2cap(uint16_t channel, std::vector<uint8_t> payload) {
    if (!connected()) {
        return false;
    }
    controller_.air_send_l2cap(*this, channel, std::move(payload));
    return true;
}

void BleCentral::record(BleCentralEvent event, uint16_t handle, uint16_t value, uint8_t status,
                        std::vector<uint8_t> data, std::string text) {
    record(BleCentralRecord{event, 0, handle, value, status, std::move(data), std::move(text)});
}

size_t BleCentral::count(BleCentralEvent event) const {
    return static_cast<size_t>(
        std::count_if(records_.begin(), records_.end(),
                      [event](const BleCentralRecord& r) { return r.event == event; }));
}

// Searches from the back, so it returns the newest matching record, or null when there is none.
const BleCentralRecord* BleCentral::last(BleCentralEvent event) const {
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        if (it->event == event) {
            return &*it;
        }
    }
    return nullptr;
}

std::vector<std::vector<uint8_t>> BleCentral::received(uint16_t handle) const {
    std::vector<std::vector<uint8_t>> values;
    for (const BleCentralRecord& r : records_) {
        if ((r.event == BleCentralEvent::kNotification ||
             r.event == BleCentralEvent::kIndication) &&
            r.handle == handle) {
            values.push_back(r.data);
        }
    }
    return values;
}

std::string BleCentral::describe(const BleCentralRecord& r) const {
    char stamp[32];
    // Seconds and milliseconds of r.at; for example 1234567890 ns prints as 1.234.
    std::snprintf(stamp, sizeof(stamp), "%llu.%03llu",
                  static_cast<unsigned long long>(r.at / sim::kNsPerSecond),
                  static_cast<unsigned long long>((r.at / sim::kNsPerMs) % 1000));
    char handle[16];
    std::snprintf(handle, sizeof(handle), "0x%04X", r.handle);
    char status[16];
    std::snprintf(status, sizeof(status), "0x%02X", r.status);
    std::string text = std::string(stamp) + " " + to_string(r.event);
    switch (r.event) {
        case BleCentralEvent::kNotification:
        case BleCentralEvent::kIndication:
            text += std::string(" ") + handle + " " + hex(r.data);
            break;
        case BleCentralEvent::kReadResult:
            text += std::string(" ") + handle + " " +
                    (r.status == 0 ? hex(r.data) : std::string("error ") + status);
            break;
        case BleCentralEvent::kWriteResult:
            text += std::string(" ") + handle + " " +
                    (r.status == 0 ? "ok" : std::string("error ") + status);
            break;
        case BleCentralEvent::kDisconnected:
        case BleCentralEvent::kEncryptionFailed:
        case BleCentralEvent::kPairingFailed:
            text += std::string(" reason ") + status;
            break;
        case BleCentralEvent::kMtu:
        case BleCentralEvent::kDiscovered:
        case BleCentralEvent::kDataLength:
            text += " " + std::to_string(r.value);
            break;
        case BleCentralEvent::kPhy:
            // For kPhy the rx PHY is carried in the status byte, which is where on_phy records it.
            text += " tx " + std::to_string(r.value) + " rx " + std::to_string(r.status);
            break;
        case BleCentralEvent::kEncrypted:
            text += r.value != 0 ? " secure-connections" : " legacy";
            break;
        default:
            break;
    }
    if (!r.text.empty()) {
        text += " (" + r.text + ")";
    }
    return text;
}

sim::Nanoseconds BleCentral::air_delay() const {
    // The connection interval counts 1.25 ms units: an interval of 24 gives 30 ms, which
    // disconnect uses as the time for one hop over the air.
    return static_cast<sim::Nanoseconds>(config_.connection_interval) * 1'250'000;
}

// ---- scanning and connecting ----

std::optional<BleAdvertisement> BleCentral::scan() {
    std::optional<BleAdvertisement> ad = controller_.advertisement();
    if (!ad) {
        return std::nullopt;
    }
    // Policies 1 and 3 answer scan requests only from the accept list. A central without
    // privacy scans from its own address, before its first connection too.
    const BleAddress& scanner = config_.privacy ? own_address_ : config_.address;
    const bool scanner_random = config_.privacy ? own_random_ : config_.random_address;
    const bool filtered =
        (ad->filter_policy & 1) != 0 && !controller_.accepts(scanner, scanner_random);
    if (!ad->scannable || filtered) {
        ad->scan_response.clear();
    }
    return ad;
}

bool BleCentral::connect(uint32_t give_up_ms) {
    if (state_ != State::kIdle) {
        return false;
    }
    state_ = State::kConnecting;
    // Bumping link_ cancels any callbacks scheduled for a previous attempt or connection.
    ++link_;
    connect_until_ = simulation_.now() + ms(give_up_ms);
    if (config_.privacy) {
        // With privacy, each attempt uses a fresh resolvable private address made from the irk and
        // 24 random bits, low byte first.
        uint8_t prand[3];
        controller_.random_bytes(prand, sizeof(prand));
        own_address_ =
            BleController::make_rpa(config_.irk, prand[0] | (prand[1] << 8) | (prand[2] << 16));
        own_random_ = true;
    } else {
        own_address_ = config_.address;
        own_random_ = config_.random_address;
    }
    const uint64_t link = link_;
    // Two callbacks race. The first tries the connection after the initiator delay; the second
    // gives up at connect_until_ if the central is still connecting. Both check link_, so a later
    // attempt is left alone.
    simulation_.schedule_after(kInitiatorDelay, [this, link] {
        if (link_ == link) {
            try_connect();
        }
    });
    simulation_.schedule_at(connect_until_, [this, link] {
        if (link_ == link && state_ == State::kConnecting) {
            state_ = State::kIdle;
            record(BleCentralEvent::kConnectFailed, 0, 0, 0, {},
                   "the device did not take the connection");
            // The script is stopped only when its current waiting step is the connect; otherwise
            // the failure is only recorded.
            if (script_waiting_ && script_running() &&
                config_.script[script_index_].action == BleScriptAction::kConnect) {
                script_stop("connect failed");
            }
        }
    });
    return true;
}

void BleCentral::try_connect() {
    if (state_ != State::kConnecting) {
        return;
    }
    // When air_connect returns false, the state stays kConnecting and on_advertising_changed
    // retries later.
    if (controller_.air_connect(*this, own_address_, own_random_)) {
        connected_now();
    }
    // Otherwise it keeps listening: a change of the device's advertising brings it back here.
}

void BleCentral::on_advertising_changed() {
    if (state_ != State::kConnecting) {
        return;
    }
    const uint64_t link = link_;
    // Each advertising change schedules another try; stale ones are filtered out by link_ and by
    // try_connect's state check.
    simulation_.schedule_after(kInitiatorDelay, [this, link] {
        if (link_ == link) {
            try_connect();
        }
    });
}

void BleCentral::connected_now() {
    // mtu_exchanged_ and tried_bond_ are reset only here, not in reset_link, so they hold for one
    // connection. The MTU starts again at the ATT default of 23.
    state_ = State::kConnected;
    mtu_ = 23;
    mtu_exchanged_ = false;
    encrypted_ = false;
    pairing_ = false;
    tried_bond_ = false;
    held_indication_ = false;
    att_queue_.clear();
    att_busy_ = false;
    discovered_ = false;
    // The initiator is built now, so it takes this connection's own and device addresses; it must
    // exist before any SMP PDU arrives.
    start_initiator();
    record(BleCentralEvent::kConnected, 0, 0, 0, {}, "from " + format_ble_address(own_address_));
    // A host stack of its own (an L2CAP sink) decides for itself what to ask.
    if (!l2cap_sink_) {
        if (config_.mtu > 23) {
            exchange_mtu();
        }
        discover();
    }
    script_done(BleScriptAction::kConnect);
}

void BleCentral::reset_link() {
    state_ = State::kIdle;
    // Used by cancel, vanish and disconnect. Bumping link_ makes the pending ATT, pairing and
    // disconnect timers of this link do nothing.
    ++link_;
    att_queue_.clear();
    att_busy_ = false;
    encrypted_ = false;
    pairing_ = false;
    held_indication_ = false;
    discovered_ = false;
    initiator_.reset();
}

bool BleCentral::disconnect() {
    if (state_ == State::kConnecting) {
        reset_link();
        record(BleCentralEvent::kConnectFailed, 0, 0, 0, {}, "cancelled");
        return true;
    }
    if (!connected()) {
        return false;
    }
    const uint64_t link = link_;
    // The local disconnect takes one connection interval to reach the device. The device is told
    // remote-user, while the central records local-host.
    simulation_.schedule_after(air_delay(), [this, link] {
        if (link_ == link && connected()) {
            controller_.air_disconnect(*this, kBleReasonRemoteUser);
            on_disconnected(kBleReasonLocalHost);
        }
    });
    return true;
}

bool BleCentral::vanish() {
    if (!connected()) {
        return false;
    }
    // The central forgets the link and records a supervision timeout at once. The device only
    // learns of it after the supervision timeout, which counts 10 ms units: 400 gives 4 s.
    reset_link();
    record(BleCentralEvent::kDisconnected, 0, 0, kBleReasonSupervisionTimeout, {}, "out of range");
    const sim::Nanoseconds timeout =
        static_cast<sim::Nanoseconds>(config_.supervision_timeout) * 10 * sim::kNsPerMs;
    simulation_.schedule_after(timeout, [this] {
        // The delayed disconnect applies only if the controller still has this central as its
        // connection.
        if (controller_.connected_central() == this) {
            controller_.air_disconnect(*this, kBleReasonSupervisionTimeout);
        }
    });
    if (script_waiting_ && script_running()) {
        script_stop("out of range");
    }
    return true;
}

void BleCentral::on_disconnected(uint8_t reason) {
    // Only a live connection is torn down, so a repeated report, or one for a link that vanished,
    // is ignored.
    if (state_ != State::kConnected) {
        return;
    }
    reset_link();
    record(BleCentralEvent::kDisconnected, 0, 0, reason);
    if (script_waiting_ && script_running()) {
        // A disconnect the script asked for completes its step; any other disconnect stops the
        // script.
        if (config_.script[script_index_].action == BleScriptAction::kDisconnect) {
            script_done(BleScriptAction::kDisconnect);
        } else {
            script_stop("disconnected");
        }
    }
}

// ---- link procedures ----

bool BleCentral::exchange_mtu(uint16_t mtu) {
    // Only one exchange happens per link. A second call returns false, which the script's mtu step
    // treats as done.
    if (!connected() || mtu_exchanged_) {
        return false;
    }
    mtu_exchanged_ = true;
    AttRequest request;
    request.kind = Att::kMtu;
    // Zero means the configured MTU.
    request.mtu = mtu != 0 ? mtu : config_.mtu;
    queue_att(std::move(request));
    return true;
}

void BleCentral::on_mtu_response(uint16_t server_mtu) {
    // Both ends use the smaller of the two, never below the default.
    const uint16_t asked = att_queue_.front().mtu;
    mtu_ = std::max(att::kDefaultMtu, std::min(asked, server_mtu));
    record(BleCentralEvent::kMtu, 0, mtu_);
    finish_att();
    script_done(BleScriptAction::kMtu);
}

bool BleCentral::discover() {
    if (!connected()) {
        return false;
    }
    AttRequest request;
    request.kind = Att::kDiscover;
    queue_att(std::move(request));
    return true;
}

void BleCentral::on_discovery_response(const std::vector<uint8_t>& pdu) {
    // The discovery helper returns the next request PDU, or an empty one once discovery is over.
    std::vector<uint8_t> next = discovery_.on_response(pdu);
    if (next.empty()) {
        finish_discovery();
        return;
    }
    // Each discovery round trip re-arms the timeout, so the 30 s limit applies to each request
    // rather than to the whole discovery.
    arm_att_timeout();
    send_att(std::move(next));
}

void BleCentral::finish_discovery() {
    characteristics_.clear();
    for (const att::DiscoveredCharacteristic& found : discovery_.characteristics()) {
        BleDiscoveredCharacteristic c;
        c.uuid = text_order(found.uuid);
        c.properties = found.properties;
        c.value_handle = found.value_handle;
        c.cccd_handle = found.cccd_handle;
        characteristics_.push_back(std::move(c));
    }
    discovered_ = true;
    record(BleCentralEvent::kDiscovered, 0, static_cast<uint16_t>(characteristics_.size()), 0, {},
           discovery_.malformed() ? "cut short by an answer it did not expect" : "");
    finish_att();
    // A script step that needed handles by UUID or a CCCD was parked until now and is run again.
    if (script_awaits_discovery_ && script_running()) {
        script_awaits_discovery_ = false;
        script_run_step();
    }
}

bool BleCentral::update_phy(uint8_t tx_phy, uint8_t rx_phy) {
    // Each PHY argument is a bit mask from 1 to 7; zero or any higher bit is refused.
    if (!connected() || tx_phy == 0 || tx_phy > 7 || rx_phy == 0 || rx_phy > 7) {
        return false;
    }
    controller_.air_update_phy(*this, tx_phy, rx_phy);
    return true;
}

bool BleCentral::update_data_length(uint16_t octets) {
    // Data length must be 27 to 251 octets, and the configuration must enable the extension.
    if (!connected() || octets < 27 || octets > 251 || !config_.data_length_extension) {
        return false;
    }
    controller_.air_update_data_length(*this, octets);
    return true;
}

bool BleCentral::update_connection(uint16_t interval, uint16_t latency, uint16_t timeout) {
    // The interval counts 1.25 ms units and the timeout 10 ms units. The timeout in microseconds
    // must exceed twice the interval times (1 + latency). For example, interval 24, latency 0 and
    // timeout 10 give 100000 > 60000, which passes; with latency 4 the right side is 300000, which
    // fails.
    const bool valid = interval >= 6 && interval <= 3200 && latency <= 499 && timeout >= 10 &&
                       timeout <= 3200 &&
                       uint32_t{timeout} * 10 * 1000 > (1u + latency) * interval * 1250u * 2;
    if (!connected() || !valid) {
        return false;
    }
    // Only the interval and timeout are kept in the configuration; air_delay and vanish read them.
    config_.connection_interval = interval;
    config_.supervision_timeout = timeout;
    controller_.air_update_connection(*this, interval, latency, timeout);
    return true;
}

void BleCentral::on_phy(uint8_t tx, uint8_t rx) {
    if (connected()) {
        record(BleCentralEvent::kPhy, 0, tx, rx);
    }
}

void BleCentral::on_data_length(uint16_t octets) {
    if (connected()) {
        record(BleCentralEvent::kDataLength, 0, octets);
    }
}

// ---- ATT requests, one at a time ----

void BleCentral::queue_att(AttRequest request) {
    att_queue_.push_back(std::move(request));
    // A request goes out at once only when none is outstanding; otherwise finish_att sends it
    // later.
    if (!att_busy_) {
        send_next_att();
    }
}

void BleCentral::send_next_att() {
    if (att_queue_.empty() || !connected()) {
        return;
    }
    att_busy_ = true;
    arm_att_timeout();
    const AttRequest& request = att_queue_.front();
    ble::ByteWriter out;
    switch (request.kind) {
        case Att::kMtu:
            out.u8(att::kExchangeMtuRequest).u16(request.mtu);
            break;
        case Att::kDiscover:
            // Discovery and reads build their own PDUs and return early.
            send_att(discovery_.start());
            return;
        case Att::kRead:
            // A read starts with an empty buffer, and each blob response appends to it.
            read_buffer_.clear();
            read_offset_ = 0;
            send_read(request.handle, 0);
            return;
        case Att::kWrite:
            out.u8(att::kWriteRequest).u16(request.handle).bytes(request.value);
            break;
        case Att::kNone:
            return;  // never queued: it only says no request is outstanding
    }
    send_att(out.take());
}

void BleCentral::send_att(std::vector<uint8_t> pdu) {
    controller_.air_send_l2cap(*this, ble::l2cap::kAttChannel, std::move(pdu));
}

void BleCentral::send_read(uint16_t handle, uint16_t offset) {
    ble::ByteWriter out;
    out.u8(offset == 0 ? att::kReadRequest : att::kReadBlobRequest).u16(handle);
    if (offset != 0) {
        out.u16(offset);
    }
    send_att(out.take());
}

void BleCentral::on_l2cap(uint16_t channel, const std::vector<uint8_t>& payload) {
    // An empty payload has no opcode to dispatch on, so it is dropped.
    if (!connected() || payload.empty()) {
        return;
    }
    if (channel == ble::l2cap::kAttChannel) {
        on_att(payload);
    } else if (channel == ble::l2cap::kSmpChannel && payload[0] == smp::kSecurityRequest) {
        on_security_request();  // the device asks; what the phone does is its own choice
    } else if (channel == ble::l2cap::kSmpChannel && initiator_) {
        initiator_->receive(payload);
    }
}

void BleCentral::on_att(const std::vector<uint8_t>& pdu) {
    // The kind of the outstanding request decides how a response is read; kNone means nothing is
    // outstanding.
    const Att asked = att_busy_ ? att_queue_.front().kind : Att::kNone;
    ble::ByteReader in(std::span<const uint8_t>(pdu).subspan(1));
    const uint8_t opcode = pdu[0];
    if (opcode == att::kHandleValueNotification || opcode == att::kHandleValueIndication) {
        const uint16_t handle = in.u16();
        // The value starts after the opcode and the 2-byte handle. The min keeps begin+3 inside a
        // PDU shorter than 3 bytes, and in.ok() then reports the missing handle.
        std::vector<uint8_t> value(pdu.begin() + std::min<size_t>(pdu.size(), 3), pdu.end());
        if (!in.ok()) {
            record(BleCentralEvent::kUnexpected, 0, 0, 0, pdu, "a value without a handle");
        } else if (opcode == att::kHandleValueNotification) {
            on_notification(handle, value);
        } else {
            on_indication(handle, value);
        }
        return;
    }
    // An error response of any other size falls through to the unexpected branch below. During
    // discovery, the error goes back to the discovery helper as its response.
    if (opcode == att::kErrorResponse && pdu.size() == att::kErrorResponseSize) {
        const uint8_t request = in.u8();
        const uint16_t handle = in.u16();
        if (asked == Att::kDiscover) {
            on_discovery_response(pdu);
        } else {
            on_att_error(request, handle, in.u8());
        }
        return;
    }
    const std::vector<uint8_t> rest(pdu.begin() + 1, pdu.end());
    if (asked == Att::kMtu && opcode == att::kExchangeMtuResponse && pdu.size() == 3) {
        on_mtu_response(in.u16());
    } else if (asked == Att::kDiscover &&
               (opcode == att::kReadByGroupTypeResponse || opcode == att::kReadByTypeResponse ||
                opcode == att::kFindInformationResponse)) {
        on_discovery_response(pdu);
    } else if (asked == Att::kRead &&
               (opcode == att::kReadResponse || opcode == att::kReadBlobResponse)) {
        // Read and blob responses both carry raw value bytes after the opcode; a status of 0 means
        // success.
        on_read_response(att_queue_.front().handle, 0, rest);
    } else if (asked == Att::kWrite && opcode == att::kWriteResponse && pdu.size() == 1) {
        on_write_response(att_queue_.front().handle, 0);
    } else {
        record(BleCentralEvent::kUnexpected, 0, opcode, 0, pdu, "an ATT PDU nobody asked for");
    }
}

void BleCentral::on_att_error(uint8_t request, uint16_t handle, uint8_t code) {
    if (!att_busy_) {
        record(BleCentralEvent::kUnexpected, handle, request, code, {},
               "an error nobody asked for");
        return;
    }
    switch (att_queue_.front().kind) {
        case Att::kMtu:
            on_mtu_response(att::kDefaultMtu);  // a server without the exchange stays at 23
            break;
        case Att::kRead:
            on_read_response(handle, code, {});
            break;
        case Att::kWrite:
            on_write_response(handle, code);
            break;
        case Att::kDiscover:
        // Discovery errors are handled in on_att, so this case does nothing.
        case Att::kNone:
            break;
    }
}

void BleCentral::arm_att_timeout() {
    // Each arm takes a new serial. A later arm or finish_att makes earlier timers stale, so only
    // the latest one can fire.
    const uint64_t serial = ++att_serial_;
    const uint64_t link = link_;
    simulation_.schedule_after(kAttTimeoutNs, [this, serial, link] {
        if (link_ != link || !att_busy_ || att_serial_ != serial) {
            return;
        }
        const AttRequest request = att_queue_.front();
        switch (request.kind) {
            case Att::kMtu:
                record(BleCentralEvent::kUnexpected, 0, 0, kAttNoAnswer, {}, "no MTU answer");
                break;
            case Att::kDiscover:
                record(BleCentralEvent::kUnexpected, 0, 0, kAttNoAnswer, {}, "no discovery answer");
                break;
            case Att::kRead:
                // A timed-out read still reports whatever blob parts were collected, with
                // kAttNoAnswer as its status.
                record(BleCentralEvent::kReadResult, request.handle, 0, kAttNoAnswer, read_buffer_);
                break;
            case Att::kWrite:
                record(BleCentralEvent::kWriteResult, request.handle, 0, kAttNoAnswer, {},
                       request.cccd ? "subscription" : "");
                break;
            case Att::kNone:
                break;
        }
        // Pops the timed-out request so the queue can go on.
        finish_att();
        if (script_waiting_ && script_running()) {
            script_stop("no answer within 30 s");
        }
    });
}

void BleCentral::finish_att() {
    att_queue_.pop_front();
    att_busy_ = false;
    // Bumping the serial here voids the timer of the finished request.
    ++att_serial_;
    send_next_att();
}

bool BleCentral::read(uint16_t handle) {
    if (!connected() || handle == 0) {
        return false;
    }
    AttRequest request;
    request.kind = Att::kRead;
    request.handle = handle;
    queue_att(std::move(request));
    return true;
}

void BleCentral::on_read_response(uint16_t handle, uint8_t status,
                                  const std::vector<uint8_t>& data) {
    if (!connected()) {
        return;
    }
    // The response must match the front request and its handle. Otherwise it is recorded as
    // unexpected, and the request stays outstanding.
    if (!att_busy_ || att_queue_.front().kind != Att::kRead ||
        att_queue_.front().handle != handle) {
        record(BleCentralEvent::kUnexpected, handle, 0, status, data,
               "read response nobody asked for");
        return;
    }
    if (status == 0) {
        read_buffer_.insert(read_buffer_.end(), data.begin(), data.end());
        // A full response means there may be more: go on with a blob read.
        if (data.size() == mtu_ - 1u && read_buffer_.size() < kLongestRead) {
            read_offset_ = static_cast<uint16_t>(read_buffer_.size());
            arm_att_timeout();
            send_read(handle, read_offset_);
            return;
        }
    }
    record(BleCentralEvent::kReadResult, handle, 0, status, read_buffer_);
    finish_att();
    script_done(BleScriptAction::kRead);
}

bool BleCentral::write(uint16_t handle, std::vector<uint8_t> value) {
    // A write request carries an opcode and a 2-byte handle, so with an MTU of 23 the value can be
    // at most 20 bytes.
    if (!connected() || handle == 0 || value.size() + 3 > mtu_) {
        return false;
    }
    AttRequest request;
    request.kind = Att::kWrite;
    request.handle = handle;
    request.value = std::move(value);
    queue_att(std::move(request));
    return true;
}

bool BleCentral::write_command(uint16_t handle, std::vector<uint8_t> value) {
    if (!connected() || handle == 0 || value.size() + 3 > mtu_) {
        return false;
    }
    // Write commands bypass the queue and get no response, so they can go out while a request is
    // outstanding.
    ble::ByteWriter out;
    out.u8(att::kWriteCommand).u16(handle).bytes(value);
    send_att(out.take());
    return true;
}

void BleCentral::on_write_response(uint16_t handle, uint8_t status) {
    if (!connected()) {
        return;
    }
    if (!att_busy_ || att_queue_.front().kind != Att::kWrite ||
        att_queue_.front().handle != handle) {
        record(BleCentralEvent::kUnexpected, handle, 0, status, {},
               "write response nobody asked for");
        return;
    }
    const bool cccd = att_queue_.front().cccd;
    record(BleCentralEvent::kWriteResult, handle, 0, status, {}, cccd ? "subscription" : "");
    finish_att();
    // Both the subscribe and the unsubscribe step are offered the result; script_done ignores the
    // one that is not the current step.
    if (cccd) {
        script_done(BleScriptAction::kSubscribe);
        script_done(BleScriptAction::kUnsubscribe);
    } else {
        script_done(BleScriptAction::kWrite);
    }
}

bool BleCentral::subscribe(uint16_t value_handle, bool indications) {
    for (const BleDiscoveredCharacteristic& c : characteristics_) {
        if (c.value_handle == value_handle && c.cccd_handle != 0 && connected()) {
            AttRequest request;
            request.kind = Att::kWrite;
            request.handle = c.cccd_handle;
            // CCCD value in little-endian order: 0x0002 enables indications and 0x0001 enables
            // notifications.
            request.value = {static_cast<uint8_t>(indications ? 0x02 : 0x01), 0x00};
            request.cccd = true;
            queue_att(std::move(request));
            return true;
        }
    }
    return false;
}

bool BleCentral::unsubscribe(uint16_t value_handle) {
    for (const BleDiscoveredCharacteristic& c : characteristics_) {
        if (c.value_handle == value_handle && c.cccd_handle != 0 && connected()) {
            AttRequest request;
            request.kind = Att::kWrite;
            request.handle = c.cccd_handle;
            request.value = {0x00, 0x00};
            request.cccd = true;
            queue_att(std::move(request));
            return true;
        }
    }
    return false;
}

void BleCentral::on_notification(uint16_t handle, const std::vector<uint8_t>& data) {
    if (connected()) {
        record(BleCentralEvent::kNotification, handle, 0, 0, data);
    }
}

void BleCentral::on_indication(uint16_t handle, const std::vector<uint8_t>& data) {
    if (!connected()) {
        return;
    }
    record(BleCentralEvent::kIndication, handle, 0, 0, data);
    // Without automatic confirmation, the indication is held until confirm_indication is called.
    if (config_.confirm_indications) {
        send_att({att::kHandleValueConfirmation});
    } else {
        held_indication_ = true;
    }
}

bool BleCentral::confirm_indication() {
    if (!connected() || !held_indication_) {
        return false;
    }
    held_indication_ = false;
    send_att({att::kHandleValueConfirmation});
    return true;
}

// ---- security ----

void BleCentral::start_initiator() {
    ble::smp::InitiatorIdentity identity;
    // Type 1 marks a random address and 0 a public one. The initiator gets this link's own
    // address, the device's link address, and the central's identity address with its irk.
    identity.initiator = {static_cast<uint8_t>(own_random_ ? 1 : 0), own_address_};
    BleAddress device{};
    bool device_random = false;
    controller_.link_address(&device, &device_random);
    identity.responder = {static_cast<uint8_t>(device_random ? 1 : 0), device};
    identity.identity = {static_cast<uint8_t>(config_.random_address ? 1 : 0), config_.address};
    identity.irk = config_.irk;
    // The initiator calls back into this object as its host, and draws random bytes from the
    // controller.
    initiator_ = std::make_unique<ble::smp::Initiator>(
        *static_cast<ble::smp::InitiatorHost*>(this),
        [this](uint8_t* out, size_t length) { controller_.random_bytes(out, length); }, identity);
}

bool BleCentral::pair() {
    // The initiator is built in connected_now and cleared by reset_link, so it exists only during
    // a connection.
    if (!connected() || pairing_ || !initiator_) {
        return false;
    }
    pairing_ = true;
    initiator_->start(config_.secure_connections);
    arm_pairing_timeout();
    return true;
}

void BleCentral::arm_pairing_timeout() {
    const uint64_t serial = ++pairing_serial_;
    const uint64_t link = link_;
    simulation_.schedule_after(smp::kTimeoutNs, [this, serial, link] {
        // The SMP timeout aborts pairing only if the timer still belongs to this link and this
        // attempt.
        if (link_ == link && pairing_ && pairing_serial_ == serial && initiator_) {
            initiator_->abort(kAttNoAnswer, false);
        }
    });
}

bool BleCentral::encrypt() {
    if (!connected() || !bond_ || pairing_ || encrypted_) {
        return false;
    }
    // tried_bond_ marks that this link's bond was offered, so a later security request pairs
    // instead of retrying a bond the device refused.
    tried_bond_ = true;
    controller_.air_encrypt(*this, bond_->ltk, bond_->ediv, bond_->rand);
    return true;
}

bool BleCentral::abort_pairing(uint8_t reason) {
    if (!connected() || !pairing_) {
        return false;
    }
    initiator_->abort(reason);
    return true;
}

void BleCentral::smp_send(std::vector<uint8_t> pdu) {
    controller_.air_send_l2cap(*this, ble::l2cap::kSmpChannel, std::move(pdu));
}

void BleCentral::start_encryption(const ble::Key128& ltk) {
    // Keys from fresh pairing start encryption with a zero EDIV and an empty Rand.
    controller_.air_encrypt(*this, ltk, 0, {});
}

void BleCentral::paired(const ble::Key128& ltk, const ble::Key128& peer_irk,
                        const ble::TypedAddress& peer_identity) {
    BleBond bond;
    bond.device_identity = peer_identity.address;
    bond.device_identity_random = peer_identity.type != 0;
    bond.device_irk = peer_irk;
    bond.ltk = ltk;
    // Bonds from paired() are always marked Secure Connections; ediv and rand keep their default
    // values.
    bond.secure_connections = true;
    on_keys(bond);
}

void BleCentral::pairing_failed(uint8_t reason, bool from_peer) {
    on_pairing_failed(reason, from_peer ? "" : "given up by the central");
}

void BleCentral::on_security_request() {
    if (!connected()) {
        return;
    }
    record(BleCentralEvent::kSecurityRequest);
    if (!config_.pair_on_security_request || pairing_ || encrypted_) {
        return;
    }
    // With a bond it has not tried on this link it encrypts; a bond the device refused is stale.
    if (bond_ && !tried_bond_) {
        encrypt();
    } else {
        pair();
    }
}

void BleCentral::on_encrypted(bool secure_connections) {
    if (!connected()) {
        return;
    }
    encrypted_ = true;
    record(BleCentralEvent::kEncrypted, 0, secure_connections ? 1 : 0);
    // During pairing, encryption completes the key phase, so the initiator is told. Otherwise it
    // came from a bond, and the script's encrypt step finishes.
    if (pairing_) {
        initiator_->encrypted();  // keys travel now
    } else {
        script_done(BleScriptAction::kEncrypt);
    }
}

void BleCentral::on_encryption_failed(uint8_t reason) {
    if (!connected()) {
        return;
    }
    record(BleCentralEvent::kEncryptionFailed, 0, 0, reason, {},
           "the device has no key for this bond");
    if (script_waiting_ && script_running() &&
        config_.script[script_index_].action == BleScriptAction::kEncrypt) {
        script_stop("encryption refused");
    }
}

void BleCentral::on_keys(const BleBond& bond) {
    if (!connected()) {
        return;
    }
    pairing_ = false;
    bond_ = bond;
    bond_changed();
    record(BleCentralEvent::kPaired, 0, bond.secure_connections ? 1 : 0);
    script_done(BleScriptAction::kPair);
}

void BleCentral::on_pairing_failed(uint8_t reason, const std::string& why) {
    if (!connected()) {
        return;
    }
    pairing_ = false;
    record(BleCentralEvent::kPairingFailed, 0, 0, reason, {}, why);
    if (script_waiting_ && script_running() &&
        config_.script[script_index_].action == BleScriptAction::kPair) {
        script_stop("pairing failed");
    }
}

// ---- discovery ----

std::optional<BleDiscoveredCharacteristic> BleCentral::find(
    const std::vector<uint8_t>& uuid) const {
    for (const BleDiscoveredCharacteristic& c : characteristics_) {
        if (c.uuid == uuid) {
            return c;
        }
    }
    return std::nullopt;
}

// A nonzero handle wins; otherwise the UUID is looked up among this connection's discovered
// characteristics.
std::optional<uint16_t> BleCentral::value_handle(const BleCharacteristicRef& ref) const {
    if (ref.handle != 0) {
        return ref.handle;
    }
    auto c = find(ref.uuid);
    if (!c) {
        return std::nullopt;
    }
    return c->value_handle;
}

// ---- the script ----

void BleCentral::script_start_step() {
    if (!script_running()) {
        return;
    }
    script_waiting_ = false;
    const size_t index = script_index_;
    // The delay counts from when the previous step finished. The callback runs only if the script
    // has not moved on and no step is waiting.
    simulation_.schedule_after(ms(config_.script[index].delay_ms), [this, index] {
        if (script_index_ == index && !script_waiting_) {
            script_run_step();
        }
    });
}

void BleCentral::script_run_step() {
    const BleScriptStep& step = config_.script[script_index_];
    script_waiting_ = true;
    // A step that names a characteristic by UUID, or needs its CCCD, waits for this connection's
    // discovery.
    const bool by_uuid = step.characteristic.handle == 0 && !step.characteristic.uuid.empty();
    const bool needs_cccd =
        step.action == BleScriptAction::kSubscribe || step.action == BleScriptAction::kUnsubscribe;
    // A step is parked for discovery only while connected and with discovery still pending. With
    // an L2CAP sink no automatic discovery runs, so the step goes ahead with whatever handles are
    // known.
    if ((by_uuid || needs_cccd) && connected() && !discovered_ && !l2cap_sink_) {
        script_awaits_discovery_ = true;
        return;
    }
    // target stops the script itself when the characteristic is unknown, so callers only need to
    // return.
    auto target = [&]() -> std::optional<uint16_t> {
        auto handle = value_handle(step.characteristic);
        if (!handle) {
            script_stop("no characteristic " + step.characteristic.text);
        }
        return handle;
    };
    switch (step.action) {
        case BleScriptAction::kConnect:
            if (connected()) {
                script_done(step.action);
            } else if (state_ == State::kIdle) {
                // A script connect waits up to a day.
                connect(24 * 3600 * 1000);
            }
            return;
        case BleScriptAction::kMtu:
            if (!exchange_mtu(step.mtu)) {
                if (connected()) {
                    script_done(step.action);  // already exchanged on this link
                } else {
                    script_stop("mtu: not connected");
                }
            }
            return;
        case BleScriptAction::kPair:
            if (!pair()) {
                script_stop("pair: not connected");
            }
            return;
        case BleScriptAction::kEncrypt:
            if (!encrypt()) {
                script_stop("encrypt: not connected, no bond or already encrypted");
            }
            return;
        case BleScriptAction::kSubscribe:
        case BleScriptAction::kUnsubscribe: {
            auto handle = target();
            if (handle) {
                const bool started = step.action == BleScriptAction::kSubscribe
                                         ? subscribe(*handle, step.indicate)
                                         : unsubscribe(*handle);
                if (!started) {
                    script_stop("cannot subscribe to " + step.characteristic.text);
                }
            }
            return;
        }
        case BleScriptAction::kWrite:
        case BleScriptAction::kWriteCommand:
        case BleScriptAction::kRead: {
            auto handle = target();
            if (!handle) {
                return;
            }
            bool started = false;
            if (step.action == BleScriptAction::kWrite) {
                started = write(*handle, step.data);
            } else if (step.action == BleScriptAction::kRead) {
                started = read(*handle);
            } else {
                // A write command gets no response, so its step completes as soon as it is sent.
                started = write_command(*handle, step.data);
                if (started) {
                    script_done(step.action);
                }
            }
            if (!started) {
                script_stop("cannot reach " + step.characteristic.text);
            }
            return;
        }
        case BleScriptAction::kDisconnect:
            // A disconnect step completes at once when not connected; otherwise on_disconnected
            // completes it.
            if (!connected() || !disconnect()) {
                script_done(step.action);
            }
            return;
        case BleScriptAction::kWait:
            script_done(step.action);
            return;
    }
}

void BleCentral::script_done(BleScriptAction action) {
    // Results for any action other than the current waiting step are ignored, so stray reads or
    // writes do not advance the script.
    if (!script_waiting_ || !script_running() || config_.script[script_index_].action != action) {
        return;
    }
    script_waiting_ = false;
    ++script_index_;
    script_start_step();
}

void BleCentral::script_stop(const std::string& why) {
    record(BleCentralEvent::kScriptStopped, 0, 0, 0, {},
           "step " + std::to_string(script_index_ + 1) + ": " + why);
    // The index is moved past the last step and the waiting flags are cleared, so pending step
    // callbacks and late results find nothing to act on.
    script_index_ = config_.script.size();
    script_waiting_ = false;
    script_awaits_discovery_ = false;
}

}  // namespace nwp
