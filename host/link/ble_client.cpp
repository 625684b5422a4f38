/*
 * Serializes and parses the frames, value packs and state records exchanged with the firmware over
 * the BLE channel of a link, and keeps the client-side view of that exchange. BleClient registers
 * on_message with the link in open(). Incoming frames are decoded and routed: system frames go to
 * a queue, and service frames are unpacked into value changes, pending acknowledgements and
 * per-characteristic sequence numbers. All of this shared state sits behind mutex_, and the take_
 * methods drain it in FIFO order. Outgoing service frames draw a per-service frame counter and the
 * last acknowledged sequence numbers from the same state.
 */
#include "ostrel/link/ble_client.h"

#include <algorithm>
#include <cctype>

namespace ostrel::ble {
namespace {

// Little-endian, low byte first; every multi-byte field of frames and packs uses this order.
void put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// The caller must guarantee two readable bytes at `at`; no bounds check is made here.
uint16_t get16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

uint32_t get32(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Lowercases and drops spaces, hyphens and underscores, so "Uart Tx", "uart-tx" and "UART_TX" all
// become "uarttx".
std::string simplified(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c != ' ' && c != '-' && c != '_') {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return out;
}

}  // namespace

std::string_view to_string(Status status) {
    switch (status) {
        case Status::kReset:
            return "reset";
        case Status::kInitialization:
            return "initialization";
        case Status::kReady:
            return "ready";
        case Status::kAdvertising:
            return "advertising";
        case Status::kConnectable:
            return "connectable";
        case Status::kConnected:
            return "connected";
        case Status::kError:
            return "error";
    }
    // Reached only for a value outside the enumerators, such as one cast from an unchecked byte.
    return "unknown";
}

std::string_view to_string(SystemCommand command) {
    switch (command) {
        case SystemCommand::kUnknown:
            return "unknown";
        case SystemCommand::kInit:
            return "init";
        case SystemCommand::kDeinit:
            return "deinit";
        case SystemCommand::kEnable:
            return "enable";
        case SystemCommand::kDisable:
            return "disable";
        case SystemCommand::kGetStatus:
            return "status";
        case SystemCommand::kSetStatus:
            return "status report";
        case SystemCommand::kForgetPairing:
            return "forget";
    }
    return "unknown";
}

// Frame layout: result (1), command (1), service index (2), num (4), source (1), type (1), data
// size (4), then the data. These are the 14 bytes decode_frame reads back.
std::vector<uint8_t> encode_frame(const Frame& frame) {
    std::vector<uint8_t> bytes;
    bytes.reserve(kHeaderSize + frame.data.size());
    bytes.push_back(frame.result ? 1 : 0);
    bytes.push_back(frame.command);
    put16(bytes, frame.service_index);
    put32(bytes, frame.num);
    bytes.push_back(static_cast<uint8_t>(frame.source));
    bytes.push_back(static_cast<uint8_t>(frame.type));
    put32(bytes, static_cast<uint32_t>(frame.data.size()));
    bytes.insert(bytes.end(), frame.data.begin(), frame.data.end());
    return bytes;
}

// Refuses input shorter than the header or announcing more data than it carries; bytes after the
// announced data are ignored.
std::optional<Frame> decode_frame(std::span<const uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) {
        return std::nullopt;
    }
    const uint32_t size = get32(bytes, 10);
    // The subtraction cannot wrap because the header length was checked first. Comparing this way
    // also avoids overflow in size + kHeaderSize for a huge announced size.
    if (size > bytes.size() - kHeaderSize) {
        return std::nullopt;
    }
    Frame frame;
    frame.result = bytes[0] != 0;
    frame.command = bytes[1];
    frame.service_index = get16(bytes, 2);
    frame.num = get32(bytes, 4);
    frame.source = static_cast<Source>(bytes[8]);
    frame.type = static_cast<FrameType>(bytes[9]);
    frame.data.assign(bytes.begin() + kHeaderSize, bytes.begin() + kHeaderSize + size);
    return frame;
}

// Pack layout: entry count (4), then per entry index (2), data size (2), type (1), sequence number
// (4) and the data, which gives nine header bytes per entry.
std::vector<uint8_t> encode_pack(const std::vector<Entry>& entries) {
    std::vector<uint8_t> bytes;
    put32(bytes, static_cast<uint32_t>(entries.size()));
    for (const Entry& entry : entries) {
        put16(bytes, entry.index);
        put16(bytes, static_cast<uint16_t>(entry.data.size()));
        bytes.push_back(static_cast<uint8_t>(entry.type));
        put32(bytes, entry.seq_num);
        bytes.insert(bytes.end(), entry.data.begin(), entry.data.end());
    }
    return bytes;
}

// Only `count` entries are read and any bytes after them are ignored, so padding is accepted. A
// huge count with little data fails at the first short entry instead of looping.
std::optional<std::vector<Entry>> decode_pack(std::span<const uint8_t> bytes) {
    if (bytes.size() < 4) {
        return std::nullopt;
    }
    const uint32_t count = get32(bytes, 0);
    size_t offset = 4;
    std::vector<Entry> entries;
    for (uint32_t i = 0; i < count; ++i) {
        // Offset never passes bytes.size(), because every advance below was checked, so this
        // difference does not wrap.
        if (bytes.size() - offset < kEntryHeaderSize) {
            return std::nullopt;
        }
        Entry entry;
        entry.index = get16(bytes, offset);
        const uint16_t size = get16(bytes, offset + 2);
        entry.type = static_cast<FrameType>(bytes[offset + 4]);
        entry.seq_num = get32(bytes, offset + 5);
        offset += kEntryHeaderSize;
        if (bytes.size() - offset < size) {
            return std::nullopt;
        }
        entry.data.assign(bytes.begin() + offset, bytes.begin() + offset + size);
        offset += size;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Status must be no greater than kError. The address is bytes 1 to 18, ended early by the first
// zero; e.g. a 17-character address followed by a zero yields exactly those 17 characters.
std::optional<State> decode_state(std::span<const uint8_t> bytes) {
    if (bytes.size() != kStateSize || bytes[0] > static_cast<uint8_t>(Status::kError)) {
        return std::nullopt;
    }
    State state;
    state.status = static_cast<Status>(bytes[0]);
    const auto text = bytes.subspan(1, 18);
    const auto end = std::find(text.begin(), text.end(), 0);
    state.address.assign(text.begin(), end);
    return state;
}

// Built once on first call; the position of a service and of its characteristics is the index pair
// that find_characteristic returns.
const std::vector<ServiceInfo>& services() {
    static const std::vector<ServiceInfo> table = {
        {"Generic Access", {{"Device Name", 0}, {"Appearance", 0}}},
        {"Generic Attribute", {{"Service Changed", 4}}},
        {"Device Information",
         {{"Serial Number", 0}, {"Hardware Revision", 0}, {"Software Revision", 0}}},
        {"Battery Service", {{"Battery Level", 1}, {"Battery Status", 3}}},
        {"Nordic UART", {{"Uart Rx", 237}, {"Uart Tx", 237}, {"Uart Cnt", 4}}},
        {"HM10 UART", {{"HM10 Rx", 237}, {"HM10 Tx", 237}}},
    };
    return table;
}

// Returns the first characteristic whose simplified name equals the simplified query. Only whole
// names match, so "uart" finds nothing, while "uart-tx" gives (4, 1).
std::optional<std::pair<uint16_t, uint16_t>> find_characteristic(std::string_view name) {
    const std::string wanted = simplified(name);
    const auto& table = services();
    for (uint16_t s = 0; s < table.size(); ++s) {
        for (uint16_t c = 0; c < table[s].characteristics.size(); ++c) {
            if (simplified(table[s].characteristics[c].name) == wanted) {
                return std::make_pair(s, c);
            }
        }
    }
    return std::nullopt;
}

// The channel is closed only if open() registered it.
BleClient::~BleClient() {
    if (opened_) {
        link_.close_channel(kBleChannel);
    }
}

void BleClient::open() {
    opened_ = true;
    // The callback captures this, so the client must outlive the registration; the destructor
    // removes it.
    link_.open_channel(kBleChannel, [this](std::span<const uint8_t> bytes) { on_message(bytes); });
}

bool BleClient::firmware_ready() const {
    return link_.firmware_channel_ready(kBleChannel);
}

// System frames leave service_index and num at their defaults and do not advance any service
// counter.
void BleClient::send_system(SystemCommand command, std::vector<uint8_t> data) {
    Frame frame;
    frame.command = static_cast<uint8_t>(command);
    frame.source = Source::kSystem;
    frame.type = FrameType::kRequest;
    frame.data = std::move(data);
    link_.send(kBleChannel, encode_frame(frame));
}

void BleClient::send_raw(std::span<const uint8_t> bytes) {
    link_.send(kBleChannel, bytes);
}

std::optional<Frame> BleClient::take_system() {
    std::lock_guard lock(mutex_);
    if (system_frames_.empty()) {
        return std::nullopt;
    }
    Frame frame = std::move(system_frames_.front());
    system_frames_.pop_front();
    return frame;
}

size_t BleClient::pending_system() const {
    std::lock_guard lock(mutex_);
    return system_frames_.size();
}

// Each service in range gets its own incrementing frame counter taken under the lock. An index of
// kServiceCount or more sends the frame with num left at its default and advances nothing.
void BleClient::send_service(uint16_t service, ServiceCommand command, FrameType type,
                             const std::vector<Entry>& entries) {
    Frame frame;
    frame.command = static_cast<uint8_t>(command);
    frame.service_index = service;
    frame.source = Source::kService;
    frame.type = type;
    {
        std::lock_guard lock(mutex_);
        if (service < kServiceCount) {
            frame.num = frames_sent_[service]++;
        }
    }
    frame.data = encode_pack(entries);
    link_.send(kBleChannel, encode_frame(frame));
}

// Uses the next expected sequence number for each characteristic; operator[] starts unseen pairs
// at zero.
void BleClient::init_service(uint16_t service,
                             const std::map<uint16_t, std::vector<uint8_t>>& values) {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [index, value] : values) {
            entries.push_back({index, FrameType::kRequest, seq_[{service, index}], value});
        }
    }
    send_service(service, ServiceCommand::kInit, FrameType::kRequest, entries);
}

// Like init_service, the value carries the sequence number following the last acknowledged one for
// this characteristic.
void BleClient::set_value(uint16_t service, uint16_t characteristic, std::vector<uint8_t> value) {
    uint32_t seq;
    {
        std::lock_guard lock(mutex_);
        seq = seq_[{service, characteristic}];
    }
    send_service(service, ServiceCommand::kUpdate, FrameType::kRequest,
                 {{characteristic, FrameType::kRequest, seq, std::move(value)}});
}

void BleClient::set_auto_acknowledge(bool enabled) {
    std::lock_guard lock(mutex_);
    auto_acknowledge_ = enabled;
}

// Takes every pending request in one swap, so a request arriving meanwhile waits for the next
// call. Returns how many were acknowledged.
size_t BleClient::acknowledge_pending() {
    std::vector<Pending> pending;
    {
        std::lock_guard lock(mutex_);
        pending.swap(unacknowledged_);
    }
    send_acknowledgements(pending);
    return pending.size();
}

// The std::map sends responses in ascending service order. Each characteristic's next sequence
// number becomes the acknowledged one plus one, so a later set_value continues from it.
void BleClient::send_acknowledgements(const std::vector<Pending>& pending) {
    // One Update Response per service, acknowledging every value of it.
    std::map<uint16_t, std::vector<Entry>> by_service;
    {
        std::lock_guard lock(mutex_);
        for (const Pending& item : pending) {
            by_service[item.service].push_back(
                {item.characteristic, FrameType::kResponse, item.seq_num, {}});
            seq_[{item.service, item.characteristic}] = item.seq_num + 1;
        }
    }
    // Sent after the lock is released, since send_service takes mutex_ itself.
    for (const auto& [service, entries] : by_service) {
        send_service(service, ServiceCommand::kUpdate, FrameType::kResponse, entries);
    }
}

std::optional<ValueChange> BleClient::take_change() {
    std::lock_guard lock(mutex_);
    if (changes_.empty()) {
        return std::nullopt;
    }
    ValueChange change = std::move(changes_.front());
    changes_.pop_front();
    return change;
}

std::optional<Frame> BleClient::take_service_frame() {
    std::lock_guard lock(mutex_);
    if (service_frames_.empty()) {
        return std::nullopt;
    }
    Frame frame = std::move(service_frames_.front());
    service_frames_.pop_front();
    return frame;
}

bool BleClient::service_ready(uint16_t service) const {
    std::lock_guard lock(mutex_);
    return service < kServiceCount && ready_[service];
}

uint64_t BleClient::malformed() const {
    std::lock_guard lock(mutex_);
    return malformed_;
}

void BleClient::set_observer(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

// The pack is decoded before locking. A bad pack or out-of-range service only counts as malformed,
// queues nothing and changes no state.
void BleClient::on_service_frame(const Frame& frame) {
    auto entries = decode_pack(frame.data);
    std::vector<Pending> to_acknowledge;
    {
        std::lock_guard lock(mutex_);
        if (!entries || frame.service_index >= kServiceCount) {
            malformed_++;
            return;
        }
        // A successful Init reply marks the service ready; an Init with result false leaves the
        // flag as it was.
        if (frame.command == static_cast<uint8_t>(ServiceCommand::kInit) && frame.result) {
            ready_[frame.service_index] = true;
        }
        for (const Entry& entry : *entries) {
            const auto key = std::make_pair(frame.service_index, entry.index);
            // A Response confirms our value, so the next sequence number follows it. A Request is
            // a change from the firmware that is queued and must be acknowledged. Entries of other
            // types are ignored.
            if (entry.type == FrameType::kResponse) {
                seq_[key] = entry.seq_num + 1;
            } else if (entry.type == FrameType::kRequest) {
                changes_.push_back({frame.service_index, entry.index, entry.data, entry.seq_num});
                unacknowledged_.push_back({frame.service_index, entry.index, entry.seq_num});
            }
        }
        service_frames_.push_back(frame);
        if (auto_acknowledge_) {
            // Auto-acknowledging drains all pending requests, including ones left over from
            // earlier frames. They are sent after unlocking because send_acknowledgements locks
            // mutex_.
            to_acknowledge.swap(unacknowledged_);
        }
    }
    if (!to_acknowledge.empty()) {
        send_acknowledgements(to_acknowledge);
    }
}

void BleClient::on_message(std::span<const uint8_t> bytes) {
    auto frame = decode_frame(bytes);
    if (!frame) {
        std::lock_guard lock(mutex_);
        malformed_++;
    } else if (frame->source == Source::kService) {
        on_service_frame(*frame);
    } else {
        std::lock_guard lock(mutex_);
        system_frames_.push_back(std::move(*frame));
    }
    // The observer is copied under the lock and called without it, so it may call back into the
    // client's locking methods. It runs for every message, malformed ones included.
    std::function<void()> observer;
    {
        std::lock_guard lock(mutex_);
        observer = observer_;
    }
    if (observer) {
        observer();
    }
}

}  // namespace ostrel::ble
