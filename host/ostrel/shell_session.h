// The main processor's side of a command-line session on the Cli channel (4): it asks the
// firmware for a session, carries a person's keystrokes to the shell and the shell's output back,
// and notices when either side ends the session.
//
// Each message is a status byte (bits 7..6 the type, bits 5..0 the payload length) followed by
// the payload: Spawn 0x00, Disconnect 0x40, Data 0x80 | n with 1..63 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/link/link.h"

namespace ostrel::shell {

inline constexpr uint8_t kCliChannel = 4;
inline constexpr size_t kMaxDataPayload = 63;

enum class MessageType : uint8_t {
    kSpawn = 0,
    kDisconnect = 1,
    kData = 2,
};

// The wire form of one message; `payload` only for Data (1..63 bytes).
std::vector<uint8_t> encode_message(MessageType type, std::span<const uint8_t> payload = {});

class ShellSession {
  public:
    // Runs on the link's context with its lock held: must not block.
    using OutputCallback = std::function<void(std::string_view bytes)>;
    using EndCallback = std::function<void()>;

    explicit ShellSession(link::Link& link);
    // The link stops calling back into a client that has gone.
    ~ShellSession();
    ShellSession(const ShellSession&) = delete;
    ShellSession& operator=(const ShellSession&) = delete;

    void set_output_callback(OutputCallback callback);
    void set_end_callback(EndCallback callback);

    // Announces the Cli channel: from then on the firmware may send on it.
    void open();
    // Asks for a session (once the firmware has announced its Cli channel). A Disconnect that
    // comes before the new session's first output belongs to an earlier session and is ignored.
    void spawn();
    // Keystrokes, in Data messages of at most 63 bytes.
    void type(std::string_view keys);
    // Ends the session from this side.
    void disconnect();

    // The firmware ended the session (Disconnect received).
    bool ended() const;
    // Output received and not yet taken.
    std::string take_output();
    // Messages from the firmware that broke the format (dropped).
    uint64_t malformed() const;

  private:
    void on_message(std::span<const uint8_t> message);

    link::Link& link_;
    bool opened_ = false;
    mutable std::mutex mutex_;
    std::string output_;
    bool ended_ = false;
    bool awaiting_output_ = false;
    uint64_t malformed_ = 0;
    OutputCallback output_callback_;
    EndCallback end_callback_;
};

}  // namespace ostrel::shell
