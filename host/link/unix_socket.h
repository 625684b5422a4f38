// Connecting to the simulator's Unix sockets, for the link library's own transports.
#pragma once

#include <string>

namespace ostrel::link {

// A connected stream socket (close-on-exec); throws std::runtime_error "PATH: reason".
int connect_unix(const std::string& path);

}  // namespace ostrel::link
