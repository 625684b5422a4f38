/*
 * Encodes host commands for the Matter channel into fixed-size frames and decodes the frames the
 * firmware sends back. Each frame has its type in byte 0 and its body from byte 2. MatterClient
 * sends encoded frames on its link channel and receives through a callback that open() registers.
 * Each received frame is decoded under mutex_ and either queued as an Event or counted as
 * malformed, and then the observer is called. Callers drain events with take() in arrival order,
 * and the destructor closes the channel only if open() ran.
 */
#include "ostrel/link/matter_client.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ostrel::matter {
namespace {

// Offsets and sizes inside a Frame. The initialization frame puts a 20-byte version text at 3..22,
// the declaration from 24, and its 16-bit length at 536..537. The pairing-codes frame holds a
// 256-byte QR field at 3..258 and a 27-byte manual field at 259..285.
constexpr size_t kBody = 2;
constexpr size_t kHardwareVersionTextOffset = 3;
constexpr size_t kHardwareVersionTextSize = 20;
constexpr size_t kCdDataOffset = 24;
constexpr size_t kCdLengthOffset = 536;
constexpr size_t kQrOffset = 3;
constexpr size_t kQrSize = 256;
constexpr size_t kManualOffset = 259;
constexpr size_t kManualSize = 27;

// The frame starts zero-filled with only the type byte set, so unused body bytes and text
// terminators are zero without further writes.
Frame frame_of(FrameType type) {
    Frame frame{};
    frame[0] = static_cast<uint8_t>(type);
    return frame;
}

// A NUL-terminated text inside its field, or null when the field has no terminator.
std::optional<std::string> field_text(std::span<const uint8_t> bytes, size_t offset, size_t size) {
    // subspan needs offset + size to lie within bytes; decode_event checks the frame size before
    // this is reached.
    const auto field = bytes.subspan(offset, size);
    const auto end = std::find(field.begin(), field.end(), uint8_t{0});
    if (end == field.end()) {
        return std::nullopt;
    }
    return std::string(field.begin(), end);
}

// The comparison ignores case, and the four-iterator std::equal also requires equal lengths. So
// "Toggle" matches "toggle", but "tog" does not.
bool same_text(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<Event> decode_pairing_codes(std::span<const uint8_t> bytes, Event event) {
    // The body byte is the success flag, and only 0 and 1 are accepted; a value of 2 rejects the
    // whole frame.
    if (bytes[kBody] > 1) {
        return std::nullopt;
    }
    event.success = bytes[kBody] == 1;
    auto qr = field_text(bytes, kQrOffset, kQrSize);
    auto manual = field_text(bytes, kManualOffset, kManualSize);
    // Both codes must end inside their fields. A field with no zero byte fails the whole frame
    // rather than being cut short.
    if (!qr || !manual) {
        return std::nullopt;
    }
    event.qr_code = std::move(*qr);
    event.manual_code = std::move(*manual);
    return event;
}

}  // namespace

std::string_view to_string(SwitchState state) {
    switch (state) {
        case SwitchState::kOff:
            return "off";
        case SwitchState::kOn:
            return "on";
        // Values outside the enumerators, for example from a cast, print as unknown.
        default:
            return "unknown";
    }
}

std::string_view to_string(CommissionStatus status) {
    switch (status) {
        case CommissionStatus::kStarted:
            return "started";
        case CommissionStatus::kComplete:
            return "complete";
        case CommissionStatus::kFailed:
            return "failed";
        // Any status other than the three named ones prints as never started.
        default:
            return "never started";
    }
}

std::optional<StartupMode> startup_mode_from_name(std::string_view name) {
    constexpr std::pair<std::string_view, StartupMode> kNames[] = {
        {"off", StartupMode::kOff},
        {"on", StartupMode::kOn},
        {"toggle", StartupMode::kToggle},
        {"last", StartupMode::kLast},
    };
    // Runs a linear search over the four names with the case-insensitive comparison; anything else
    // gives null.
    for (const auto& [text, mode] : kNames) {
        if (same_text(name, text)) {
            return mode;
        }
    }
    return std::nullopt;
}

std::optional<Frame> encode_initialization(uint8_t hardware_version, std::string_view version_text,
                                           std::span<const uint8_t> certification_declaration) {
    // The tests show these limits: a 19-character text is accepted and a 20-character one refused,
    // and 512 declaration bytes are accepted while 513 are refused. So the text always leaves a
    // zero byte in its 20-byte field.
    if (version_text.size() > kMaxHardwareVersionString ||
        certification_declaration.size() > kMaxCertificationDeclaration) {
        return std::nullopt;
    }
    Frame frame = frame_of(FrameType::kInitialization);
    frame[kBody] = hardware_version;
    // An empty declaration may come as a null span: copy ranges, never memcpy from null.
    std::copy(version_text.begin(), version_text.end(), frame.begin() + kHardwareVersionTextOffset);
    std::copy(certification_declaration.begin(), certification_declaration.end(),
              frame.begin() + kCdDataOffset);
    // The length is stored little-endian: 300 bytes gives 0x2C at 536 and 0x01 at 537.
    const auto length = static_cast<uint16_t>(certification_declaration.size());
    frame[kCdLengthOffset] = static_cast<uint8_t>(length);
    frame[kCdLengthOffset + 1] = static_cast<uint8_t>(length >> 8);
    return frame;
}

Frame encode_switch_state(SwitchState state) {
    Frame frame = frame_of(FrameType::kSwitchState);
    frame[kBody] = static_cast<uint8_t>(state);
    return frame;
}

Frame encode_startup_mode(StartupMode mode) {
    Frame frame = frame_of(FrameType::kSwitchStartupMode);
    frame[kBody] = static_cast<uint8_t>(mode);
    return frame;
}

Frame encode_reset() {
    return frame_of(FrameType::kReset);
}

Frame encode_commission() {
    return frame_of(FrameType::kCommission);
}

std::optional<Event> decode_event(std::span<const uint8_t> bytes) {
    // Every inbound frame must be exactly kFrameSize, so a short read is refused before any fixed
    // offset is read.
    if (bytes.size() != kFrameSize) {
        return std::nullopt;
    }
    Event event;
    // The raw type byte is cast without a check; unknown values fall to the default case and are
    // refused there.
    event.type = static_cast<FrameType>(bytes[0]);
    const uint8_t value = bytes[kBody];
    switch (event.type) {
        case FrameType::kBackendReady:
            return event;
        case FrameType::kSwitchState:
            // Only off and on are accepted, so a value of 3, for example, rejects the frame.
            if (value > static_cast<uint8_t>(SwitchState::kOn)) {
                return std::nullopt;
            }
            event.state = static_cast<SwitchState>(value);
            return event;
        case FrameType::kCommissionStatus:
            if (value > static_cast<uint8_t>(CommissionStatus::kFailed)) {
                return std::nullopt;
            }
            event.status = static_cast<CommissionStatus>(value);
            return event;
        // Any byte value is a valid fabric count.
        case FrameType::kFabricCountUpdate:
            event.fabric_count = value;
            return event;
        case FrameType::kPairingCodes:
            return decode_pairing_codes(bytes, std::move(event));
        // Host-bound command types such as Commission, and any unknown type, are not valid inbound
        // events.
        default:
            return std::nullopt;
    }
}

std::string describe(const Event& event) {
    switch (event.type) {
        case FrameType::kBackendReady:
            return "backend ready";
        case FrameType::kSwitchState:
            return "switch " + std::string(to_string(event.state));
        case FrameType::kCommissionStatus:
            return "commission status " + std::string(to_string(event.status));
        case FrameType::kFabricCountUpdate:
            return "fabrics " + std::to_string(event.fabric_count);
        case FrameType::kPairingCodes:
            return std::string(event.success ? "pairing codes" : "pairing codes (failed)") +
                   ": qr " + event.qr_code + ", manual " + event.manual_code;
        default:
            // An unknown type is shown by its number.
            return "frame type " + std::to_string(static_cast<unsigned>(event.type));
    }
}

MatterClient::~MatterClient() {
    // opened_ keeps a client that was never opened from closing a channel it never opened.
    if (opened_) {
        link_.close_channel(kMatterChannel);
    }
}

void MatterClient::open() {
    // The callback captures this, so it relies on the destructor's close_channel call to end its
    // use of the client; opened_ records that the call is needed.
    opened_ = true;
    link_.open_channel(kMatterChannel,
                       [this](std::span<const uint8_t> bytes) { on_message(bytes); });
}

bool MatterClient::firmware_ready() const {
    return link_.firmware_channel_ready(kMatterChannel);
}

bool MatterClient::initialize(uint8_t hardware_version, std::string_view version_text,
                              std::span<const uint8_t> certification_declaration) {
    // Returns false without sending when the text or the declaration is over its limit.
    auto frame = encode_initialization(hardware_version, version_text, certification_declaration);
    if (!frame) {
        return false;
    }
    link_.send(kMatterChannel, *frame);
    return true;
}

void MatterClient::set_switch(SwitchState state) {
    link_.send(kMatterChannel, encode_switch_state(state));
}

void MatterClient::set_startup_mode(StartupMode mode) {
    link_.send(kMatterChannel, encode_startup_mode(mode));
}

void MatterClient::reset() {
    link_.send(kMatterChannel, encode_reset());
}

void MatterClient::commission() {
    link_.send(kMatterChannel, encode_commission());
}

// The bytes go out unchanged, with no framing or size check here.
void MatterClient::send_raw(std::span<const uint8_t> bytes) {
    link_.send(kMatterChannel, bytes);
}

std::optional<Event> MatterClient::take() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) {
        return std::nullopt;
    }
    // Events leave oldest first, in the order on_message queued them.
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
}

size_t MatterClient::pending() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

uint64_t MatterClient::malformed() const {
    std::lock_guard lock(mutex_);
    return malformed_;
}

void MatterClient::set_observer(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void MatterClient::on_message(std::span<const uint8_t> bytes) {
    std::function<void()> observer;
    {
        std::lock_guard lock(mutex_);
        // Decoding happens under the lock, so events_ and malformed_ change together as pending
        // and malformed see them.
        if (auto event = decode_event(bytes)) {
            events_.push_back(std::move(*event));
        } else {
            malformed_++;
        }
        // The observer is copied under the lock and called after the lock is released. This lets
        // the observer call take or pending without meeting the held lock, and a concurrent
        // set_observer cannot swap it mid-call.
        observer = observer_;
    }
    if (observer) {
        observer();
    }
}

}  // namespace ostrel::matter
