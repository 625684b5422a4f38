/*
 * Bridges the simulated radio to a Linux TAP interface. tap_open creates the interface and brings
 * it up. TapRadioPeer attaches itself to the radio and writes each frame the radio hands it to the
 * interface. A thread of its own polls the interface and posts each frame the host sends into the
 * simulation, where it goes to the station. A pipe wakes that thread so the destructor can stop
 * it, and the peer detaches from the radio before closing the descriptor that on_radio_frame
 * writes to.
 */
#include "wifi_tap.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kernel/sim.h"

namespace nwp {
namespace {

// Size of the buffer for one read from the interface; each read returns at most one frame.
constexpr size_t kMaxFrame = 2048;

bool set_up(const std::string& name, std::string* error) {
    // Interface flags are read and set through an ioctl on an ordinary socket, not on the TAP
    // descriptor.
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq request{};
    // The ifreq was zero-filled, and copying at most IFNAMSIZ - 1 characters keeps the name
    // terminated.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    bool ok = ::ioctl(sock, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        // Read-modify-write keeps the flags the kernel already has and only adds IFF_UP.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ok = ::ioctl(sock, SIOCSIFFLAGS, &request) == 0;
    }
    if (!ok) {
        *error = name + ": cannot set the interface up: " + std::strerror(errno);
    }
    ::close(sock);
    return ok;
}

}  // namespace

int tap_open(const std::string& name, std::string* error) {
    // IFNAMSIZ counts the terminating zero, so with an IFNAMSIZ of 16 the name may have 1 to 15
    // characters.
    if (name.empty() || name.size() >= IFNAMSIZ) {
        *error =
            "a TAP interface needs a name of 1 to " + std::to_string(IFNAMSIZ - 1) + " characters";
        return -1;
    }
    // Non-blocking, so on_radio_frame's write fails instead of waiting when the host queue is
    // full, and io_loop's read returns nothing instead of hanging.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = std::string("/dev/net/tun: ") + std::strerror(errno);
        return -1;
    }
    ifreq request{};
    // IFF_NO_PI leaves out the packet-information header, so each read and write carries a bare
    // Ethernet frame.
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        *error = name + ": cannot create the TAP interface: " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (!set_up(name, error)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string tap_unavailable_reason() {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return std::string("/dev/net/tun: ") + std::strerror(errno);
    }
    // Creating a throw-away interface is the only sure test of the permission.
    ifreq request{};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    // The kernel replaces %d with a free number, so the probe cannot clash with an existing
    // interface; closing the descriptor lets it go again.
    std::strncpy(request.ifr_name, "ostrelprobe%d", IFNAMSIZ - 1);
    std::string reason;
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        reason = std::string("cannot create TAP interfaces: ") + std::strerror(errno);
    }
    ::close(fd);
    return reason;
}

TapRadioPeer::TapRadioPeer(sim::Simulation& simulation, WifiRadio& radio, std::string name)
    : simulation_(simulation), radio_(radio), name_(std::move(name)) {
    fd_ = tap_open(name_, &error_);
    if (fd_ < 0) {
        return;
    }
    // The pipe exists only to wake io_loop for shutdown; on failure fd_ is reset, so ok() is false
    // and the destructor does nothing.
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Attached before the thread starts, so frames can flow both ways from the first poll.
    radio_.attach(this);
    io_thread_ = std::thread([this] { io_loop(); });
}

TapRadioPeer::~TapRadioPeer() {
    if (fd_ < 0) {
        return;
    }
    // Detaching first stops the radio calling on_radio_frame while descriptors are closed; the
    // byte written to the pipe then makes io_loop return, so join does not wait forever.
    radio_.detach(this);
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    io_thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(fd_);
}

void TapRadioPeer::on_radio_frame(std::span<const uint8_t> frame) {
    // Never block the simulation on the host: a full interface queue loses the frame, as air does.
    if (::write(fd_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
        // A frame that was written only in part, or not at all, is counted here and not retried.
        dropped_++;
        return;
    }
    sim::Simulation::note_outside_activity();
}

void TapRadioPeer::io_loop() {
    std::vector<uint8_t> buffer(kMaxFrame);
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // A wake byte ends the loop even when a frame is also waiting.
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return;
        }
        const ssize_t length = ::read(fd_, buffer.data(), buffer.size());
        // Zero, or an error such as EAGAIN, is skipped and the loop polls again.
        if (length <= 0) {
            continue;
        }
        std::vector<uint8_t> frame(buffer.begin(), buffer.begin() + length);
        // The frame reaches the radio through the simulation's queue, not from this thread; it is
        // moved into the task so it lives until the task runs.
        WifiRadio* radio = &radio_;
        simulation_.post_external([radio, frame = std::move(frame)]() mutable {
            radio->send_to_station(std::move(frame));
        });
    }
}

}  // namespace nwp
