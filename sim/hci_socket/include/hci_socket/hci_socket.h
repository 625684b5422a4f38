// The simulator's end of the HCI socket: a Unix socket on which one outside host stack at a time
// talks to the virtual controller (nwp_sim/hci_controller.h) in the H4 format, one packet after
// the other with its type byte. Meant for realtime mode, where the host's own timers run on the
// wall clock too.
//
// The I/O thread never touches the simulation: whole packets become simulation events through
// `post`, and what the controller answers leaves through a queue. A host that leaves takes its
// connection with it, as if its controller had been reset.
//
// It outlives the boots of a simulator that restarts the firmware in a new simulation: detach()
// before the old simulation goes, attach() with the new one's controller. The host stays connected
// to the socket and finds a controller that has lost its link, as after a power cycle.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hci_socket/hci_capture.h"
#include "kernel/sim.h"
#include "nwp_sim/hci_controller.h"

namespace hci_socket {

class HciSocket {
  public:
    using Post = std::function<void(std::function<void()>)>;
    HciSocket(Post post, std::string path);
    ~HciSocket();
    HciSocket(const HciSocket&) = delete;
    HciSocket& operator=(const HciSocket&) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    const std::string& error() const { return error_; }
    // Records every packet from now on; false with error() set when the file cannot be made.
    bool capture_to(const std::string& path);
    // Between runs: the controller of the boot about to run, or none.
    void attach(sim::Simulation& simulation, nwp::BleController& controller);
    void detach();

  private:
    // simulation context
    void from_host(uint64_t client, std::vector<uint8_t> packet);
    void to_host(std::vector<uint8_t> packet);
    void host_gone(uint64_t client);
    // I/O thread
    void io_loop();
    bool read_client();
    bool write_client();
    void drop_client();
    void wake();

    Post post_;
    sim::Simulation* simulation_ = nullptr;
    std::unique_ptr<nwp::HciController> controller_;
    std::unique_ptr<Capture> capture_;
    std::string path_;
    std::string error_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;

    std::mutex mutex_;
    uint64_t client_ = 0;  // generation of the connected host, 0: none
    std::deque<std::vector<uint8_t>> outbound_;
    bool stopping_ = false;

    int client_fd_ = -1;
    std::vector<uint8_t> reading_;
    std::vector<uint8_t> writing_;
    size_t written_ = 0;
    std::thread io_thread_;
};

}  // namespace hci_socket
