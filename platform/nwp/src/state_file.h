// Files of the simulator's state directory. They hold the device's secrets (key store, bonds), so
// only their owner may read them, whatever the umask says.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace nwp {

// Opens `path` for writing from the start, created (or tightened) to mode 0600; null on failure.
inline FILE* open_state_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    ::fchmod(fd, 0600);
    FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        ::close(fd);
    }
    return file;
}

}  // namespace nwp
