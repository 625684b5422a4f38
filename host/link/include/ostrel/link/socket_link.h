// The main processor's end of the link over a Unix socket to ostrel-sim (see socket_protocol.h).
// An I/O thread carries the bytes and runs the link's timers on the wall clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ostrel/link/link.h"
#include "ostrel/link/socket_protocol.h"
#include "ostrel/link/transport.h"

namespace ostrel::link {

class SocketTransport final : public Transport {
  public:
    // Connects and reads the simulator's greeting; throws std::runtime_error when that fails or
    // the simulator turns us away.
    explicit SocketTransport(const std::string& path);
    ~SocketTransport() override;
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    // An earlier client did the handshake; frames flow from the first byte on.
    bool link_up() const { return link_up_; }
    // ... and the firmware has sent no heartbeat for a while since: its end has failed.
    bool firmware_silent() const { return firmware_silent_; }
    // Starts carrying bytes; until then they wait in the socket, so that nothing reaches a link
    // that has not started.
    void start();
    // False once the simulator closed the connection.
    bool connected() const;

    void bind(TransportSink* sink) override;
    void write(std::span<const uint8_t> bytes) override;
    void set_rts(bool asserted) override;
    Nanoseconds now() override;
    TimerId start_timer(Nanoseconds delay, std::function<void()> action) override;
    void cancel_timer(TimerId id) override;
    void frames_begin(uint64_t received) override;
    bool has_reset_line() const override { return true; }
    void assert_reset() override;

    // Called on the I/O thread when the connection ends.
    void set_disconnect_observer(std::function<void()> observer);

  private:
    struct Timer {
        Nanoseconds at;
        std::function<void()> action;
    };

    void send_message(const std::vector<uint8_t>& message);
    void io_loop();
    bool read_socket(socket::MessageReader& reader);
    void handle(const socket::Message& message);
    void run_due_timers();
    int poll_timeout_ms();
    void wake();

    int fd_ = -1;
    int wake_fd_ = -1;
    bool link_up_ = false;
    bool firmware_silent_ = false;
    std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
    socket::MessageReader reader_;

    std::mutex write_mutex_;
    std::mutex sink_mutex_;  // held while the I/O thread calls into the sink
    TransportSink* sink_ = nullptr;
    mutable std::mutex state_mutex_;  // timers, connection state, observer
    std::map<TimerId, Timer> timers_;
    TimerId last_timer_ = 0;
    bool connected_ = true;
    bool stopping_ = false;
    std::function<void()> disconnect_observer_;
    std::thread io_thread_;
};

// A started link over the socket: it handshakes, or joins a link an earlier client brought up.
class SocketLink {
  public:
    // `prepare` sees the link before it starts (to set observers that must not miss a frame).
    explicit SocketLink(const std::string& path, LinkOptions options = {},
                        const std::function<void(Link&)>& prepare = {});
    ~SocketLink();

    Link& link() { return *link_; }
    const SocketTransport& transport() const { return *transport_; }
    // Waits until `condition` holds for the link's status (checked after every change), the
    // connection ends or `timeout` passes; returns whether the condition held.
    bool wait_until(const std::function<bool(const LinkStatus&)>& condition,
                    std::chrono::milliseconds timeout);

  private:
    void notify();

    std::unique_ptr<SocketTransport> transport_;
    std::unique_ptr<Link> link_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t generation_ = 0;
};

// $OSTREL_STATE_DIR/link.sock, else ~/.local/state/ostrel/link.sock.
std::string default_socket_path();

}  // namespace ostrel::link
