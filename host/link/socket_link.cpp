/*
 * Connects to the simulator over a Unix socket and carries the link's traffic as typed socket
 * messages. SocketTransport sends a join and checks the greeting for protocol version, busy state
 * and link state. It then runs an I/O thread that parses incoming messages for the bound sink and
 * runs due timers. The thread is woken through an eventfd when timers change or on shutdown.
 * SocketLink builds a Link on that transport, starts it in the mode the greeting reported, and
 * lets callers wait on link status, waking on each link change or disconnect.
 */
#include "ostrel/link/socket_link.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "unix_socket.h"

namespace ostrel::link {
namespace {

constexpr int kHelloTimeoutMs = 5000;

std::runtime_error system_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// A message already buffered in reader is returned before any further read. Each wait for data
// times out separately after kHelloTimeoutMs, so a slow trickle of bytes can take longer in total.
socket::Message read_hello(int fd, socket::MessageReader& reader) {
    for (;;) {
        if (auto message = reader.next()) {
            return *message;
        }
        if (reader.failed()) {
            throw std::runtime_error("the simulator's greeting is malformed: " + reader.error());
        }
        pollfd readable = {fd, POLLIN, 0};
        if (::poll(&readable, 1, kHelloTimeoutMs) <= 0) {
            throw std::runtime_error("no greeting from the simulator");
        }
        uint8_t buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            throw std::runtime_error("the simulator closed the link socket");
        }
        reader.feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    }
}

}  // namespace

std::string default_socket_path() {
    // A non-empty OSTREL_STATE_DIR wins, so "/run/x" gives "/run/x/link.sock". Without HOME, the
    // path is relative to the current directory.
    if (const char* state_dir = std::getenv("OSTREL_STATE_DIR"); state_dir && *state_dir) {
        return std::string(state_dir) + "/link.sock";
    }
    const char* home = std::getenv("HOME");
    return std::string(home ? home : ".") + "/.local/state/ostrel/link.sock";
}

SocketTransport::SocketTransport(const std::string& path) : fd_(connect_unix(path)) {
    try {
        send_message(socket::encode_join(socket::Role::kMainProcessor));
        const auto hello = socket::decode_hello(read_hello(fd_, reader_));
        if (!hello || hello->version != socket::kProtocolVersion) {
            throw std::runtime_error("the simulator speaks another link socket protocol");
        }
        if ((hello->flags & socket::kHelloBusy) != 0) {
            throw std::runtime_error("another client is using the link");
        }
        link_up_ = (hello->flags & socket::kHelloLinkUp) != 0;
        // The firmware-silent flag only counts when the link is also up.
        firmware_silent_ = link_up_ && (hello->flags & socket::kHelloFirmwareSilent) != 0;
        // The eventfd is non-blocking, so neither waking nor draining it can block the caller.
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) {
            throw system_error("eventfd");
        }
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

SocketTransport::~SocketTransport() {
    {
        std::lock_guard lock(state_mutex_);
        // stopping_ is set under the same lock the loop checks after each poll, and the wake makes
        // that poll return.
        stopping_ = true;
    }
    wake();
    // The descriptors are closed only after the thread is joined, so the thread never polls or
    // reads a closed descriptor.
    if (io_thread_.joinable()) {
        io_thread_.join();
    }
    ::close(wake_fd_);
    ::close(fd_);
}

void SocketTransport::start() {
    // Repeated calls do not start a second thread.
    if (!io_thread_.joinable()) {
        io_thread_ = std::thread([this] { io_loop(); });
    }
}

bool SocketTransport::connected() const {
    std::lock_guard lock(state_mutex_);
    return connected_;
}

void SocketTransport::bind(TransportSink* sink) {
    std::lock_guard sink_lock(sink_mutex_);
    sink_ = sink;
    // Unbinding drops pending timers so that no timer action runs for the old sink; the locks are
    // taken sink first, then state.
    if (sink == nullptr) {
        std::lock_guard lock(state_mutex_);
        timers_.clear();
    }
}

void SocketTransport::write(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        // Payloads larger than kMaxPayload are split: a payload 2.5 times the limit goes out as
        // two full messages and one half message.
        const auto chunk = bytes.first(std::min<size_t>(bytes.size(), socket::kMaxPayload));
        send_message(socket::encode(socket::MessageType::kData, chunk));
        bytes = bytes.subspan(chunk.size());
    }
}

void SocketTransport::set_rts(bool asserted) {
    send_message(socket::encode_line(asserted));
}

Nanoseconds SocketTransport::now() {
    // Time is measured since epoch_ on the steady clock, so wall-clock changes do not move timer
    // deadlines.
    return static_cast<Nanoseconds>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - epoch_)
                                        .count());
}

Transport::TimerId SocketTransport::start_timer(Nanoseconds delay, std::function<void()> action) {
    TimerId id;
    {
        std::lock_guard lock(state_mutex_);
        // Timer ids start at 1 and only grow.
        id = ++last_timer_;
        timers_[id] = Timer{now() + delay, std::move(action)};
    }
    // The wake lets the loop recompute its poll timeout for the new deadline.
    wake();
    return id;
}

void SocketTransport::cancel_timer(TimerId id) {
    std::lock_guard lock(state_mutex_);
    // Unknown or already-run ids are ignored. An action that run_due_timers has already taken out
    // can still run.
    timers_.erase(id);
}

void SocketTransport::frames_begin(uint64_t received) {
    send_message(socket::encode_frames_begin(received));
}

void SocketTransport::assert_reset() {
    send_message(socket::encode_reset());
}

void SocketTransport::set_disconnect_observer(std::function<void()> observer) {
    std::lock_guard lock(state_mutex_);
    disconnect_observer_ = std::move(observer);
}

void SocketTransport::send_message(const std::vector<uint8_t>& message) {
    // write_mutex_ keeps messages sent from different threads from interleaving on the socket.
    // MSG_NOSIGNAL turns a closed peer into an error result instead of SIGPIPE.
    std::lock_guard lock(write_mutex_);
    size_t sent = 0;
    while (sent < message.size()) {
        const ssize_t n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // the reader notices the closed connection
        }
        sent += static_cast<size_t>(n);
    }
}

void SocketTransport::wake() {
    // Adds 1 to the eventfd counter; the result is ignored, since one pending wake is enough.
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
}

void SocketTransport::io_loop() {
    bool reading = true;
    for (;;) {
        // Messages already parsed are handled before polling, including any bytes left over from
        // the greeting.
        while (auto message = reader_.next()) {
            handle(*message);
        }
        // A parse failure stops reading, and the disconnect branch below then reports it like a
        // closed socket.
        if (reading && reader_.failed()) {
            reading = false;
        }
        run_due_timers();
        // When reading is off, the socket entry is -1, which poll skips, so the loop keeps serving
        // timers and wakes.
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {reading ? fd_ : -1, POLLIN, 0}};
        if (::poll(fds, 2, poll_timeout_ms()) < 0 && errno != EINTR) {
            return;
        }
        {
            std::lock_guard lock(state_mutex_);
            if (stopping_) {
                return;
            }
        }
        // Reading the counter resets it, so the wake fd does not stay readable.
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t count;
            (void)!::read(wake_fd_, &count, sizeof(count));
        }
        // revents also reports hangup and error, which read_socket then sees as the end of data.
        if (reading && fds[1].revents != 0 && !read_socket(reader_)) {
            reading = false;
        }
        if (!reading) {
            std::function<void()> observer;
            {
                std::lock_guard lock(state_mutex_);
                // connected_ flips only once, so the disconnect observer runs at most once even
                // though this branch repeats on every pass.
                if (connected_) {
                    connected_ = false;
                    observer = disconnect_observer_;
                }
            }
            if (observer) {
                observer();
            }
        }
    }
}

bool SocketTransport::read_socket(socket::MessageReader& reader) {
    uint8_t buffer[16 * 1024];
    const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
    // Interrupted or empty reads keep the connection. Zero bytes, meaning the peer closed, or any
    // other error ends it.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return true;
    }
    if (n <= 0) {
        return false;
    }
    reader.feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    return true;
}

void SocketTransport::handle(const socket::Message& message) {
    // sink_mutex_ is held through the sink call, so bind waits for a running callback to finish
    // before the sink changes.
    std::lock_guard lock(sink_mutex_);
    if (sink_ == nullptr) {
        return;
    }
    if (message.type == socket::MessageType::kData) {
        sink_->on_transport_bytes(message.payload);
    } else if (auto line = socket::decode_line(message)) {
        sink_->on_transport_peer_ready(*line);
    } else if (message.type == socket::MessageType::kReset) {
        sink_->on_transport_reset();
    }
}

void SocketTransport::run_due_timers() {
    for (;;) {
        std::function<void()> action;
        {
            std::lock_guard lock(state_mutex_);
            auto due = timers_.end();
            const Nanoseconds current = now();
            // Each pass picks the earliest due timer, so due timers run in deadline order: with
            // timers at 3 and 5 ms both due, the 3 ms one runs first.
            for (auto it = timers_.begin(); it != timers_.end(); ++it) {
                if (it->second.at <= current &&
                    (due == timers_.end() || it->second.at < due->second.at)) {
                    due = it;
                }
            }
            if (due == timers_.end()) {
                return;
            }
            // The timer is removed and the state lock released before its action runs, so the
            // action may start or cancel timers.
            action = std::move(due->second.action);
            timers_.erase(due);
        }
        std::lock_guard sink_lock(sink_mutex_);
        // An action taken while no sink is bound is dropped, not rescheduled.
        if (sink_ != nullptr) {
            action();
        }
    }
}

int SocketTransport::poll_timeout_ms() {
    std::lock_guard lock(state_mutex_);
    // A timeout of -1 makes poll wait until a wake or a socket event.
    if (timers_.empty()) {
        return -1;
    }
    Nanoseconds earliest = timers_.begin()->second.at;
    for (const auto& [id, timer] : timers_) {
        earliest = std::min(earliest, timer.at);
    }
    const Nanoseconds current = now();
    if (earliest <= current) {
        return 0;
    }
    // The timeout is rounded up so poll never returns before the deadline: 1.2 ms remaining gives
    // 2.
    return static_cast<int>((earliest - current + kNsPerMs - 1) / kNsPerMs);
}

SocketLink::SocketLink(const std::string& path, LinkOptions options,
                       const std::function<void(Link&)>& prepare)
    : transport_(std::make_unique<SocketTransport>(path)),
      link_(std::make_unique<Link>(*transport_, std::move(options))) {
    // Both observers are set before the link and the I/O thread start, so no early change goes
    // unnoticed.
    link_->set_change_observer([this] { notify(); });
    transport_->set_disconnect_observer([this] { notify(); });
    // prepare can configure the link before it starts.
    if (prepare) {
        prepare(*link_);
    }
    if (transport_->link_up()) {
        // When the greeting reported the link already up, the link starts synchronised instead of
        // from scratch.
        link_->start_synchronised(transport_->firmware_silent());
    } else {
        link_->start();
    }
    // The I/O thread starts last, once the link is set up to take incoming bytes.
    transport_->start();
}

SocketLink::~SocketLink() {
    // The link, built on *transport_, is destroyed before the transport.
    link_.reset();
    transport_.reset();
}

void SocketLink::notify() {
    std::lock_guard lock(mutex_);
    ++generation_;
    changed_.notify_all();
}

bool SocketLink::wait_until(const std::function<bool(const LinkStatus&)>& condition,
                            std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard lock(mutex_);
            // The generation is read before the condition is tested. A change between the test and
            // the wait then leaves generation_ different from seen, so the wait returns at once.
            seen = generation_;
        }
        if (condition(link_->status())) {
            return true;
        }
        // Once the transport is disconnected, the wait ends at once with false.
        if (!transport_->connected()) {
            return false;
        }
        std::unique_lock lock(mutex_);
        // On timeout, the condition is tested once more against the latest status.
        if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
            lock.unlock();
            return condition(link_->status());
        }
    }
}

}  // namespace ostrel::link
