/*
 * Creates a Unix stream listening socket at a path, plus an eventfd for waking its I/O thread;
 * failures come back as text.
 */
#include "unix_listener/unix_listener.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace unix_listener {

Listener listen_at(const std::string& path, int backlog, bool nonblocking) {
    Listener listener;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit in sun_path.
    if (path.size() >= sizeof(address.sun_path)) {
        listener.error = "socket path too long: " + path;
        return listener;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    const int fd =
        ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    listener.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0 || listener.wake_fd < 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, backlog) != 0) {
        // errno is from the first call that failed; an eventfd already made stays in wake_fd.
        listener.error = path + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return listener;
    }
    listener.fd = fd;
    return listener;
}

}  // namespace unix_listener
