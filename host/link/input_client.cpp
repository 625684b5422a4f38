/*
 * Turns the fixed-size messages of the input channel into Event values, renders events as text,
 * and hooks the decoder onto the link. decode_event checks the size, picks the device from byte 0
 * and checks bytes 2 and 3 against the number of values each enumeration has; byte 1 is never
 * read. to_string trusts an event that decode_event produced and indexes its name tables directly.
 * InputClient::open registers one closure that decodes each message and hands it either to the
 * event callback or, when decoding fails, to the malformed callback.
 */
#include "ostrel/link/input_client.h"

#include "ostrel/link/frame.h"

namespace ostrel::input {
namespace {

// decode_event rejects any value at or above these counts, which is what lets to_string index the
// name tables below without a range check.
constexpr uint8_t kButtonCount = 3;
constexpr uint8_t kActionCount = 2;
constexpr uint8_t kPositionCount = 5;

// Indexed by the Button value, so the order must follow the enumeration's numbering: value 1 is
// "Back" and 2 is "Start".
constexpr const char* kButtonNames[kButtonCount] = {"Ok", "Back", "Start"};
// Indexed by the SwitchPosition value: value 3 gives "Apps".
constexpr const char* kPositionNames[kPositionCount] = {"Vorn", "Status", "Off", "Apps",
                                                        "Settings"};

}  // namespace

// Layout: byte 0 device, byte 1 ignored, byte 2 button, position or low byte of the delta, byte 3
// action or high byte of the delta (unused for a switch).
std::optional<Event> decode_event(std::span<const uint8_t> message) {
    if (message.size() != kEventSize) {
        return std::nullopt;
    }
    Event event;
    switch (message[0]) {
        case static_cast<uint8_t>(Device::kButton):
            // For example {0, 0, 3, 0} is refused for its button and {0, 0, 0, 2} for its action.
            if (message[2] >= kButtonCount || message[3] >= kActionCount) {
                return std::nullopt;
            }
            event.device = Device::kButton;
            event.button = static_cast<Button>(message[2]);
            event.action = static_cast<Action>(message[3]);
            return event;
        case static_cast<uint8_t>(Device::kSwitch):
            if (message[2] >= kPositionCount) {
                return std::nullopt;
            }
            event.device = Device::kSwitch;
            event.position = static_cast<SwitchPosition>(message[2]);
            return event;
        case static_cast<uint8_t>(Device::kEncoder):
            event.device = Device::kEncoder;
            // Little-endian signed 16 bits: 0xFD, 0xFF gives 0xFFFD, which the cast turns into -3;
            // 0x00, 0x80 gives -32768. Every encoder value is accepted.
            event.encoder_delta = static_cast<int16_t>(message[2] | (message[3] << 8));
            return event;
        // A device byte of 3 or more.
        default:
            return std::nullopt;
    }
}

std::string to_string(const Event& event) {
    switch (event.device) {
        case Device::kButton:
            return std::string("button ") + kButtonNames[static_cast<uint8_t>(event.button)] +
                   (event.action == Action::kPress ? " press" : " release");
        case Device::kSwitch:
            return std::string("switch ") + kPositionNames[static_cast<uint8_t>(event.position)];
        case Device::kEncoder:
            // Only positive deltas get an explicit "+"; std::to_string supplies the minus, and
            // zero prints as "encoder 0".
            return std::string("encoder ") + (event.encoder_delta > 0 ? "+" : "") +
                   std::to_string(event.encoder_delta);
    }
    // Reached only when the device field holds a value outside its enumeration.
    return "?";
}

// The link keeps the callbacks, not the client: it may deliver a frame after the client is gone.
void InputClient::open() {
    // The init-captures copy the two callbacks as they are when open() runs, so assigning them
    // afterwards does not change what this channel calls. A malformed message with no malformed
    // callback is dropped silently.
    link_.open_channel(
        static_cast<uint8_t>(link::Channel::kInput),
        [on_event = on_event_, on_malformed = on_malformed_](std::span<const uint8_t> message) {
            const auto event = decode_event(message);
            if (event) {
                if (on_event) {
                    on_event(*event);
                }
            } else if (on_malformed) {
                on_malformed(message);
            }
        });
}

}  // namespace ostrel::input
