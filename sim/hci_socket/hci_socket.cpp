/*
 * Connects one outside host at a time on a Unix socket to an HCI controller. An I/O thread accepts
 * the connection, splits the incoming bytes into H4 packets, and posts each one to the simulation
 * context through post_. There from_host hands it to the controller, and the controller's answers
 * come back through to_host into outbound_. An eventfd wakes the poll loop so it writes them out.
 * Each connection gets a generation number in client_, so work posted for a dropped host is
 * ignored; mutex_ guards client_, outbound_ and stopping_.
 */
#include "hci_socket/hci_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unix_listener/unix_listener.h"

namespace hci_socket {
namespace {

// A host that writes something no controller takes (an event, a bad type) is dropped.
constexpr size_t kReadChunk = 4096;

}  // namespace

HciSocket::HciSocket(Post post, std::string path) : post_(std::move(post)), path_(std::move(path)) {
    unix_listener::Listener listener = unix_listener::listen_at(path_, 1, true);
    // The wake descriptor is kept even when listening fails, so the destructor can still close it.
    wake_fd_ = listener.wake_fd;
    if (listener.fd < 0) {
        error_ = std::move(listener.error);
        return;
    }
    listen_fd_ = listener.fd;
    // The thread starts only after listen_fd_ is set, since io_loop polls it.
    io_thread_ = std::thread([this] { io_loop(); });
}

HciSocket::~HciSocket() {
    if (listen_fd_ >= 0) {
        {
            std::lock_guard lock(mutex_);
            // Setting stopping_ and then waking makes the blocked poll return and the loop exit.
            // join() must come before the descriptors the thread uses are closed.
            stopping_ = true;
        }
        wake();
        io_thread_.join();
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
    if (client_fd_ >= 0) {
        ::close(client_fd_);
    }
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

bool HciSocket::capture_to(const std::string& path) {
    // This replaces any earlier capture. On failure capture_ is reset, so later packets go
    // unrecorded.
    capture_ = std::make_unique<Capture>(path);
    if (!capture_->ok()) {
        error_ = path + ": " + std::strerror(errno);
        capture_.reset();
        return false;
    }
    return true;
}

void HciSocket::attach(sim::Simulation& simulation, nwp::BleController& controller) {
    simulation_ = &simulation;
    controller_ = std::make_unique<nwp::HciController>(
        controller, [this](std::vector<uint8_t> packet) { to_host(std::move(packet)); });
}

void HciSocket::detach() {
    controller_.reset();
    simulation_ = nullptr;
}

// ---- simulation context ----

void HciSocket::from_host(uint64_t client, std::vector<uint8_t> packet) {
    {
        std::lock_guard lock(mutex_);
        // A packet posted by a connection that has since been dropped or replaced carries an old
        // generation and is ignored.
        if (client != client_) {
            return;  // from a host that has left since
        }
    }
    // Between detach() and attach() there is no controller, so packets are neither captured nor
    // delivered.
    if (!controller_) {
        return;
    }
    if (capture_) {
        capture_->write(Capture::Direction::kToController, packet, simulation_->now());
    }
    controller_->receive(packet);
}

void HciSocket::to_host(std::vector<uint8_t> packet) {
    if (capture_) {
        capture_->write(Capture::Direction::kToHost, packet, simulation_->now());
    }
    {
        std::lock_guard lock(mutex_);
        // With no host connected, answers are captured but then discarded.
        if (client_ == 0) {
            return;
        }
        outbound_.push_back(std::move(packet));
    }
    wake();
}

// The controller is told the host left whatever generation is passed.
void HciSocket::host_gone(uint64_t /*client*/) {
    if (controller_) {
        controller_->host_gone();
    }
}

void HciSocket::wake() {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
}

// ---- I/O thread ----

void HciSocket::io_loop() {
    // Generations start at 1, because 0 in client_ means no host.
    uint64_t generation = 0;
    for (;;) {
        pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {client_fd_, 0, 0}};
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            if (client_fd_ >= 0) {
                // POLLOUT is asked for only while bytes are queued or partly sent; a writable idle
                // socket would otherwise wake poll endlessly.
                fds[2].events = static_cast<short>(
                    POLLIN | (!outbound_.empty() || written_ < writing_.size() ? POLLOUT : 0));
            }
        }
        // With no client, only the first two entries are polled.
        if (::poll(fds, client_fd_ >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            (void)!::read(wake_fd_, &count, sizeof(count));
        }
        if ((fds[1].revents & POLLIN) != 0) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // A second connection while one is served is closed at once.
            if (fd >= 0 && client_fd_ >= 0) {
                ::close(fd);  // one host at a time
            } else if (fd >= 0) {
                client_fd_ = fd;
                // Leftover partial bytes from the previous host must not prefix the new stream.
                reading_.clear();
                std::lock_guard lock(mutex_);
                client_ = ++generation;
                outbound_.clear();
            }
            // This polls again so that fds[2] describes the current client.
            continue;
        }
        if (client_fd_ < 0) {
            continue;
        }
        const short revents = fds[2].revents;
        // Hang-ups and errors go through read_client, whose read then returns 0 or fails.
        if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !read_client()) {
            drop_client();
            continue;
        }
        if ((revents & POLLOUT) != 0 && !write_client()) {
            drop_client();
        }
    }
}

bool HciSocket::read_client() {
    uint8_t buffer[kReadChunk];
    const ssize_t got = ::read(client_fd_, buffer, sizeof(buffer));
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        return false;
    }
    // EAGAIN or EINTR: nothing was read, so the connection is kept.
    if (got < 0) {
        return true;
    }
    reading_.insert(reading_.end(), buffer, buffer + got);
    uint64_t client = 0;
    {
        std::lock_guard lock(mutex_);
        // Every packet cut from this read carries the generation current at this moment.
        client = client_;
    }
    for (;;) {
        const long length = nwp::HciController::packet_length(reading_);
        // A negative length means the stream holds something no controller takes, and the host is
        // dropped.
        if (length < 0) {
            return false;
        }
        // Zero, or a length beyond what has arrived, waits for more bytes; a packet split into
        // three writes is assembled here.
        if (length == 0 || reading_.size() < static_cast<size_t>(length)) {
            return true;
        }
        std::vector<uint8_t> packet(reading_.begin(), reading_.begin() + length);
        reading_.erase(reading_.begin(), reading_.begin() + length);
        post_([this, client, packet = std::move(packet)]() mutable {
            from_host(client, std::move(packet));
        });
    }
}

bool HciSocket::write_client() {
    for (;;) {
        // The next queued packet is taken only after the current one is fully sent. For example,
        // if send takes 3 of 7 bytes, written_ becomes 3 and the next send starts there.
        if (written_ == writing_.size()) {
            std::lock_guard lock(mutex_);
            if (outbound_.empty()) {
                return true;
            }
            writing_ = std::move(outbound_.front());
            outbound_.pop_front();
            written_ = 0;
        }
        const ssize_t sent = ::send(client_fd_, writing_.data() + written_,
                                    writing_.size() - written_, MSG_NOSIGNAL);
        if (sent < 0) {
            // On EAGAIN or EINTR the rest waits for the next POLLOUT; any other error drops the
            // host.
            return errno == EAGAIN || errno == EINTR;
        }
        written_ += static_cast<size_t>(sent);
    }
}

void HciSocket::drop_client() {
    ::close(client_fd_);
    client_fd_ = -1;
    writing_.clear();
    written_ = 0;
    uint64_t client = 0;
    {
        std::lock_guard lock(mutex_);
        client = client_;
        // Zeroing client_ stops to_host from queueing and makes posted packets from this host
        // stale.
        client_ = 0;
        outbound_.clear();
    }
    // The controller is told in the simulation context, since the I/O thread never touches it.
    post_([this, client] { host_gone(client); });
}

}  // namespace hci_socket
