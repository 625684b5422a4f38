// The socket with a real host on the other end: the host's writes arrive in pieces of any size,
// one host at a time is served, and a host that writes what no host may send loses its connection
// while the next one is served again. The host sets the pace here, so the test waits on the wall
// clock (at most a few seconds) for its answers.
#include "hci_socket/hci_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "ble_controller.h"
#include "kernel/kernel.h"

namespace hci_socket {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kReset = {0x01, 0x03, 0x0C, 0x00};
const Bytes kResetComplete = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};

// The simulation side: what the socket posts runs on the test's thread, between runs.
class Machine {
  public:
    Machine() : controller_(simulation_, nwp::WorldBle{}) {
        simulation_.boot([] { kernel_scheduler_start(); });  // no firmware: the air alone
        simulation_.run_for(sim::kNsPerMs);
    }

    HciSocket::Post post() {
        return [this](std::function<void()> action) {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(action));
        };
    }
    void run_posted() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(mutex_);
            now.swap(posted_);
        }
        for (auto& action : now) {
            action();
        }
        simulation_.run_for(sim::kNsPerMs);
    }
    sim::Simulation& simulation() { return simulation_; }
    nwp::BleController& controller() { return controller_; }

  private:
    sim::Simulation simulation_;
    nwp::BleController controller_;
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
};

class Host {
  public:
    explicit Host(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Host() { ::close(fd_); }
    bool connected() const { return connected_; }
    void write(const Bytes& bytes) {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // What arrives within `ms` while the machine runs; stops early at `want` bytes or at the end
    // of the stream (closed() tells).
    Bytes read(Machine& machine, size_t want, int ms = 3000) {
        Bytes got;
        for (int waited = 0; waited < ms && got.size() < want && !closed_; waited += 5) {
            machine.run_posted();
            pollfd fd{fd_, POLLIN, 0};
            if (::poll(&fd, 1, 5) > 0) {
                uint8_t buffer[256];
                const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
                if (n <= 0) {
                    closed_ = true;
                } else {
                    got.insert(got.end(), buffer, buffer + n);
                }
            }
        }
        return got;
    }
    bool closed() const { return closed_; }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

TEST(HciSocket, ServesOneHostAtATimeAndDropsOneThatBreaksTheStream) {
    const std::string path = ::testing::TempDir() + "hci_socket_test.sock";
    Machine machine;
    HciSocket socket(machine.post(), path);
    ASSERT_TRUE(socket.listening()) << socket.error();
    socket.attach(machine.simulation(), machine.controller());

    // A command in three pieces is one packet.
    Host first(path);
    ASSERT_TRUE(first.connected());
    first.write({kReset[0]});
    machine.run_posted();
    first.write({kReset[1], kReset[2]});
    machine.run_posted();
    first.write({kReset[3]});
    EXPECT_EQ(first.read(machine, kResetComplete.size()), kResetComplete);

    // A second host while the first is there is turned away.
    Host second(path);
    second.read(machine, 1, 1000);
    EXPECT_TRUE(second.closed());

    // An event from the host (type 4) breaks the stream: the host is dropped, the next one served.
    first.write({0x04, 0x0E, 0x00});
    first.read(machine, 1, 1000);
    EXPECT_TRUE(first.closed());
    Host third(path);
    ASSERT_TRUE(third.connected());
    third.write(kReset);
    EXPECT_EQ(third.read(machine, kResetComplete.size()), kResetComplete);
    socket.detach();
}

}  // namespace
}  // namespace hci_socket
