#include "ble_central.h"

#include <algorithm>
#include <cstdio>

namespace nwp {
namespace {

constexpr sim::Nanoseconds kAttTimeoutNs = 30 * sim::kNsPerSecond;
// From the first advertising event to the connection request.
constexpr sim::Nanoseconds kInitiatorDelay = 5 * sim::kNsPerMs;
constexpr uint16_t kCharacteristicDeclaration = 0x2803;
constexpr uint16_t kPrimaryService = 0x2800;
constexpr uint16_t kCccd = 0x2902;
constexpr size_t kLongestRead = 512;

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
    if (config_.irk == BleKey{}) {
        for (size_t i = 0; i < config_.irk.size(); ++i) {
            config_.irk[i] = static_cast<uint8_t>(config_.address[i % 6] ^ (0xA5 + 7 * i));
        }
    }
    own_address_ = config_.address;
    own_random_ = config_.random_address;
    script_start_step();
}

// ---- records ----

void BleCentral::record(BleCentralRecord entry) {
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
        case BleCentralEvent::kDataLength:
            text += " " + std::to_string(r.value);
            break;
        case BleCentralEvent::kPhy:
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
    ++link_;
    connect_until_ = simulation_.now() + ms(give_up_ms);
    if (config_.privacy) {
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
    simulation_.schedule_after(kInitiatorDelay, [this, link] {
        if (link_ == link) {
            try_connect();
        }
    });
}

void BleCentral::connected_now() {
    state_ = State::kConnected;
    mtu_ = 23;
    mtu_exchanged_ = false;
    encrypted_ = false;
    pairing_ = false;
    tried_bond_ = false;
    held_indication_ = false;
    att_queue_.clear();
    att_busy_ = false;
    record(BleCentralEvent::kConnected, 0, 0, 0, {}, "from " + format_ble_address(own_address_));
    if (config_.mtu > 23) {
        exchange_mtu();
    }
    script_done(BleScriptAction::kConnect);
}

void BleCentral::reset_link() {
    state_ = State::kIdle;
    ++link_;
    att_queue_.clear();
    att_busy_ = false;
    encrypted_ = false;
    pairing_ = false;
    held_indication_ = false;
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
    reset_link();
    record(BleCentralEvent::kDisconnected, 0, 0, kBleReasonSupervisionTimeout, {}, "out of range");
    const sim::Nanoseconds timeout =
        static_cast<sim::Nanoseconds>(config_.supervision_timeout) * 10 * sim::kNsPerMs;
    simulation_.schedule_after(timeout, [this] {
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
    if (state_ != State::kConnected) {
        return;
    }
    reset_link();
    record(BleCentralEvent::kDisconnected, 0, 0, reason);
    if (script_waiting_ && script_running()) {
        if (config_.script[script_index_].action == BleScriptAction::kDisconnect) {
            script_done(BleScriptAction::kDisconnect);
        } else {
            script_stop("disconnected");
        }
    }
}

// ---- link procedures ----

bool BleCentral::exchange_mtu(uint16_t mtu) {
    if (!connected() || mtu_exchanged_) {
        return false;
    }
    mtu_exchanged_ = true;
    AttRequest request;
    request.kind = Att::kMtu;
    request.mtu = mtu != 0 ? mtu : config_.mtu;
    queue_att(std::move(request));
    return true;
}

void BleCentral::on_mtu(uint16_t mtu) {
    if (!connected()) {
        return;
    }
    mtu_ = mtu;
    record(BleCentralEvent::kMtu, 0, mtu);
    if (att_busy_ && att_queue_.front().kind == Att::kMtu) {
        finish_att();
    }
    script_done(BleScriptAction::kMtu);
}

bool BleCentral::update_phy(uint8_t tx_phy, uint8_t rx_phy) {
    if (!connected() || tx_phy == 0 || tx_phy > 7 || rx_phy == 0 || rx_phy > 7) {
        return false;
    }
    controller_.air_update_phy(*this, tx_phy, rx_phy);
    return true;
}

bool BleCentral::update_data_length(uint16_t octets) {
    if (!connected() || octets < 27 || octets > 251 || !config_.data_length_extension) {
        return false;
    }
    controller_.air_update_data_length(*this, octets);
    return true;
}

bool BleCentral::update_connection(uint16_t interval, uint16_t latency, uint16_t timeout) {
    const bool valid = interval >= 6 && interval <= 3200 && latency <= 499 && timeout >= 10 &&
                       timeout <= 3200 &&
                       uint32_t{timeout} * 10 * 1000 > (1u + latency) * interval * 1250u * 2;
    if (!connected() || !valid) {
        return false;
    }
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
    switch (request.kind) {
        case Att::kMtu:
            controller_.air_exchange_mtu(*this, request.mtu);
            break;
        case Att::kRead:
            read_buffer_.clear();
            read_offset_ = 0;
            controller_.air_read(*this, request.handle, 0);
            break;
        case Att::kWrite:
            controller_.air_write(*this, request.handle, request.value, true);
            break;
    }
}

void BleCentral::arm_att_timeout() {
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
            case Att::kRead:
                record(BleCentralEvent::kReadResult, request.handle, 0, kAttNoAnswer, read_buffer_);
                break;
            case Att::kWrite:
                record(BleCentralEvent::kWriteResult, request.handle, 0, kAttNoAnswer, {},
                       request.cccd ? "subscription" : "");
                break;
        }
        finish_att();
        if (script_waiting_ && script_running()) {
            script_stop("no answer within 30 s");
        }
    });
}

void BleCentral::finish_att() {
    att_queue_.pop_front();
    att_busy_ = false;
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
            controller_.air_read(*this, handle, read_offset_);
            return;
        }
    }
    record(BleCentralEvent::kReadResult, handle, 0, status, read_buffer_);
    finish_att();
    script_done(BleScriptAction::kRead);
}

bool BleCentral::write(uint16_t handle, std::vector<uint8_t> value) {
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
    controller_.air_write(*this, handle, std::move(value), false);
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
    if (cccd) {
        script_done(BleScriptAction::kSubscribe);
        script_done(BleScriptAction::kUnsubscribe);
    } else {
        script_done(BleScriptAction::kWrite);
    }
}

bool BleCentral::subscribe(uint16_t value_handle, bool indications) {
    for (const BleDiscoveredCharacteristic& c : characteristics()) {
        if (c.value_handle == value_handle && c.cccd_handle != 0 && connected()) {
            AttRequest request;
            request.kind = Att::kWrite;
            request.handle = c.cccd_handle;
            request.value = {static_cast<uint8_t>(indications ? 0x02 : 0x01), 0x00};
            request.cccd = true;
            queue_att(std::move(request));
            return true;
        }
    }
    return false;
}

bool BleCentral::unsubscribe(uint16_t value_handle) {
    for (const BleDiscoveredCharacteristic& c : characteristics()) {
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
    if (config_.confirm_indications) {
        controller_.air_confirm_indication(*this);
    } else {
        held_indication_ = true;
    }
}

bool BleCentral::confirm_indication() {
    if (!connected() || !held_indication_) {
        return false;
    }
    held_indication_ = false;
    controller_.air_confirm_indication(*this);
    return true;
}

// ---- security ----

bool BleCentral::pair() {
    if (!connected() || pairing_) {
        return false;
    }
    pairing_ = true;
    controller_.air_pairing_request(*this, config_.secure_connections);
    return true;
}

bool BleCentral::encrypt() {
    if (!connected() || !bond_ || pairing_ || encrypted_) {
        return false;
    }
    tried_bond_ = true;
    encrypting_key_ = bond_->ltk;
    controller_.air_start_encryption(*this, bond_->ediv, bond_->rand);
    return true;
}

bool BleCentral::abort_pairing(uint8_t reason) {
    if (!connected() || !pairing_) {
        return false;
    }
    pairing_ = false;
    controller_.air_pairing_failed(*this, reason);
    record(BleCentralEvent::kPairingFailed, 0, 0, reason, {}, "given up by the central");
    return true;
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
    if (!pairing_) {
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

void BleCentral::on_pairing_failed(uint8_t reason) {
    if (!connected()) {
        return;
    }
    pairing_ = false;
    record(BleCentralEvent::kPairingFailed, 0, 0, reason);
    if (script_waiting_ && script_running() &&
        config_.script[script_index_].action == BleScriptAction::kPair) {
        script_stop("pairing failed");
    }
}

// ---- discovery ----

std::vector<BleDiscoveredCharacteristic> BleCentral::characteristics() const {
    const std::vector<uint8_t> declaration = ble_uuid_from_16(kCharacteristicDeclaration);
    const std::vector<uint8_t> service = ble_uuid_from_16(kPrimaryService);
    const std::vector<uint8_t> cccd = ble_uuid_from_16(kCccd);
    const auto& table = controller_.attributes();
    std::vector<BleDiscoveredCharacteristic> found;
    for (auto it = table.begin(); it != table.end(); ++it) {
        const BleAttribute& attribute = it->second;
        if (attribute.uuid != declaration || attribute.value.size() < 5) {
            continue;
        }
        BleDiscoveredCharacteristic c;
        c.properties = attribute.value[0];
        c.value_handle = static_cast<uint16_t>(attribute.value[1] | (attribute.value[2] << 8));
        const BleAttribute* value = controller_.attribute(c.value_handle);
        if (value == nullptr) {
            continue;
        }
        c.uuid = value->uuid;
        // Descriptors follow the value up to the next declaration.
        for (auto next = table.upper_bound(c.value_handle); next != table.end(); ++next) {
            if (next->second.uuid == declaration || next->second.uuid == service) {
                break;
            }
            if (next->second.uuid == cccd) {
                c.cccd_handle = next->first;
                break;
            }
        }
        found.push_back(std::move(c));
    }
    return found;
}

std::optional<BleDiscoveredCharacteristic> BleCentral::find(
    const std::vector<uint8_t>& uuid) const {
    for (BleDiscoveredCharacteristic& c : characteristics()) {
        if (c.uuid == uuid) {
            return c;
        }
    }
    return std::nullopt;
}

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
    simulation_.schedule_after(ms(config_.script[index].delay_ms), [this, index] {
        if (script_index_ == index && !script_waiting_) {
            script_run_step();
        }
    });
}

void BleCentral::script_run_step() {
    const BleScriptStep& step = config_.script[script_index_];
    script_waiting_ = true;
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
    script_index_ = config_.script.size();
    script_waiting_ = false;
}

}  // namespace nwp
