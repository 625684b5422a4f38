/*
 * Frames and unframes the Cli channel's messages and keeps one session's state. spawn, type and
 * disconnect encode a status byte plus payload and hand it to the link. Incoming messages come
 * through the handler that open() registers. That handler checks each message under `mutex_`, then
 * either buffers Data for take_output() or passes it to the output callback, and records a
 * Disconnect. open() must run before the firmware can deliver anything. spawn() arms the flag that
 * makes a stale Disconnect be ignored until the first output.
 */
#include "shell_session.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace ostrel::shell {

// The type goes in the top two bits and the length in the low six, so 63 is the most one byte can
// state. Example: Data with 5 bytes gives 2<<6 | 5 = 0x85 and a 6-byte message, and Spawn gives
// the single byte 0x00.
std::vector<uint8_t> encode_message(MessageType type, std::span<const uint8_t> payload) {
    const bool is_data = type == MessageType::kData;
    if (is_data ? (payload.empty() || payload.size() > kMaxDataPayload) : !payload.empty()) {
        throw std::invalid_argument("a Data message carries 1..63 bytes, the others none");
    }
    std::vector<uint8_t> message;
    message.reserve(1 + payload.size());
    message.push_back(static_cast<uint8_t>((static_cast<uint8_t>(type) << 6) | payload.size()));
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
}

ShellSession::ShellSession(link::Link& link) : link_(link) {}

void ShellSession::set_output_callback(OutputCallback callback) {
    std::lock_guard lock(mutex_);
    output_callback_ = std::move(callback);
}

void ShellSession::set_end_callback(EndCallback callback) {
    std::lock_guard lock(mutex_);
    end_callback_ = std::move(callback);
}

ShellSession::~ShellSession() {
    // Skipped when open() never ran, since then no channel was registered for this session.
    if (opened_) {
        link_.close_channel(kCliChannel);
    }
}

void ShellSession::open() {
    opened_ = true;
    link_.open_channel(kCliChannel,
                       [this](std::span<const uint8_t> message) { on_message(message); });
}

void ShellSession::spawn() {
    {
        std::lock_guard lock(mutex_);
        ended_ = false;
        // Both flags are set under the lock before the Spawn goes out, so a Disconnect handled
        // meanwhile on the link's context already sees `awaiting_output_` and is ignored.
        awaiting_output_ = true;
    }
    link_.send(kCliChannel, encode_message(MessageType::kSpawn));
}

void ShellSession::type(std::string_view keys) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(keys.data());
    // Splits the keys into 63-byte pieces, so 130 keys go out as 63, 63 and 4. Empty input sends
    // nothing, which keeps encode_message from refusing an empty Data.
    for (size_t sent = 0; sent < keys.size(); sent += kMaxDataPayload) {
        const size_t size = std::min(kMaxDataPayload, keys.size() - sent);
        link_.send(kCliChannel, encode_message(MessageType::kData, {bytes + sent, size}));
    }
}

void ShellSession::disconnect() {
    link_.send(kCliChannel, encode_message(MessageType::kDisconnect));
}

bool ShellSession::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::string ShellSession::take_output() {
    std::lock_guard lock(mutex_);
    return std::exchange(output_, {});
}

uint64_t ShellSession::malformed() const {
    std::lock_guard lock(mutex_);
    return malformed_;
}

void ShellSession::on_message(std::span<const uint8_t> message) {
    OutputCallback output_callback;
    EndCallback end_callback;
    std::string_view text;
    {
        std::lock_guard lock(mutex_);
        // Example: 0x85 gives length 5 and type 2, so the message must be 6 bytes. A Spawn or type
        // 3 from the firmware counts as malformed, and so does Data with no payload or a
        // Disconnect with one.
        const size_t length = message.empty() ? 0 : (message[0] & kMaxDataPayload);
        const auto type = message.empty() ? 0 : (message[0] >> 6);
        if (message.empty() || message.size() != 1 + length ||
            (type == static_cast<uint8_t>(MessageType::kData)) != (length != 0) ||
            (type != static_cast<uint8_t>(MessageType::kData) &&
             type != static_cast<uint8_t>(MessageType::kDisconnect))) {
            malformed_++;
            return;
        }
        if (type == static_cast<uint8_t>(MessageType::kDisconnect)) {
            if (awaiting_output_) {
                return;
            }
            ended_ = true;
            end_callback = end_callback_;
        } else {
            // The first output marks the new session as started, so from here on a Disconnect ends
            // it.
            awaiting_output_ = false;
            text = {reinterpret_cast<const char*>(message.data() + 1), length};
            if (output_callback_) {
                output_callback = output_callback_;
            } else {
                output_.append(text);
            }
        }
    }
    // Callbacks run from copies taken under the mutex and only after it is released, so they may
    // call ended() or take_output() without locking the same mutex twice. `text` points into
    // `message` and is valid only during this call.
    if (output_callback) {
        output_callback(text);
    }
    if (end_callback) {
        end_callback();
    }
}

}  // namespace ostrel::shell
