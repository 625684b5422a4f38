// The stream protocol between ostrel-sim's link socket and a client that plays the main
// processor. It carries the bytes of USART0 and the two flow-control lines, nothing of the
// Intercom's own framing:
//
//   message = type (1 byte) | length (4 bytes, little-endian) | payload (length bytes)
//
//   Join         client -> simulator, first message: role (1 byte): 0 plays the main processor,
//                1 only observes
//   Hello        simulator -> client, answer to Join: protocol version (1 byte, 2), flags (1 byte)
//   Data         both ways: bytes of the serial line
//   Line         both ways, 1 byte (1 asserted, 0 not): the sender's RTS. From the simulator: the
//                firmware accepts bytes. From the client: the client accepts bytes (presence).
//   FramesBegin  client -> simulator, 8 bytes LE: the number of Data bytes the client had received
//                when its handshake ended; frames start there.
//   Frame        simulator -> observer: one whole frame that crossed the link once it was up:
//                direction (1 byte; 0 to the firmware, 1 from it, as in a capture), virtual time
//                in nanoseconds (8 bytes LE), the 1024 bytes of the frame, corrupt ones included.
//   Reset        client -> simulator, empty: assert the co-processor's reset line. The firmware
//                restarts on the same persisted state.
//                simulator -> client, empty: the co-processor has restarted (on a client's request
//                or from the control socket); every Data byte after it comes from the new boot,
//                which looks for the client's presence and handshake as at power-on.
//
// A link lives longer than one client. When a client leaves after the handshake, the simulator
// keeps reading the firmware's frames and drops them; the next client is told so in Hello
// (kHelloLinkUp), gets the firmware's channel announcements again, and receives Data from a frame
// boundary on. A client that arrives while another is connected gets Hello with kHelloBusy and is
// disconnected. Observers may come and go at any time beside the one client: they get every frame
// in both directions and send nothing after Join. A newcomer to a link whose firmware has stopped
// sending heartbeats is told so (kHelloFirmwareSilent): its link is dead until the co-processor is
// reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/link/frame.h"
#include "ostrel/link/link.h"

namespace ostrel::link::socket {

inline constexpr uint8_t kProtocolVersion = 2;
inline constexpr size_t kMessageHeaderSize = 5;
inline constexpr uint32_t kMaxPayload = 64 * 1024;

enum class MessageType : uint8_t {
    kHello = 1,
    kData = 2,
    kLine = 3,
    kFramesBegin = 4,
    kJoin = 5,
    kFrame = 6,
    kReset = 16,
};

enum class Role : uint8_t {
    kMainProcessor = 0,
    kObserver = 1,
};

enum HelloFlag : uint8_t {
    kHelloLinkUp = 1,  // the handshake was done by an earlier client
    kHelloBusy = 2,    // another client is connected; this one is turned away
    // With kHelloLinkUp: no heartbeat from the firmware for longer than kHeartbeatSilenceMs.
    kHelloFirmwareSilent = 16,
};

// The firmware sends a heartbeat every 5 s; one that is this late will not come.
inline constexpr uint64_t kHeartbeatSilenceMs = 6000;

struct Message {
    MessageType type;
    std::vector<uint8_t> payload;
};

std::vector<uint8_t> encode(MessageType type, std::span<const uint8_t> payload);
std::vector<uint8_t> encode_hello(uint8_t flags);
std::vector<uint8_t> encode_line(bool asserted);
std::vector<uint8_t> encode_frames_begin(uint64_t received);
std::vector<uint8_t> encode_join(Role role);
std::vector<uint8_t> encode_frame(Direction direction, uint64_t at,
                                  std::span<const uint8_t, kFrameSize> frame);
std::vector<uint8_t> encode_reset();

// Reassembles messages from a byte stream. A malformed stream (unknown type, oversized or
// wrongly sized payload) puts it into a failed state; the connection should then be closed.
class MessageReader {
  public:
    void feed(std::span<const uint8_t> bytes);
    std::optional<Message> next();
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

  private:
    std::vector<uint8_t> buffer_;
    size_t consumed_ = 0;
    std::string error_;
};

struct Hello {
    uint8_t version;
    uint8_t flags;
};
std::optional<Hello> decode_hello(const Message& message);
std::optional<bool> decode_line(const Message& message);
std::optional<uint64_t> decode_frames_begin(const Message& message);
std::optional<Role> decode_join(const Message& message);

struct ObservedFrame {
    Direction direction;
    uint64_t at;  // virtual time, nanoseconds
    FrameBytes frame;
};
std::optional<ObservedFrame> decode_frame(const Message& message);

}  // namespace ostrel::link::socket
