/*
 * Runs the host's end of the intercom link over a Transport: a version handshake exchanged one
 * character at a time, then fixed-size frames carrying the service channels and a meta channel for
 * channel announcements and heartbeats. Transport callbacks, timer actions and public calls all
 * take the one mutex; channel callbacks, taps, observers and the log sink run while it is held.
 * Frames queued before the link is ready wait and are written, in order, when a handshake
 * succeeds. Failures are final states; with auto_recover and a reset line, fail() resets the
 * co-processor, up to three times until a heartbeat arrives.
 */
#include "ostrel/link/link.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "version/version.h"

namespace ostrel::link {
namespace {

void require_service_channel(uint8_t channel) {
    // Only service channels pass; the meta channel is handled inside the link and cannot be opened
    // or sent to.
    if (channel >= kServiceChannelCount) {
        throw std::out_of_range("Intercom service channels are 0..10");
    }
}

// Automatic recovery gives up after this many resets that brought no heartbeat.
constexpr unsigned kMaxRecoveriesInARow = 3;

std::string describe_channel(uint8_t channel) {
    const std::string_view name = channel_name(channel);
    // A channel with no name is shown by number, as in "channel 7".
    return name.empty() ? "channel " + std::to_string(channel) : std::string(name);
}

std::string seconds_text(Nanoseconds ns) {
    char text[32];
    // For example 2'500'000'000 ns prints as "2.5 s".
    std::snprintf(text, sizeof(text), "%.1f s", static_cast<double>(ns) / 1e9);
    return text;
}

}  // namespace

std::string default_version() {
    return version_get_githash(nullptr);
}

const char* to_string(LinkState state) {
    switch (state) {
        case LinkState::kIdle:
            return "idle";
        case LinkState::kHandshaking:
            return "handshaking";
        case LinkState::kReady:
            return "ready";
        case LinkState::kFailedHandshake:
            return "handshake failed";
        case LinkState::kFailedFraming:
            return "corrupt frame received";
        case LinkState::kFailedSilent:
            return "dead";
        case LinkState::kResetting:
            return "resetting the co-processor";
    }
    return "?";
}

// kIdle and kResetting are not dead; once the state is dead, fail() ignores any further failure.
bool is_dead(LinkState state) {
    return state == LinkState::kFailedHandshake || state == LinkState::kFailedFraming ||
           state == LinkState::kFailedSilent;
}

Link::Link(Transport& transport, LinkOptions options)
    : transport_(transport), options_(std::move(options)) {
    // The handshake indexes the version string character by character, so it cannot be empty.
    if (options_.version.empty()) {
        throw std::invalid_argument("the handshake needs a version string");
    }
    // Bound at once, so the transport can deliver bytes and resets from here on.
    transport_.bind(this);
}

Link::~Link() {
    // Not under our lock: the transport waits for a callback in flight, which takes it.
    transport_.bind(nullptr);
}

// Permitted once only. RTS is asserted before our first character goes out; a presence_timeout of
// 0 waits for the firmware without limit, and the first byte to arrive swaps that timer for
// handshake_timeout.
void Link::start() {
    std::lock_guard lock(mutex_);
    if (status_.state != LinkState::kIdle) {
        throw std::logic_error("the link was started already");
    }
    status_.state = LinkState::kHandshaking;
    transport_.set_rts(true);
    if (options_.presence_timeout != 0) {
        handshake_timer_ = transport_.start_timer(options_.presence_timeout, [this] {
            std::lock_guard lock(mutex_);
            handshake_timer_.reset();
            fail(LinkState::kFailedHandshake, "no handshake byte from the firmware");
        });
    }
    send_handshake_char();
    changed();
}

// Skips the character exchange and goes straight to kReady, writing any waiting frames, heartbeats
// and supervision. With heartbeats_stopped the link fails at once, which may start recovery.
void Link::start_synchronised(bool heartbeats_stopped) {
    std::lock_guard lock(mutex_);
    if (status_.state != LinkState::kIdle) {
        throw std::logic_error("the link was started already");
    }
    transport_.set_rts(true);
    handshake_succeeded();
    if (heartbeats_stopped) {
        fail(LinkState::kFailedSilent,
             "the firmware stopped sending heartbeats before we joined: its end of the link has "
             "failed");
    }
}

bool Link::can_reset() const {
    return transport_.has_reset_line();
}

// Cancels every timer and drops unsent frames, then waits for the transport's on_transport_reset.
// If that does not come within restart_timeout, the handshake failure may trigger the next
// automatic recovery.
void Link::reset() {
    std::lock_guard lock(mutex_);
    if (!transport_.has_reset_line()) {
        throw std::logic_error("this transport does not reach the co-processor's reset line");
    }
    cancel_timer(handshake_timer_);
    cancel_timer(heartbeat_timer_);
    cancel_timer(supervision_timer_);
    status_.state = LinkState::kResetting;
    status_.failure.clear();
    waiting_.clear();
    log("asserting the co-processor's reset line");
    transport_.assert_reset();
    handshake_timer_ = transport_.start_timer(options_.restart_timeout, [this] {
        std::lock_guard lock(mutex_);
        handshake_timer_.reset();
        fail(LinkState::kFailedHandshake, "the co-processor did not restart after the reset");
    });
    changed();
}

void Link::set_restart_observer(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    restart_observer_ = std::move(observer);
}

LinkStatus Link::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

bool Link::firmware_channel_ready(uint8_t channel) const {
    require_service_channel(channel);
    std::lock_guard lock(mutex_);
    // Set by the firmware's channel announcements and cleared whenever the co-processor restarts.
    return status_.firmware_channels.test(channel);
}

// Clears a previous close, so frames delivered from now on are no longer dropped. The channel goes
// into host_channels, so it is announced again after every restart; the announcement waits like
// any frame when the link is not ready.
void Link::open_channel(uint8_t channel, ReceiveCallback callback) {
    require_service_channel(channel);
    std::lock_guard lock(mutex_);
    callbacks_[channel] = std::move(callback);
    closed_.reset(channel);
    // What came before the callback (a joining client is handed the firmware's latest messages
    // at once) goes to it first, in order.
    while (callbacks_[channel] && !queues_[channel].empty()) {
        const std::vector<uint8_t> payload = std::move(queues_[channel].front());
        queues_[channel].pop_front();
        callbacks_[channel](payload);
    }
    status_.host_channels.set(channel);
    queue_frame(build_frame(kMetaChannel, encode_meta({MetaType::kChannelReady, channel})));
    changed();
}

// From here until the next open, frames on this channel are counted as dropped instead of queued.
void Link::close_channel(uint8_t channel) {
    require_service_channel(channel);
    // Callbacks run under this lock, so none is in flight once it is taken.
    std::lock_guard lock(mutex_);
    callbacks_[channel] = nullptr;
    queues_[channel].clear();
    closed_.set(channel);
}

// Cuts the payload into frames of at most kPayloadCapacity bytes: 2 × capacity + 1 bytes give
// three frames. The do-while sends one frame even for an empty payload.
size_t Link::send(uint8_t channel, std::span<const uint8_t> payload) {
    require_service_channel(channel);
    std::lock_guard lock(mutex_);
    size_t frames = 0;
    do {
        const auto chunk = payload.first(std::min(payload.size(), kPayloadCapacity));
        queue_frame(build_frame(channel, chunk));
        payload = payload.subspan(chunk.size());
        ++frames;
    } while (!payload.empty());
    changed();
    return frames;
}

// Only channels without a callback collect messages here.
std::optional<std::vector<uint8_t>> Link::receive(uint8_t channel) {
    require_service_channel(channel);
    std::lock_guard lock(mutex_);
    auto& queue = queues_[channel];
    if (queue.empty()) {
        return std::nullopt;
    }
    std::vector<uint8_t> payload = std::move(queue.front());
    queue.pop_front();
    return payload;
}

size_t Link::queued(uint8_t channel) const {
    require_service_channel(channel);
    std::lock_guard lock(mutex_);
    return queues_[channel].size();
}

void Link::set_frame_observer(FrameObserver observer) {
    std::lock_guard lock(mutex_);
    frame_observer_ = std::move(observer);
}

// Ids start at 1 and grow with each tap, so an id is never handed out twice.
Link::TapId Link::add_frame_tap(FrameObserver tap) {
    std::lock_guard lock(mutex_);
    taps_.emplace_back(++last_tap_, std::move(tap));
    return last_tap_;
}

void Link::remove_frame_tap(TapId id) {
    std::lock_guard lock(mutex_);
    std::erase_if(taps_, [id](const auto& entry) { return entry.first == id; });
}

void Link::set_log_sink(LogSink sink) {
    std::lock_guard lock(mutex_);
    log_sink_ = std::move(sink);
}

void Link::set_change_observer(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    change_observer_ = std::move(observer);
}

void Link::set_rts(bool asserted) {
    std::lock_guard lock(mutex_);
    transport_.set_rts(asserted);
}

// Goes around the framing and the waiting queue, so the bytes are written even before the
// handshake, and they do not count in frames_sent or reach the frame observer.
void Link::send_raw(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    transport_.write(bytes);
    // Tests send whole frames this way (corrupt ones among them); captures should show them.
    if (bytes.size() == kFrameSize && status_.state == LinkState::kReady && !taps_.empty()) {
        FrameBytes frame;
        std::copy(bytes.begin(), bytes.end(), frame.begin());
        tap_frame(Direction::kToFirmware, frame);
    }
}

void Link::on_transport_bytes(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    // The handshake takes one byte at a time. When it completes mid-chunk, the state is kReady and
    // the rest of the same chunk goes straight to frame assembly.
    while (!bytes.empty() && status_.state == LinkState::kHandshaking) {
        handshake_byte(bytes.front());
        ++bytes_received_;
        bytes = bytes.subspan(1);
    }
    if (status_.state == LinkState::kReady) {
        frame_bytes(bytes);
    }
    // Bytes are counted in every state, including those discarded while idle, resetting or failed.
    bytes_received_ += bytes.size();
    changed();
}

// The new boot knows nothing of the old link: handshake again, then announce our channels again.
void Link::on_transport_reset() {
    std::lock_guard lock(mutex_);
    if (status_.state != LinkState::kResetting) {
        waiting_.clear();  // someone else reset the co-processor: our requests went with it
    }
    begin_restart_handshake();
    changed();
}

// Clears every per-boot counter and the partly assembled frame. restarting_ keeps restart_timeout
// running for the whole handshake, and tells handshake_succeeded to call the restart observer.
void Link::begin_restart_handshake() {
    cancel_timer(handshake_timer_);
    cancel_timer(heartbeat_timer_);
    cancel_timer(supervision_timer_);
    ++status_.restarts;
    status_.state = LinkState::kHandshaking;
    status_.handshake_done = false;
    status_.firmware_channels.reset();
    status_.failure.clear();
    matched_ = 0;
    bytes_received_ = 0;
    rx_fill_ = 0;
    restarting_ = true;
    std::vector<FrameBytes> announcements;
    for (uint8_t channel = 0; channel < kServiceChannelCount; ++channel) {
        if (status_.host_channels.test(channel)) {
            announcements.push_back(
                build_frame(kMetaChannel, encode_meta({MetaType::kChannelReady, channel})));
        }
    }
    // At the front, so the firmware hears of our channels before any data that was waiting for it.
    waiting_.insert(waiting_.begin(), announcements.begin(), announcements.end());
    log("the co-processor restarted; handshaking again");
    transport_.set_rts(true);
    handshake_timer_ = transport_.start_timer(options_.restart_timeout, [this] {
        std::lock_guard lock(mutex_);
        handshake_timer_.reset();
        fail(LinkState::kFailedHandshake, "no handshake from the restarted co-processor");
    });
    send_handshake_char();
}

void Link::on_transport_peer_ready(bool ready) {
    std::lock_guard lock(mutex_);
    status_.firmware_accepts_bytes = ready;
    changed();
}

// Both sides send their own string and wait for the other's, one character at a time; anything
// else that arrives meanwhile is discarded, as the firmware does.
void Link::handshake_byte(uint8_t byte) {
    // A booting co-processor runs its start-up beside the handshake: the restart's own budget
    // stays, long enough for a simulator that runs behind the wall clock.
    if (matched_ == 0 && bytes_received_ == 0 && !restarting_) {
        // Only the first byte of a fresh start replaces the presence timer with the handshake
        // budget. bytes_received_ is still 0 only for that byte, so a first byte that does not
        // match still counts.
        cancel_timer(handshake_timer_);
        handshake_timer_ = transport_.start_timer(options_.handshake_timeout, [this] {
            std::lock_guard lock(mutex_);
            handshake_timer_.reset();
            fail(LinkState::kFailedHandshake,
                 "handshake failure: the firmware did not answer with version \"" +
                     options_.version + "\"");
        });
    }
    // A byte that does not match is dropped without undoing progress: with version "v1", receiving
    // "xvy1" completes the handshake.
    if (byte != static_cast<uint8_t>(options_.version[matched_])) {
        return;
    }
    // bytes_received_ does not yet count this byte, hence the + 1. Each matched character is
    // answered with our next one, so the two strings advance in step.
    if (++matched_ == options_.version.size()) {
        transport_.frames_begin(bytes_received_ + 1);
        handshake_succeeded();
    } else {
        send_handshake_char();
    }
}

void Link::send_handshake_char() {
    // Precondition: matched_ is below the length of the version string.
    const auto c = static_cast<uint8_t>(options_.version[matched_]);
    transport_.write(std::span<const uint8_t>(&c, 1));
}

void Link::handshake_succeeded() {
    // The state becomes kReady before the waiting frames go out, so frames queued from here on are
    // written at once. A heartbeat_interval of 0 sends no heartbeats, but supervision still runs.
    cancel_timer(handshake_timer_);
    status_.state = LinkState::kReady;
    status_.handshake_done = true;
    log("handshake done");
    for (const FrameBytes& frame : waiting_) {
        write_frame(frame);
    }
    waiting_.clear();
    if (options_.heartbeat_interval != 0) {
        send_heartbeat();
    }
    arm_supervision();
    if (restarting_) {
        restarting_ = false;
        if (restart_observer_) {
            restart_observer_();
        }
    }
    changed();
}

// The first failure wins: its reason stays in status until a reset or restart changes the state.
// Every timer stops, so a dead link sends no heartbeats.
void Link::fail(LinkState state, std::string reason) {
    if (is_dead(status_.state)) {
        return;
    }
    status_.state = state;
    status_.failure = std::move(reason);
    log(status_.failure);
    cancel_timer(handshake_timer_);
    cancel_timer(heartbeat_timer_);
    cancel_timer(supervision_timer_);
    changed();
    recover_if_wanted();
}

void Link::recover_if_wanted() {
    if (!options_.auto_recover || !transport_.has_reset_line()) {
        return;
    }
    // recoveries_in_a_row_ is cleared only by a heartbeat: after three resets that brought none,
    // the fourth failure stays final.
    if (recoveries_in_a_row_ == kMaxRecoveriesInARow) {
        log("giving up: " + std::to_string(kMaxRecoveriesInARow) +
            " resets in a row brought no heartbeat");
        return;
    }
    ++recoveries_in_a_row_;
    reset();
}

// Restarted by every heartbeat: a firmware whose link failed sends none.
void Link::arm_supervision() {
    cancel_timer(supervision_timer_);
    // A heartbeat_timeout of 0 turns supervision off.
    if (options_.heartbeat_timeout == 0) {
        return;
    }
    supervision_timer_ = transport_.start_timer(options_.heartbeat_timeout, [this] {
        std::lock_guard lock(mutex_);
        supervision_timer_.reset();
        // A timer that fires after the state has left kReady does nothing.
        if (status_.state == LinkState::kReady) {
            fail(LinkState::kFailedSilent, "no heartbeat from the firmware for " +
                                               seconds_text(options_.heartbeat_timeout) +
                                               ": its end of the link has failed");
        }
    });
}

void Link::heartbeat_arrived() {
    ++status_.heartbeats_seen;
    recoveries_in_a_row_ = 0;
    arm_supervision();
}

// rx_fill_ carries a partial frame over to the next call. After a corrupt frame the state is no
// longer kReady, so the loop stops and the rest of the chunk is discarded.
void Link::frame_bytes(std::span<const uint8_t> bytes) {
    while (!bytes.empty() && status_.state == LinkState::kReady) {
        const size_t take = std::min(bytes.size(), kFrameSize - rx_fill_);
        std::copy_n(bytes.begin(), take, rx_frame_.begin() + rx_fill_);
        rx_fill_ += take;
        bytes = bytes.subspan(take);
        if (rx_fill_ == kFrameSize) {
            rx_fill_ = 0;
            process_frame();
        }
    }
}

void Link::process_frame() {
    // Taps see every frame, corrupt ones included; the frame observer sees only frames that pass
    // the checks.
    tap_frame(Direction::kFromFirmware, rx_frame_);
    const FrameFault fault = check_frame(rx_frame_);
    if (fault != FrameFault::kNone) {
        fail(LinkState::kFailedFraming, std::string("corrupt frame from the firmware: ") +
                                            to_string(fault) + " (channel " +
                                            std::to_string(rx_frame_[0]) + ")");
        return;
    }
    ++status_.frames_received;
    if (frame_observer_) {
        frame_observer_(Direction::kFromFirmware, rx_frame_, transport_.now());
    }
    const FrameView view = view_frame(rx_frame_);
    // Service channels, then the meta channel; any other channel number is counted and dropped.
    if (view.channel < kServiceChannelCount) {
        deliver(view.channel, view.payload);
    } else if (view.channel == kMetaChannel) {
        process_meta(view.payload);
    } else {
        ++status_.frames_dropped;
        log("dropped a frame on unknown channel " + std::to_string(view.channel));
    }
}

void Link::process_meta(std::span<const uint8_t> payload) {
    const std::optional<MetaMessage> message = decode_meta(payload);
    if (!message) {
        ++status_.frames_dropped;
        log("dropped a meta frame outside the protocol: " + hex_preview(payload, 8));
        return;
    }
    // Any meta message other than a heartbeat is taken as a channel announcement.
    if (message->type == MetaType::kHeartbeat) {
        heartbeat_arrived();
        return;
    }
    status_.firmware_channels.set(message->channel);
    log("firmware ready: " + describe_channel(message->channel));
}

void Link::deliver(uint8_t channel, std::span<const uint8_t> payload) {
    // A closed channel drops; an open one with a callback gets the payload at once; otherwise the
    // payload is copied into the queue for receive() or the next open.
    if (closed_.test(channel)) {
        ++status_.frames_dropped;
    } else if (callbacks_[channel]) {
        callbacks_[channel](payload);
    } else {
        queues_[channel].emplace_back(payload.begin(), payload.end());
    }
}

void Link::queue_frame(const FrameBytes& frame) {
    // Outside kReady every frame waits. Frames queued in a failed state are discarded when the
    // next restart begins; those queued during kResetting survive and go out after the
    // re-announcements.
    if (status_.state == LinkState::kReady) {
        write_frame(frame);
    } else {
        waiting_.push_back(frame);
    }
}

void Link::write_frame(const FrameBytes& frame) {
    transport_.write(frame);
    ++status_.frames_sent;
    tap_frame(Direction::kToFirmware, frame);
    if (frame_observer_) {
        frame_observer_(Direction::kToFirmware, frame, transport_.now());
    }
}

void Link::tap_frame(Direction direction, const FrameBytes& frame) {
    if (taps_.empty()) {
        return;
    }
    // One timestamp is shared by every tap for the same frame.
    const Nanoseconds at = transport_.now();
    for (const auto& [id, tap] : taps_) {
        tap(direction, frame, at);
    }
}

void Link::send_heartbeat() {
    // Written directly, since this runs only in kReady, and re-armed after each send; the timer
    // stops re-arming once the state leaves kReady.
    write_frame(build_frame(kMetaChannel, encode_meta({MetaType::kHeartbeat, 0})));
    heartbeat_timer_ = transport_.start_timer(options_.heartbeat_interval, [this] {
        std::lock_guard lock(mutex_);
        heartbeat_timer_.reset();
        if (status_.state == LinkState::kReady) {
            send_heartbeat();
            changed();
        }
    });
}

void Link::cancel_timer(std::optional<Transport::TimerId>& timer) {
    if (timer) {
        transport_.cancel_timer(*timer);
        // Clearing the id makes a second cancel of the same timer do nothing.
        timer.reset();
    }
}

void Link::log(const std::string& line) {
    if (log_sink_) {
        log_sink_(line);
    }
}

void Link::changed() {
    // Always runs with the mutex held, after the state has been updated.
    if (change_observer_) {
        change_observer_();
    }
}

}  // namespace ostrel::link
