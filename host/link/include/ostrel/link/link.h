// The main processor's end of the Intercom link: presence on our RTS, the version handshake,
// frames in both directions, channel announcements, heartbeats, per-channel send and receive, and
// the link's status as seen from this side.
//
// A Link runs on its transport's context. Its operations may be called from any thread; every
// callback it makes (receive callbacks, the frame observer, the log sink, the change observer)
// runs on the transport's context with the link's lock held, so callbacks may call back into the
// link but must not block.
#pragma once

#include <bitset>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/link/frame.h"
#include "ostrel/link/transport.h"

namespace ostrel::link {

// The handshake text of the firmware this library was built with.
std::string default_version();

struct LinkOptions {
    std::string version = default_version();
    // Counted from the firmware's first handshake byte, as long as the firmware's own budget.
    Nanoseconds handshake_timeout = 2000 * kNsPerMs;
    // How long to wait for the firmware's first byte at all; 0 waits without limit.
    Nanoseconds presence_timeout = 0;
    // 0: send no heartbeats.
    Nanoseconds heartbeat_interval = 5000 * kNsPerMs;
    // The firmware sends a heartbeat every 5 s: once none came for this long, the link is dead
    // (its end on the co-processor failed and waits for a restart). 0: not supervised.
    Nanoseconds heartbeat_timeout = 6000 * kNsPerMs;
    // When the link dies, reset the co-processor through the transport's reset line, handshake
    // again and announce our channels again (a few attempts in a row, until a heartbeat comes).
    bool auto_recover = false;
    // How long a restarted co-processor may take to complete the handshake (the firmware's own
    // budget is 2000 ms of its time; a simulator may run behind the wall clock).
    Nanoseconds restart_timeout = 10'000 * kNsPerMs;
};

enum class LinkState : uint8_t {
    kIdle,             // not started
    kHandshaking,      // RTS asserted, exchanging the version string
    kReady,            // frames flow
    kFailedHandshake,  // no answer, or another version string
    kFailedFraming,    // the firmware sent a corrupt frame; nothing after it is read
    kFailedSilent,     // no heartbeat from the firmware: its end of the link has failed
    kResetting,        // the co-processor's reset line was asserted; waiting for the restart
};
const char* to_string(LinkState state);
// The link cannot carry frames again until the co-processor restarts.
bool is_dead(LinkState state);

using ChannelSet = std::bitset<kServiceChannelCount>;

struct LinkStatus {
    LinkState state = LinkState::kIdle;
    bool handshake_done = false;
    ChannelSet firmware_channels;  // announced by the firmware (ChannelReady seen)
    ChannelSet host_channels;      // announced by us
    uint64_t heartbeats_seen = 0;
    uint64_t frames_received = 0;
    uint64_t frames_sent = 0;
    uint64_t frames_dropped = 0;  // valid frames we could not use (meta outside the protocol)
    bool firmware_accepts_bytes = false;  // its RTS
    std::string failure;                  // why the link failed, when it did
    uint64_t restarts = 0;                // times the co-processor restarted under this link
};

enum class Direction : uint8_t { kFromFirmware, kToFirmware };

class Link final : private TransportSink {
  public:
    using ReceiveCallback = std::function<void(std::span<const uint8_t> payload)>;
    using FrameObserver =
        std::function<void(Direction direction, const FrameBytes& frame, Nanoseconds at)>;
    using LogSink = std::function<void(std::string_view line)>;

    explicit Link(Transport& transport, LinkOptions options = {});
    ~Link() override;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Asserts RTS and starts the handshake.
    void start();
    // For a link another client already brought up: frames flow from the next byte on. When the
    // firmware's heartbeats have already stopped, the link starts dead.
    void start_synchronised(bool heartbeats_stopped = false);

    // Whether the transport reaches the co-processor's reset line.
    bool can_reset() const;
    // Asserts the reset line: the firmware restarts on its persisted state, the handshake runs
    // again, and the channels we opened are announced again (their callbacks stay). Frames not
    // sent yet are dropped: the sessions they belonged to ended with the old boot.
    void reset();
    // Called (link context, lock held) once the link is up again after the co-processor
    // restarted, whoever asserted the reset line. The firmware announces its channels afresh, so
    // clients wait for firmware_channel_ready() again and start their sessions anew.
    void set_restart_observer(std::function<void()> observer);

    LinkStatus status() const;
    bool firmware_channel_ready(uint8_t channel) const;

    // Announces `channel` (0..10) to the firmware. A callback gets every frame of the channel,
    // first those queued before it came (on the calling thread); without one, frames queue up for
    // receive(). Opening again replaces the callback and announces again.
    void open_channel(uint8_t channel, ReceiveCallback callback = {});
    // For a client that goes away: no callback of `channel` runs once this returns, and its later
    // frames are dropped until it is opened again. The firmware is not told; it keeps sending.
    void close_channel(uint8_t channel);
    // Splits `payload` into frames of at most 1019 bytes (an empty payload is one empty frame);
    // returns the number of frames. Frames wait until the handshake is done.
    size_t send(uint8_t channel, std::span<const uint8_t> payload);
    // The oldest queued frame payload of `channel`.
    std::optional<std::vector<uint8_t>> receive(uint8_t channel);
    size_t queued(uint8_t channel) const;

    void set_frame_observer(FrameObserver observer);
    // Taps see every whole frame that crosses the wire, in both directions and in wire order:
    // what the frame observer sees, plus a corrupt frame from the firmware (which fails the link)
    // and a 1024-byte send_raw() once frames flow. Unlike the one frame observer, any number of
    // taps may be added (captures alongside a test's own observer).
    using TapId = uint64_t;
    TapId add_frame_tap(FrameObserver tap);
    void remove_frame_tap(TapId id);
    void set_log_sink(LogSink sink);
    // Called after anything about the link changed (for waiters on other threads).
    void set_change_observer(std::function<void()> observer);

    // ---- for tests of the firmware's error handling ----
    // Stops or resumes reading: the firmware sees our RTS go off and cannot send.
    void set_rts(bool asserted);
    // Bytes straight to the wire, bypassing the codec and the handshake state.
    void send_raw(std::span<const uint8_t> bytes);

  private:
    void on_transport_bytes(std::span<const uint8_t> bytes) override;
    void on_transport_peer_ready(bool ready) override;
    void on_transport_reset() override;

    void handshake_byte(uint8_t byte);
    void send_handshake_char();
    void handshake_succeeded();
    void fail(LinkState state, std::string reason);
    void recover_if_wanted();
    void arm_supervision();
    void heartbeat_arrived();
    void begin_restart_handshake();
    void frame_bytes(std::span<const uint8_t> bytes);
    void process_frame();
    void process_meta(std::span<const uint8_t> payload);
    void deliver(uint8_t channel, std::span<const uint8_t> payload);
    void queue_frame(const FrameBytes& frame);
    void write_frame(const FrameBytes& frame);
    void tap_frame(Direction direction, const FrameBytes& frame);
    void send_heartbeat();
    void cancel_timer(std::optional<Transport::TimerId>& timer);
    void log(const std::string& line);
    void changed();

    Transport& transport_;
    const LinkOptions options_;
    mutable std::recursive_mutex mutex_;
    LinkStatus status_;
    size_t matched_ = 0;  // handshake characters matched so far
    uint64_t bytes_received_ = 0;
    FrameBytes rx_frame_{};
    size_t rx_fill_ = 0;
    std::vector<FrameBytes> waiting_;  // frames sent before the handshake finished
    ReceiveCallback callbacks_[kServiceChannelCount];
    ChannelSet closed_;  // closed by a client that went away: frames are dropped
    std::deque<std::vector<uint8_t>> queues_[kServiceChannelCount];
    std::optional<Transport::TimerId> handshake_timer_;
    std::optional<Transport::TimerId> heartbeat_timer_;
    std::optional<Transport::TimerId> supervision_timer_;
    bool restarting_ = false;           // the handshake under way follows a restart
    unsigned recoveries_in_a_row_ = 0;  // automatic resets since the last heartbeat
    std::function<void()> restart_observer_;
    FrameObserver frame_observer_;
    std::vector<std::pair<TapId, FrameObserver>> taps_;
    TapId last_tap_ = 0;
    LogSink log_sink_;
    std::function<void()> change_observer_;
};

}  // namespace ostrel::link
