/*
 * Encodes and decodes sl_info properties, each a fixed-size message holding a NUL-terminated key
 * field, a value field and a last flag. Runs of these messages form a report, ended by the
 * property whose flag is set. SlInfoClient receives messages on its link channel through a State
 * object shared with the channel callback. State appends each property to a partial report and, on
 * the last one, moves the partial into a queue that take_report drains oldest first. format_report
 * turns a report into padded, escaped lines for a terminal.
 */
#include "ostrel/link/sl_info_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

namespace ostrel::sl_info {
namespace {

// The value field directly follows the key field, and the last-flag byte follows the value field.
constexpr size_t kValueOffset = kTextField;
constexpr size_t kLastOffset = 2 * kTextField;
constexpr int kKeyColumns = 30;

std::optional<std::string> text_field(std::span<const uint8_t> field) {
    const auto end = std::find(field.begin(), field.end(), uint8_t{0});
    if (end == field.end()) {
        return std::nullopt;
    }
    return std::string(field.begin(), end);
}

void put_text(std::vector<uint8_t>& message, size_t offset, const std::string& text) {
    // At most kTextField - 1 bytes are kept, so the zero-filled message always keeps a terminator;
    // longer text is cut without error.
    const size_t length = std::min(text.size(), kTextField - 1);
    std::memcpy(message.data() + offset, text.data(), length);
}

std::string printable(const std::string& text) {
    std::string shown;
    for (unsigned char c : text) {
        // Control bytes and DEL become \xNN, so ESC becomes \x1b; bytes from 0x80 up pass through
        // unchanged.
        if (c < 0x20 || c == 0x7F) {
            // Four characters plus the terminator.
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            shown += escaped;
        } else {
            shown.push_back(static_cast<char>(c));
        }
    }
    return shown;
}

}  // namespace

std::optional<Property> decode_message(std::span<const uint8_t> message) {
    // The flag must be 0 or 1; any other value rejects the message.
    if (message.size() != kMessageSize || message[kLastOffset] > 1) {
        return std::nullopt;
    }
    auto key = text_field(message.subspan(0, kTextField));
    auto value = text_field(message.subspan(kValueOffset, kTextField));
    if (!key || !value) {
        return std::nullopt;
    }
    return Property{std::move(*key), std::move(*value), message[kLastOffset] == 1};
}

std::vector<uint8_t> encode_message(const Property& property) {
    std::vector<uint8_t> message(kMessageSize, 0);
    put_text(message, 0, property.key);
    put_text(message, kValueOffset, property.value);
    message[kLastOffset] = property.is_last ? 1 : 0;
    return message;
}

std::vector<uint8_t> encode_report(const Report& report) {
    std::vector<uint8_t> bytes;
    for (const Property& property : report) {
        const auto message = encode_message(property);
        bytes.insert(bytes.end(), message.begin(), message.end());
    }
    return bytes;
}

std::optional<Report> decode_report(std::span<const uint8_t> bytes) {
    // Empty input and input with a partial trailing message are both refused.
    if (bytes.empty() || bytes.size() % kMessageSize != 0) {
        return std::nullopt;
    }
    Report report;
    for (size_t at = 0; at < bytes.size(); at += kMessageSize) {
        auto property = decode_message(bytes.subspan(at, kMessageSize));
        // The last flag must be set on the final message and clear on every other one, so a
        // truncated report or one that ends early fails.
        const bool final_message = at + kMessageSize == bytes.size();
        if (!property || property->is_last != final_message) {
            return std::nullopt;
        }
        report.push_back(std::move(*property));
    }
    return report;
}

std::string format_report(const Report& report) {
    std::string text;
    for (const Property& property : report) {
        std::string key = printable(property.key);
        // Keys shorter than 30 columns are padded. Longer keys are kept whole, so their colon
        // moves further right.
        if (key.size() < kKeyColumns) {
            key.resize(kKeyColumns, ' ');
        }
        text += key + ": " + printable(property.value) + "\n";
    }
    return text;
}

// Shared with the link's callback, which may outlive the client.
struct SlInfoClient::State {
    std::mutex mutex;
    Report partial;
    std::deque<Report> reports;
    uint64_t malformed = 0;
    std::function<void()> observer;

    void on_message(std::span<const uint8_t> message) {
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex);
            if (auto property = decode_message(message)) {
                // is_last is read before the move, because the moved-from property is not read
                // again.
                const bool last = property->is_last;
                partial.push_back(std::move(*property));
                if (last) {
                    // The move leaves partial in an unspecified state, so clear makes it empty for
                    // the next report.
                    reports.push_back(std::move(partial));
                    partial.clear();
                }
            } else {
                // A malformed message is only counted. Properties already in partial stay there
                // and join the next complete report.
                malformed++;
            }
            // The observer is copied under the lock and called after the lock is released, so it
            // can call take_report without the lock being held.
            notify = observer;
        }
        if (notify) {
            notify();
        }
    }
};

SlInfoClient::SlInfoClient(link::Link& link) : link_(link), state_(std::make_shared<State>()) {}

void SlInfoClient::open() {
    // The lambda captures a copy of the shared_ptr rather than this, so messages arriving after
    // the client is gone still reach a live State.
    link_.open_channel(kSlInfoChannel, [state = state_](std::span<const uint8_t> message) {
        state->on_message(message);
    });
}

bool SlInfoClient::firmware_ready() const {
    return link_.firmware_channel_ready(kSlInfoChannel);
}

std::optional<Report> SlInfoClient::take_report() {
    std::lock_guard lock(state_->mutex);
    if (state_->reports.empty()) {
        return std::nullopt;
    }
    Report report = std::move(state_->reports.front());
    state_->reports.pop_front();
    return report;
}

size_t SlInfoClient::partial_properties() const {
    std::lock_guard lock(state_->mutex);
    return state_->partial.size();
}

uint64_t SlInfoClient::malformed() const {
    std::lock_guard lock(state_->mutex);
    return state_->malformed;
}

void SlInfoClient::set_observer(std::function<void()> observer) {
    std::lock_guard lock(state_->mutex);
    state_->observer = std::move(observer);
}

}  // namespace ostrel::sl_info
