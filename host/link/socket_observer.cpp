/*
 * Connects to the simulator's Unix socket as an observer and turns the messages it sends into
 * frame callbacks. The constructor sends the join message, then blocks for up to five seconds
 * until a hello with the expected protocol version arrives. After that, poll_frames waits on the
 * socket, feeds whatever bytes arrive into reader_, and deliver hands each complete frame message
 * to the callback. reader_ carries partial messages between calls, so a message split across reads
 * is delivered once its last byte arrives.
 */
#include "ostrel/link/socket_observer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "unix_socket.h"

namespace ostrel::link {
namespace {

constexpr int kHelloTimeoutMs = 5000;

// A short or failed send counts as the simulator having gone. MSG_NOSIGNAL turns a write to a
// closed peer into an error return rather than a SIGPIPE.
int connect_observer(const std::string& path) {
    const int fd = connect_unix(path);
    const auto join = socket::encode_join(socket::Role::kObserver);
    if (::send(fd, join.data(), join.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(join.size())) {
        ::close(fd);
        throw std::runtime_error(path + ": the simulator closed the link socket");
    }
    return fd;
}

// False when the socket has closed or broke the protocol.
bool read_available(int fd, socket::MessageReader& reader, int timeout_ms) {
    pollfd readable = {fd, POLLIN, 0};
    // A timeout or an interrupted wait reports the socket as still open with nothing read; only
    // another poll error counts as closed.
    const int ready = ::poll(&readable, 1, timeout_ms);
    if (ready < 0) {
        return errno == EINTR;
    }
    if (ready == 0) {
        return true;
    }
    uint8_t buffer[16 * 1024];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
        return errno == EINTR || errno == EAGAIN;
    }
    // A zero-byte read is end of file: the simulator closed its end.
    if (n == 0) {
        return false;
    }
    reader.feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    return !reader.failed();
}

}  // namespace

SocketObserver::SocketObserver(const std::string& path) : fd_(connect_observer(path)) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kHelloTimeoutMs);
    // fd_ is closed by hand on each failure because a throwing constructor never runs the
    // destructor. The reader is checked before each read, so a hello that is already buffered is
    // used at once. The time left is recomputed on each pass.
    for (;;) {
        if (auto message = reader_.next()) {
            const auto hello = socket::decode_hello(*message);
            if (!hello || hello->version != socket::kProtocolVersion) {
                ::close(fd_);
                throw std::runtime_error("the simulator speaks another link socket protocol");
            }
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_available(fd_, reader_, static_cast<int>(left.count()))) {
            ::close(fd_);
            throw std::runtime_error("no greeting from the simulator");
        }
    }
}

SocketObserver::~SocketObserver() {
    ::close(fd_);
}

bool SocketObserver::poll_frames(const FrameCallback& on_frame, std::chrono::milliseconds timeout) {
    // Frames still in reader_ from an earlier read, such as ones that arrived together with the
    // hello, are handed over before waiting.
    if (!deliver(on_frame)) {
        return false;
    }
    const bool open = read_available(fd_, reader_, static_cast<int>(timeout.count()));
    // deliver runs even when the read found the socket closed, so frames that arrived just before
    // the close are handed over before false is returned.
    return deliver(on_frame) && open;
}

bool SocketObserver::deliver(const FrameCallback& on_frame) {
    while (auto message = reader_.next()) {
        const auto observed = socket::decode_frame(*message);
        if (!observed) {
            return false;  // an observer is sent frames and nothing else
        }
        on_frame(observed->direction, observed->frame, observed->at);
    }
    return !reader_.failed();
}

}  // namespace ostrel::link
