// The SlInfo channel (9) from the main processor's side: the chip information report the firmware
// sends once per boot, one 259-byte message per property, the last one marked. Nothing is ever
// sent to the firmware on this channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/link/link.h"

namespace ostrel::sl_info {

inline constexpr uint8_t kSlInfoChannel = 9;
inline constexpr size_t kMessageSize = 259;
inline constexpr size_t kTextField = 129;  // 128 characters and the terminator

struct Property {
    std::string key;
    std::string value;
    bool is_last = false;
    bool operator==(const Property&) const = default;
};

// The properties of one report, in the firmware's order; complete when the last one is marked.
using Report = std::vector<Property>;

// Null unless `message` is 259 bytes whose key and value are terminated inside their fields and
// whose last byte is 0 or 1.
std::optional<Property> decode_message(std::span<const uint8_t> message);
std::vector<uint8_t> encode_message(const Property& property);

// A report as its messages, one after the other (how the tool keeps the last one), and back.
// Null unless the bytes are whole messages that form exactly one complete report.
std::vector<uint8_t> encode_report(const Report& report);
std::optional<Report> decode_report(std::span<const uint8_t> bytes);

// "key<padding to 30>: value" lines, control characters shown as "\xNN" so that a report cannot
// drive the terminal.
std::string format_report(const Report& report);

// Collects the firmware's reports. Callbacks run on the link's context and must not block.
class SlInfoClient {
  public:
    explicit SlInfoClient(link::Link& link);

    // Announces the channel; the firmware's report waits for it.
    void open();
    bool firmware_ready() const;

    // The oldest complete report not taken yet.
    std::optional<Report> take_report();
    // Properties of the report still coming in.
    size_t partial_properties() const;
    uint64_t malformed() const;
    // Called on the link's context after every message.
    void set_observer(std::function<void()> observer);

  private:
    struct State;

    link::Link& link_;
    std::shared_ptr<State> state_;
};

}  // namespace ostrel::sl_info
