// The simulator's end of the link socket: a Unix socket whose client plays the main processor on
// USART0 (protocol: host/link/include/ostrel/link/socket_protocol.h). Meant for realtime mode,
// where the firmware's handshake budget is wall-clock time too.
//
// One client at a time. The first client does the handshake; when it leaves, the bridge keeps
// the firmware's frames flowing (and drops them), so that later clients join the running link:
// they get the firmware's channel announcements again and data from a frame boundary on.
// Observers join beside the client and get every whole frame in both directions; the bridge can
// also write those frames into a capture file from the first one on.
//
// The I/O thread never touches the simulation: what arrives becomes simulation events through
// Simulation::post_external (or the given Post), and what the UART sends leaves through a queue.
//
// The client may assert the co-processor's reset line. The bridge outlives the boots of a
// simulator that restarts the firmware in a new simulation: power_off() before the old one goes,
// power_on() with the new one; the client is told and handshakes again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "chip/serial_peer.h"
#include "chip/uart.h"
#include "kernel/sim.h"
#include "ostrel/link/frame.h"
#include "ostrel/link/pcap_writer.h"
#include "ostrel/link/socket_protocol.h"

namespace link_socket {

class Bridge final : private chip::SerialPeer {
  public:
    // Listens on `path` (an existing socket file is replaced) and becomes the far end of `uart`.
    // Build it before the simulation runs.
    Bridge(sim::Simulation& simulation, chip::Uart& uart, std::string path);
    // `post` carries actions into whichever simulation runs the firmware at the time.
    using Post = std::function<void(std::function<void()>)>;
    Bridge(Post post, sim::Simulation& simulation, chip::Uart& uart, std::string path);
    ~Bridge() override;
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

    // Blocks the calling thread until a client is connected (true) or `timeout` has passed.
    // Boot the firmware after it: the firmware looks for the other side only for two seconds.
    bool wait_for_client(std::chrono::milliseconds timeout);

    // Writes every frame into a capture file (pcap, as `ostrel link monitor --pcap` does) with the
    // virtual time; false with `error()` set when the file cannot be created. Call before the run.
    bool capture_to(const std::string& path);
    uint64_t captured() const;
    // Runs in the simulation when the client asks for a reset; without it the request is ignored.
    void set_reset_line(std::function<void()> assert_reset);
    // Between runs: the firmware on `uart` stops for good, and its link with it.
    void power_off();
    // Between runs: a new boot's firmware on `uart`; the connected client learns of the restart.
    void power_on(sim::Simulation& simulation, chip::Uart& uart);

    // The most bytes from the client that were ever waiting for the UART at once.
    uint64_t inbound_peak() const { return inbound_peak_.load(); }
    // Changes of the UART's RTS told to the client since it came (after the run only).
    uint64_t rts_reports() const { return rts_reports_; }

    // Destroy the bridge only after the simulation's last run: events it posted may still be
    // queued.

  private:
    // ---- simulation context ----
    void on_uart_byte(uint8_t byte) override;
    void on_uart_rts(bool asserted) override;
    bool takes_bytes_in_runs() const override { return true; }
    void attach(uint64_t generation);
    void set_client_rts(uint64_t generation, bool asserted);
    void request_reset(uint64_t generation);
    bool firmware_silent() const;
    void forget_link();
    void detach(uint64_t generation);
    void frames_begin(uint64_t generation, uint64_t received);
    void track_frame_byte(uint8_t byte);
    void track_client_bytes(std::span<const uint8_t> bytes);
    void observe(ostrel::link::Direction direction, const ostrel::link::FrameBytes& frame);
    void forward(uint8_t byte);
    void flush();
    void watch_inbound();
    void report_rts();

    // ---- any context ----
    void enqueue(uint64_t generation, std::vector<uint8_t> bytes);
    void wake();

    // ---- I/O thread ----
    struct Observer {
        int fd = -1;
        std::deque<std::vector<uint8_t>> outbound;  // under mutex_
        size_t backlog = 0;                         // bytes in outbound, under mutex_
        bool overrun = false;                       // under mutex_
        std::vector<uint8_t> writing;
        size_t written = 0;
    };
    struct Newcomer {
        int fd = -1;
        ostrel::link::socket::MessageReader reader;
    };
    void io_loop();
    void accept_client();
    bool read_newcomer(Newcomer& newcomer);
    void admit_client(int fd);
    void admit_observer(int fd);
    bool serve_observer(Observer& observer, short revents);
    void drop_observer(size_t index);
    bool read_client();
    bool inbound_room() const;
    bool client_hung_up() const;
    bool take_messages(std::span<const uint8_t> bytes);
    void serve_client(short revents);
    bool write_client();
    void drop_client();

    Post post_;
    sim::Simulation* simulation_;
    chip::Uart* uart_;
    std::function<void()> reset_line_;
    std::string path_;
    std::string error_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;

    // Simulation context only.
    uint64_t attached_ = 0;        // generation of the client being served, 0: none
    uint64_t firmware_bytes_ = 0;  // everything the UART sent
    uint64_t forward_from_ = 0;    // first firmware byte the client gets
    bool link_up_ = false;
    bool client_rts_ = false;
    sim::Nanoseconds last_heartbeat_at_ = 0;
    std::vector<uint8_t> since_attach_;  // the client's bytes until its handshake ends
    ostrel::link::FrameBytes frame_{};
    size_t frame_fill_ = 0;
    ostrel::link::FrameBytes client_frame_{};
    size_t client_frame_fill_ = 0;
    std::unique_ptr<ostrel::link::pcap::Writer> capture_;
    std::map<uint8_t, ostrel::link::FrameBytes> announcements_;  // the firmware's ChannelReady
    std::optional<ostrel::link::FrameBytes> link_report_;  // the firmware's latest Wi-Fi report
    std::vector<uint8_t> pending_;
    std::optional<sim::EventId> flush_event_;
    uint64_t inbound_run_ = 0;  // client bytes handed to the UART
    std::optional<sim::EventId> inbound_watch_;
    bool reported_rts_ = false;  // the UART's RTS as the client last heard it
    uint64_t rts_reports_ = 0;
    std::optional<sim::EventId> rts_report_;

    // Shared with the I/O thread.
    std::atomic<uint64_t> inbound_posted_{0};  // client bytes read from the socket
    std::atomic<uint64_t> inbound_taken_{0};   // of those, what the UART has sent on
    std::atomic<uint64_t> inbound_peak_{0};    // written by the I/O thread only
    std::mutex mutex_;
    std::condition_variable client_arrived_;
    uint64_t generation_ = 0;  // of the connected client
    uint64_t clients_seen_ = 0;
    std::deque<std::pair<uint64_t, std::vector<uint8_t>>> outbound_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Observer>> observers_;  // the list changes on the I/O thread only

    // I/O thread only.
    int client_fd_ = -1;
    std::vector<uint8_t> writing_;
    size_t written_ = 0;
    ostrel::link::socket::MessageReader reader_;
    std::vector<Newcomer> newcomers_;  // connected, Join not read yet
    std::thread io_thread_;
};

}  // namespace link_socket
