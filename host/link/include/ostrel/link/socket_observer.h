// A watcher beside the link: it joins ostrel-sim's link socket as an observer and gets every frame
// that crosses the link, in both directions, without taking the one client's place and without
// being able to send (see socket_protocol.h).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "ostrel/link/link.h"
#include "ostrel/link/socket_protocol.h"

namespace ostrel::link {

class SocketObserver {
  public:
    // `at` is the simulation's virtual time when the frame crossed.
    using FrameCallback =
        std::function<void(Direction direction, const FrameBytes& frame, uint64_t at)>;

    // Connects and reads the simulator's greeting; throws std::runtime_error when that fails.
    explicit SocketObserver(const std::string& path);
    ~SocketObserver();
    SocketObserver(const SocketObserver&) = delete;
    SocketObserver& operator=(const SocketObserver&) = delete;

    // Hands every frame that arrives within `timeout` to `on_frame`, on the calling thread; false
    // once the simulator has closed the socket.
    bool poll_frames(const FrameCallback& on_frame, std::chrono::milliseconds timeout);

  private:
    bool deliver(const FrameCallback& on_frame);

    int fd_ = -1;
    socket::MessageReader reader_;
};

}  // namespace ostrel::link
