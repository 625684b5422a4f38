// The Input channel (0) from the main processor's side: the front panel's events as the firmware
// forwards them, four bytes each. Nothing is ever sent to the firmware on this channel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "ostrel/link/link.h"

namespace ostrel::input {

enum class Device : uint8_t { kButton = 0, kSwitch = 1, kEncoder = 2 };
enum class Button : uint8_t { kOk = 0, kBack = 1, kStart = 2 };
enum class Action : uint8_t { kPress = 0, kRelease = 1 };
enum class SwitchPosition : uint8_t { kVorn = 0, kStatus = 1, kOff = 2, kApps = 3, kSettings = 4 };

inline constexpr size_t kEventSize = 4;

struct Event {
    Device device = Device::kButton;
    Button button = Button::kOk;                      // kButton
    Action action = Action::kPress;                   // kButton
    SwitchPosition position = SwitchPosition::kVorn;  // kSwitch
    int16_t encoder_delta = 0;                        // kEncoder
    bool operator==(const Event&) const = default;
};

// Null for a message of another size or with a value outside its enumeration. The padding byte
// is ignored.
std::optional<Event> decode_event(std::span<const uint8_t> message);
// "button Ok press", "switch Apps", "encoder +3".
std::string to_string(const Event& event);

// Receives the firmware's input events. Callbacks run on the link's context with its lock held:
// they must not block.
class InputClient {
  public:
    using EventCallback = std::function<void(const Event& event)>;
    using MalformedCallback = std::function<void(std::span<const uint8_t> message)>;

    InputClient(link::Link& link, EventCallback on_event, MalformedCallback on_malformed = {})
        : link_(link), on_event_(std::move(on_event)), on_malformed_(std::move(on_malformed)) {}

    // Announces the channel: the firmware sends events only to a main processor that has.
    void open();

  private:
    link::Link& link_;
    EventCallback on_event_;
    MalformedCallback on_malformed_;
};

}  // namespace ostrel::input
