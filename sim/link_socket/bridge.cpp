#include "link_socket/bridge.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "unix_listener/unix_listener.h"

namespace link_socket {
namespace {

namespace protocol = ostrel::link::socket;
using ostrel::link::kFrameSize;

// The firmware's bytes leave in batches: at most this late, or once this many have gathered.
constexpr sim::Nanoseconds kFlushDelay = 50'000;
constexpr size_t kFlushBytes = 4096;
// Bytes kept between a client's arrival and the end of its handshake.
constexpr size_t kMaxHandshakeHistory = 1 << 20;
// The client's bytes the UART has not taken yet: past the high mark the bridge stops reading the
// socket (the client's writes then block, as a UART's CTS would stop it), below the low mark it
// reads again. The UART is watched this often while the bytes drain.
constexpr uint64_t kInboundHighMark = 64 * 1024;
constexpr uint64_t kInboundLowMark = 16 * 1024;
constexpr sim::Nanoseconds kInboundWatchPeriod = 1'000'000;
// An observer that falls this far behind is let go rather than slowing the simulation down.
constexpr size_t kMaxObserverBacklog = 16 << 20;

// WifiControl's unsolicited BackendInfo message (its type byte is 4).
bool is_link_report(const ostrel::link::FrameView& view) {
    constexpr uint8_t kWifiControl = 1;
    constexpr size_t kWifiResponseSize = 1016;
    constexpr uint8_t kBackendInfo = 4;
    return view.channel == kWifiControl && view.payload.size() == kWifiResponseSize &&
           view.payload[0] == kBackendInfo;
}

bool write_all_now(int fd, const std::vector<uint8_t>& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(bytes.size());
}

}  // namespace

Bridge::Bridge(sim::Simulation& simulation, chip::Uart& uart, std::string path)
    : Bridge([&simulation](
                 std::function<void()> action) { simulation.post_external(std::move(action)); },
             simulation, uart, std::move(path)) {}

Bridge::Bridge(Post post, sim::Simulation& simulation, chip::Uart& uart, std::string path)
    : post_(std::move(post)), simulation_(&simulation), uart_(&uart), path_(std::move(path)) {
    unix_listener::Listener listener = unix_listener::listen_at(path_, 4, false);
    wake_fd_ = listener.wake_fd;
    if (listener.fd < 0) {
        error_ = std::move(listener.error);
        return;
    }
    listen_fd_ = listener.fd;
    uart_->attach(this);
    io_thread_ = std::thread([this] { io_loop(); });
}

Bridge::~Bridge() {
    if (listen_fd_ < 0) {
        if (wake_fd_ >= 0) {
            ::close(wake_fd_);
        }
        return;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    io_thread_.join();
    if (flush_event_) {
        simulation_->cancel(*flush_event_);
    }
    if (uart_ != nullptr) {
        uart_->attach(nullptr);
    }
    if (client_fd_ >= 0) {
        ::close(client_fd_);
    }
    for (const Newcomer& newcomer : newcomers_) {
        ::close(newcomer.fd);
    }
    for (const auto& observer : observers_) {
        ::close(observer->fd);
    }
    ::close(listen_fd_);
    ::close(wake_fd_);
    ::unlink(path_.c_str());
}

bool Bridge::wait_for_client(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return client_arrived_.wait_for(lock, timeout, [this] { return generation_ != 0; });
}

void Bridge::set_reset_line(std::function<void()> assert_reset) {
    reset_line_ = std::move(assert_reset);
}

void Bridge::power_off() {
    if (flush_event_) {
        simulation_->cancel(*flush_event_);
        flush_event_.reset();
    }
    if (inbound_watch_) {
        simulation_->cancel(*inbound_watch_);
        inbound_watch_.reset();
    }
    if (rts_report_) {
        simulation_->cancel(*rts_report_);
        rts_report_.reset();
    }
    // The old UART's queue went with it.
    inbound_taken_ = inbound_run_;
    wake();
    uart_->attach(nullptr);
    uart_ = nullptr;
    forget_link();
}

void Bridge::power_on(sim::Simulation& simulation, chip::Uart& uart) {
    simulation_ = &simulation;
    uart_ = &uart;
    uart_->attach(this);
    if (attached_ == 0) {
        return;
    }
    // Whatever the old boot sent and the client has not read yet comes before this.
    enqueue(attached_, protocol::encode_reset());
    reported_rts_ = uart_->rts_asserted();
    enqueue(attached_, protocol::encode_line(reported_rts_));
    uart_->peer_set_rts(client_rts_);
}

// A restarted firmware knows nothing of the old link: the next handshake starts from scratch.
void Bridge::forget_link() {
    link_up_ = false;
    firmware_bytes_ = 0;
    forward_from_ = 0;
    since_attach_.clear();
    frame_fill_ = 0;
    announcements_.clear();
    pending_.clear();
}

bool Bridge::capture_to(const std::string& path) {
    try {
        capture_ = std::make_unique<ostrel::link::pcap::Writer>(path);
    } catch (const std::runtime_error& failure) {
        error_ = failure.what();
        return false;
    }
    return true;
}

uint64_t Bridge::captured() const {
    return capture_ ? capture_->records() : 0;
}

// ---- simulation context ----

void Bridge::on_uart_byte(uint8_t byte) {
    const uint64_t index = firmware_bytes_++;
    if (link_up_) {
        track_frame_byte(byte);
    } else if (attached_ != 0 && since_attach_.size() < kMaxHandshakeHistory) {
        since_attach_.push_back(byte);
    }
    if (attached_ != 0 && index >= forward_from_) {
        forward(byte);
    }
}

void Bridge::set_client_rts(uint64_t generation, bool asserted) {
    if (generation == attached_) {
        client_rts_ = asserted;
    }
    uart_->peer_set_rts(asserted);
}

void Bridge::request_reset(uint64_t generation) {
    if (generation == attached_ && reset_line_) {
        reset_line_();
    }
}

bool Bridge::firmware_silent() const {
    return simulation_->now() - last_heartbeat_at_ > protocol::kHeartbeatSilenceMs * sim::kNsPerMs;
}

// With a receive trigger of one byte, RTS drops for every byte the UART receives and returns at
// the same virtual instant, when the µDMA has taken the byte. The client learns the level once the
// instant has passed, so such a blip costs nothing.
void Bridge::on_uart_rts(bool /*asserted*/) {
    if (attached_ != 0 && !rts_report_) {
        rts_report_ = simulation_->schedule_after(0, [this] {
            rts_report_.reset();
            report_rts();
        });
    }
}

void Bridge::report_rts() {
    if (attached_ == 0 || uart_ == nullptr || uart_->rts_asserted() == reported_rts_) {
        return;
    }
    reported_rts_ = !reported_rts_;
    ++rts_reports_;
    flush();  // the line change must not overtake bytes sent before it
    enqueue(attached_, protocol::encode_line(reported_rts_));
}

void Bridge::attach(uint64_t generation) {
    attached_ = generation;
    client_rts_ = false;
    pending_.clear();
    uint8_t flags = 0;
    if (link_up_) {
        flags = protocol::kHelloLinkUp | (firmware_silent() ? protocol::kHelloFirmwareSilent : 0);
    }
    enqueue(generation, protocol::encode_hello(flags));
    reported_rts_ = uart_->rts_asserted();
    enqueue(generation, protocol::encode_line(reported_rts_));
    if (link_up_) {
        // A newcomer learns what the firmware announced before it came, then gets whole frames.
        for (const auto& [channel, frame] : announcements_) {
            enqueue(generation, protocol::encode(protocol::MessageType::kData, frame));
        }
        // The firmware reports the Wi-Fi link only when it changes (and every 15 s while
        // connected): a main processor that stayed on the link would know the latest report.
        if (link_report_) {
            enqueue(generation, protocol::encode(protocol::MessageType::kData, *link_report_));
        }
        forward_from_ = firmware_bytes_ + (frame_fill_ == 0 ? 0 : kFrameSize - frame_fill_);
    } else {
        forward_from_ = firmware_bytes_;
        since_attach_.clear();
    }
}

void Bridge::detach(uint64_t generation) {
    if (generation != attached_) {
        return;
    }
    attached_ = 0;
    pending_.clear();
    since_attach_.clear();
    // Once the link is up, stand in for the main processor and drain the firmware's frames, so
    // that its transmit watchdog stays quiet until the next client comes.
    uart_->peer_set_rts(link_up_);
}

void Bridge::frames_begin(uint64_t generation, uint64_t received) {
    if (generation != attached_ || link_up_) {
        return;
    }
    link_up_ = true;
    last_heartbeat_at_ = simulation_->now();
    for (uint64_t i = received; i < since_attach_.size(); ++i) {
        track_frame_byte(since_attach_[i]);
    }
    since_attach_.clear();
    since_attach_.shrink_to_fit();
}

void Bridge::track_frame_byte(uint8_t byte) {
    frame_[frame_fill_++] = byte;
    if (frame_fill_ < kFrameSize) {
        return;
    }
    frame_fill_ = 0;
    observe(ostrel::link::Direction::kFromFirmware, frame_);
    if (ostrel::link::check_frame(frame_) != ostrel::link::FrameFault::kNone) {
        return;
    }
    const auto view = ostrel::link::view_frame(frame_);
    if (is_link_report(view)) {
        link_report_ = frame_;
    }
    if (view.channel != ostrel::link::kMetaChannel) {
        return;
    }
    const auto meta = ostrel::link::decode_meta(view.payload);
    if (meta && meta->type == ostrel::link::MetaType::kChannelReady) {
        announcements_[meta->channel] = frame_;
    } else if (meta && meta->type == ostrel::link::MetaType::kHeartbeat) {
        last_heartbeat_at_ = simulation_->now();
    }
}

// What the client sends once its handshake is over is frames, whoever the client is: the firmware
// reads them as one stream, so the boundaries carry over from one client to the next.
void Bridge::track_client_bytes(std::span<const uint8_t> bytes) {
    if (!link_up_) {
        return;
    }
    for (const uint8_t byte : bytes) {
        client_frame_[client_frame_fill_++] = byte;
        if (client_frame_fill_ == kFrameSize) {
            client_frame_fill_ = 0;
            observe(ostrel::link::Direction::kToFirmware, client_frame_);
        }
    }
}

void Bridge::observe(ostrel::link::Direction direction, const ostrel::link::FrameBytes& frame) {
    const auto at = static_cast<uint64_t>(simulation_->now());
    if (capture_) {
        capture_->write(direction, frame, at);
    }
    {
        std::lock_guard lock(mutex_);
        if (observers_.empty()) {
            return;
        }
        const auto message = protocol::encode_frame(direction, at, frame);
        for (const auto& observer : observers_) {
            if (observer->backlog + message.size() > kMaxObserverBacklog) {
                observer->overrun = true;
                continue;
            }
            observer->backlog += message.size();
            observer->outbound.push_back(message);
        }
    }
    wake();
}

// Tells the I/O thread how much of the client's input the UART has taken, as long as the
// backlog is above the low mark (the I/O thread may have stopped reading).
void Bridge::watch_inbound() {
    if (uart_ == nullptr) {
        return;
    }
    inbound_taken_ = inbound_run_ - uart_->peer_pending();
    if (inbound_posted_.load() - inbound_taken_.load() <= kInboundLowMark) {
        wake();
        return;
    }
    if (!inbound_watch_) {
        inbound_watch_ = simulation_->schedule_after(kInboundWatchPeriod, [this] {
            inbound_watch_.reset();
            watch_inbound();
        });
    }
}

void Bridge::forward(uint8_t byte) {
    pending_.push_back(byte);
    if (pending_.size() >= kFlushBytes) {
        flush();
    } else if (!flush_event_) {
        flush_event_ = simulation_->schedule_after(kFlushDelay, [this] {
            flush_event_.reset();
            flush();
        });
    }
}

void Bridge::flush() {
    if (!pending_.empty() && attached_ != 0) {
        enqueue(attached_, protocol::encode(protocol::MessageType::kData, pending_));
    }
    pending_.clear();
}

// ---- any context ----

void Bridge::enqueue(uint64_t generation, std::vector<uint8_t> bytes) {
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) {
            return;  // that client has gone
        }
        outbound_.emplace_back(generation, std::move(bytes));
    }
    wake();
}

void Bridge::wake() {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
}

// ---- I/O thread ----

void Bridge::io_loop() {
    for (;;) {
        std::vector<pollfd> fds;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            const bool has_output = written_ < writing_.size() || !outbound_.empty();
            fds.push_back({wake_fd_, POLLIN, 0});
            fds.push_back({listen_fd_, POLLIN, 0});
            const short input = inbound_room() ? POLLIN : 0;
            fds.push_back({client_fd_, static_cast<short>(input | (has_output ? POLLOUT : 0)), 0});
            for (const auto& observer : observers_) {
                const bool waiting =
                    observer->written < observer->writing.size() || !observer->outbound.empty();
                fds.push_back(
                    {observer->fd, static_cast<short>(POLLIN | (waiting ? POLLOUT : 0)), 0});
            }
        }
        const size_t observers_polled = fds.size() - 3;
        const size_t newcomers_polled = newcomers_.size();
        for (const Newcomer& newcomer : newcomers_) {
            fds.push_back({newcomer.fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t count;
            (void)!::read(wake_fd_, &count, sizeof(count));
        }
        if ((fds[1].revents & POLLIN) != 0) {
            accept_client();
        }
        if (client_fd_ >= 0 && fds[2].revents != 0) {
            serve_client(fds[2].revents);
        }
        // Newcomers and observers polled are the first ones of each list: accepting and
        // admitting only append.
        std::vector<Newcomer> ready;
        for (size_t i = newcomers_polled; i-- > 0;) {
            if (fds[3 + observers_polled + i].revents != 0) {
                ready.push_back(std::move(newcomers_[i]));
                newcomers_.erase(newcomers_.begin() + static_cast<ptrdiff_t>(i));
            }
        }
        for (size_t i = observers_polled; i-- > 0;) {
            if (!serve_observer(*observers_[i], fds[3 + i].revents)) {
                drop_observer(i);
            }
        }
        for (Newcomer& newcomer : ready) {
            if (!read_newcomer(newcomer)) {
                ::close(newcomer.fd);
            }
        }
    }
}

void Bridge::accept_client() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        newcomers_.push_back({fd, protocol::MessageReader()});
    }
}

// Waits for the newcomer's Join, then gives it its role; false when it has gone or broke the
// protocol.
bool Bridge::read_newcomer(Newcomer& newcomer) {
    uint8_t buffer[256];
    const ssize_t n = ::read(newcomer.fd, buffer, sizeof(buffer));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        newcomers_.push_back(std::move(newcomer));
        return true;
    }
    if (n <= 0) {
        return false;
    }
    newcomer.reader.feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    const auto message = newcomer.reader.next();
    if (!message) {
        if (newcomer.reader.failed()) {
            return false;
        }
        newcomers_.push_back(std::move(newcomer));
        return true;
    }
    const auto role = protocol::decode_join(*message);
    if (!role || newcomer.reader.next()) {
        return false;  // nothing may follow Join before the greeting
    }
    if (*role == protocol::Role::kObserver) {
        admit_observer(newcomer.fd);
    } else {
        admit_client(newcomer.fd);
    }
    return true;
}

void Bridge::admit_observer(int fd) {
    auto observer = std::make_unique<Observer>();
    observer->fd = fd;
    observer->outbound.push_back(protocol::encode_hello(0));
    observer->backlog = observer->outbound.back().size();
    std::lock_guard lock(mutex_);
    observers_.push_back(std::move(observer));
}

// False when the observer has gone, sent something, or fell too far behind.
bool Bridge::serve_observer(Observer& observer, short revents) {
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        return false;  // observers send nothing after Join: this is their leaving
    }
    if ((revents & POLLOUT) == 0) {
        std::lock_guard lock(mutex_);
        return !observer.overrun;
    }
    for (;;) {
        if (observer.written == observer.writing.size()) {
            std::lock_guard lock(mutex_);
            if (observer.overrun) {
                return false;
            }
            if (observer.outbound.empty()) {
                return true;
            }
            observer.writing = std::move(observer.outbound.front());
            observer.outbound.pop_front();
            observer.backlog -= observer.writing.size();
            observer.written = 0;
        }
        const ssize_t n =
            ::send(observer.fd, observer.writing.data() + observer.written,
                   observer.writing.size() - observer.written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            return true;
        }
        if (n <= 0) {
            return false;
        }
        observer.written += static_cast<size_t>(n);
    }
}

void Bridge::drop_observer(size_t index) {
    std::unique_ptr<Observer> observer;
    {
        std::lock_guard lock(mutex_);
        observer = std::move(observers_[index]);
        observers_.erase(observers_.begin() + static_cast<ptrdiff_t>(index));
    }
    ::close(observer->fd);
}

void Bridge::admit_client(int fd) {
    // A client that just left may not have been noticed yet.
    if (client_fd_ >= 0 && !read_client()) {
        drop_client();
    }
    if (client_fd_ >= 0) {
        write_all_now(fd, protocol::encode_hello(protocol::kHelloBusy));
        ::close(fd);
        return;
    }
    client_fd_ = fd;
    reader_ = protocol::MessageReader();
    writing_.clear();
    written_ = 0;
    uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        generation = ++clients_seen_;
        generation_ = generation;
        outbound_.clear();
    }
    client_arrived_.notify_all();
    post_([this, generation] { attach(generation); });
}

// Reads everything the client has sent so far; false when it has gone or broke the protocol.
bool Bridge::read_client() {
    uint8_t buffer[16 * 1024];
    while (inbound_room() || client_hung_up()) {
        const ssize_t n = ::read(client_fd_, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return true;
        }
        if (n <= 0 || !take_messages(std::span<const uint8_t>(buffer, static_cast<size_t>(n)))) {
            return false;
        }
    }
    return true;
}

bool Bridge::inbound_room() const {
    return inbound_posted_.load() - inbound_taken_.load() < kInboundHighMark;
}

// A client that has gone: what it sent is read whatever the UART's backlog.
bool Bridge::client_hung_up() const {
    pollfd fd{client_fd_, 0, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & (POLLHUP | POLLERR)) != 0;
}

bool Bridge::take_messages(std::span<const uint8_t> bytes) {
    reader_.feed(bytes);
    uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
    }
    while (auto message = reader_.next()) {
        switch (message->type) {
            case protocol::MessageType::kData:
                inbound_posted_ += message->payload.size();
                inbound_peak_ =
                    std::max(inbound_peak_.load(), inbound_posted_.load() - inbound_taken_.load());
                post_([this, bytes = std::move(message->payload)] {
                    inbound_run_ += bytes.size();
                    uart_->peer_send(bytes);
                    track_client_bytes(bytes);
                    watch_inbound();
                });
                break;
            case protocol::MessageType::kLine: {
                const bool asserted = *protocol::decode_line(*message);
                post_([this, generation, asserted] { set_client_rts(generation, asserted); });
                break;
            }
            case protocol::MessageType::kFramesBegin: {
                const uint64_t received = *protocol::decode_frames_begin(*message);
                post_([this, generation, received] { frames_begin(generation, received); });
                break;
            }
            case protocol::MessageType::kReset:
                post_([this, generation] { request_reset(generation); });
                break;
            case protocol::MessageType::kHello:
            case protocol::MessageType::kJoin:
            case protocol::MessageType::kFrame:
                return false;  // only the simulator greets, and a client joins once
        }
    }
    return !reader_.failed();
}

// Reads before writing: a client that sent its last frames and left makes writing fail, and
// what it sent must still reach the firmware.
void Bridge::serve_client(short revents) {
    bool alive = (revents & (POLLIN | POLLHUP | POLLERR)) == 0 || read_client();
    if (alive && (revents & POLLOUT) != 0 && !write_client()) {
        read_client();  // it may have left after the poll
        alive = false;
    }
    if (!alive) {
        drop_client();
    }
}

bool Bridge::write_client() {
    for (;;) {
        if (written_ == writing_.size()) {
            std::lock_guard lock(mutex_);
            if (outbound_.empty()) {
                return true;
            }
            writing_ = std::move(outbound_.front().second);
            outbound_.pop_front();
            written_ = 0;
        }
        const ssize_t n = ::send(client_fd_, writing_.data() + written_, writing_.size() - written_,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            return true;
        }
        if (n <= 0) {
            return false;
        }
        sim::Simulation::note_outside_activity();
        written_ += static_cast<size_t>(n);
    }
}

void Bridge::drop_client() {
    ::close(client_fd_);
    client_fd_ = -1;
    writing_.clear();
    written_ = 0;
    uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
        generation_ = 0;
        outbound_.clear();
    }
    post_([this, generation] { detach(generation); });
}

}  // namespace link_socket
