// The listening end of a simulator socket that outside programs connect to (the link socket, the
// HCI socket), with the eventfd its I/O thread is woken through.
#pragma once

#include <string>

namespace unix_listener {

struct Listener {
    int fd = -1;        // listening, close-on-exec; -1 when it could not be made
    int wake_fd = -1;   // an eventfd, non-blocking
    std::string error;  // why not, naming the path
};

// Replaces whatever is at `path`. A failed listener holds no descriptor but may hold its eventfd.
Listener listen_at(const std::string& path, int backlog, bool nonblocking);

}  // namespace unix_listener
