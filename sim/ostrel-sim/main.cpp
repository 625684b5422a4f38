// ostrel-sim: boots the firmware on the simulated chip and runs it in virtual time.
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "control/control.h"
#if OSTREL_SIM_MATTER
#include "control/matter_commands.h"
#endif
#include "device/device.h"
#include "hci_socket/hci_socket.h"
#include "kernel/sim.h"
#include "link_socket/bridge.h"
#include "machine.h"
#include "wifi_tap.h"

namespace {

// Long enough for a peer's round trip through its own stack and a tool started after another
// (TCP's delayed acknowledgement alone may take 40 ms), short enough that an attached but quiet
// client hardly slows an idle simulation down.
constexpr sim::Nanoseconds kOutsidePaceWindow = 250'000'000;

struct Arguments {
    std::string mode = "fast";
    double run_for_seconds = 0;
    std::string state_dir;
    std::string world;
    std::string log_file;
    std::string control_socket;
    std::string link_socket;
    std::string link_pcap;
    std::string radio_tap;
    std::string hci_socket;
    std::string ble_pcap;
    double wait_for_link_seconds = 0;
};

// Ctrl+C and termination requests become a clean stop of the simulation. The signals are blocked
// in every thread and taken synchronously by one waiting thread, so no handler runs inside the
// simulation.
class StopOnSignal {
  public:
    // Must run before any other thread exists, so that every thread inherits the mask.
    static void block_signals() {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    }

    explicit StopOnSignal(ostrel_sim::Machine& machine) {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        sigaddset(&signals_, SIGUSR1);
        waiter_ = std::thread([this, &machine] {
            int signal = 0;
            sigwait(&signals_, &signal);
            if (signal == SIGUSR1) {
                return;  // the simulator is ending on its own
            }
            machine.post([&machine] { machine.simulation().request_stop(); });
        });
    }
    ~StopOnSignal() {
        pthread_kill(waiter_.native_handle(), SIGUSR1);
        waiter_.join();
    }

  private:
    sigset_t signals_{};
    std::thread waiter_;
};

sim::StopReason run(sim::Simulation& simulation, sim::Nanoseconds run_for) {
    // The device is destroyed after the run; control requests still queued are answered by
    // nobody, so the server gives up on them when it closes.
    if (run_for > 0) {
        return simulation.run_for(run_for);
    }
    return simulation.run_until(nullptr);
}

// The state directory holds the device's keys and bonds: only its owner may enter it. One that
// exists already is left as it is, with a warning when others can read it.
bool prepare_state_dir(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::exists(path, error)) {
        if (fs::path parent = fs::path(path).parent_path(); !parent.empty()) {
            fs::create_directories(parent, error);
        }
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "ostrel-sim: cannot create the state directory %s: %s\n",
                         path.c_str(), std::strerror(errno));
            return false;
        }
        return true;
    }
    const auto permissions = fs::status(path, error).permissions();
    if (error || !fs::is_directory(path, error)) {
        std::fprintf(stderr, "ostrel-sim: the state directory %s is not a directory\n",
                     path.c_str());
        return false;
    }
    if ((permissions & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
        std::fprintf(stderr,
                     "ostrel-sim: warning: others may read the state directory %s (chmod 700 it)\n",
                     path.c_str());
    }
    return true;
}

// What each boot builds anew around the device: the control commands that act on it and the
// radio's TAP bridge. (The Matter commissioner lives for the whole run: it hooks every boot.)
struct BootPeripherals {
    std::unique_ptr<nwp::TapRadioPeer> radio_tap;
#if OSTREL_SIM_MATTER
    matter_sim::Controller* matter_controller = nullptr;
#endif
};

bool equip_boot(ostrel_sim::Machine& machine, control::CommandSet& commands,
                const Arguments& arguments, BootPeripherals& peripherals) {
    device::Device& device = machine.device();
    commands.clear();
    control::add_board_commands(commands, device);
    control::add_wifi_commands(commands, device.wifi_radio());
    control::add_ble_commands(commands, device.ble_controller());
    commands.add("reset",
                 {"reset",
                  "assert the co-processor's reset line: the firmware restarts on the same "
                  "state and handshakes again with the client on the link socket",
                  [&machine](const control::Words&) -> std::string {
                      machine.assert_reset();
                      return "ok";
                  }});
#if OSTREL_SIM_MATTER
    control::add_matter_commands(commands, *peripherals.matter_controller);
#endif
    if (!arguments.radio_tap.empty()) {
        peripherals.radio_tap = std::make_unique<nwp::TapRadioPeer>(
            machine.simulation(), device.wifi_radio(), arguments.radio_tap);
        if (!peripherals.radio_tap->ok()) {
            std::fprintf(stderr, "ostrel-sim: radio TAP: %s\n",
                         peripherals.radio_tap->error().c_str());
            return false;
        }
    }
    return true;
}

// Runs of the simulator add to the log file; each starts with a line of its own.
FILE* open_log(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr) {
        return nullptr;
    }
    const std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    std::fprintf(file, "\r\n===== ostrel-sim boot, %s =====\r\n", stamp);
    std::fflush(file);
    return file;
}

// At power-on and after a reset alike, the firmware looks for the other side for two seconds.
void wait_for_link(link_socket::Bridge* link, const Arguments& arguments) {
    if (link == nullptr || arguments.wait_for_link_seconds <= 0) {
        return;
    }
    auto timeout =
        std::chrono::milliseconds(static_cast<long long>(arguments.wait_for_link_seconds * 1000));
    if (!link->wait_for_client(timeout)) {
        std::fprintf(stderr, "ostrel-sim: nobody connected to %s; booting anyway\n",
                     arguments.link_socket.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    CLI::App app{"ostrel-sim: the co-processor firmware on a simulated chip"};
    app.add_option("--mode", arguments.mode,
                   "fast: time jumps when idle; realtime: follows the wall clock")
        ->check(CLI::IsMember({"fast", "realtime"}));
    app.add_option("--run-for", arguments.run_for_seconds,
                   "stop after this many seconds of virtual time")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--state-dir", arguments.state_dir, "directory of the persisted state");
    app.add_option("--world", arguments.world, "world file (access points, BLE central, key store)")
        ->check(CLI::ExistingFile);
    app.add_option("--log", arguments.log_file,
                   "append the firmware's log output to this file instead of stdout (each run "
                   "starts with a boot line)");
    app.add_option("--control-socket", arguments.control_socket,
                   "Unix socket of the board and world controls (default: STATE_DIR/control.sock)");
    app.add_option("--link-socket", arguments.link_socket,
                   "Unix socket on which the main processor's side of the link connects "
                   "(ostrel uses STATE_DIR/link.sock)");
    app.add_option("--link-pcap", arguments.link_pcap,
                   "record every frame of the link socket's link into this capture file (pcap, "
                   "virtual time; needs --link-socket)");
    app.add_option("--wait-for-link", arguments.wait_for_link_seconds,
                   "boot (and boot again after a reset) only once a client is on the link socket, "
                   "waiting at most this many wall-clock seconds")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--radio-tap", arguments.radio_tap,
                   "bridge the simulated radio to a TAP interface of this name (needs permission "
                   "to create one)");
    app.add_option("--hci-socket", arguments.hci_socket,
                   "Unix socket on which a BLE host stack finds a virtual controller (H4 packets): "
                   "a central on the simulated air");
    app.add_option("--ble-pcap", arguments.ble_pcap,
                   "record the HCI socket's packets into this capture file (pcap, Bluetooth HCI "
                   "H4 with direction, virtual time; needs --hci-socket)");
    CLI11_PARSE(app, argc, argv);
    if (!arguments.ble_pcap.empty() && arguments.hci_socket.empty()) {
        std::fprintf(stderr, "ostrel-sim: --ble-pcap needs --hci-socket\n");
        return 2;
    }
    if (arguments.control_socket.empty() && !arguments.state_dir.empty()) {
        arguments.control_socket = arguments.state_dir + "/control.sock";
    }
    if (arguments.wait_for_link_seconds > 0 && arguments.link_socket.empty()) {
        std::fprintf(stderr, "ostrel-sim: --wait-for-link needs --link-socket\n");
        return 2;
    }
    if (!arguments.link_pcap.empty() && arguments.link_socket.empty()) {
        std::fprintf(stderr, "ostrel-sim: --link-pcap needs --link-socket\n");
        return 2;
    }

    FILE* log_output = stdout;
    if (!arguments.log_file.empty()) {
        log_output = open_log(arguments.log_file);
        if (log_output == nullptr) {
            std::perror(("ostrel-sim: " + arguments.log_file).c_str());
            return 2;
        }
    }

    if (!arguments.state_dir.empty() && !prepare_state_dir(arguments.state_dir)) {
        return 2;
    }

    StopOnSignal::block_signals();
    // Peers come and go on several sockets: one that leaves is seen by the write that fails.
    std::signal(SIGPIPE, SIG_IGN);
    sim::Options options;
    options.mode = arguments.mode == "realtime" ? sim::Mode::kRealtime : sim::Mode::kFast;
    // Peers on the sockets and the TAP answer in wall time: while they are talking, idle time
    // passes at their pace (see docs/simulator.md).
    options.outside_pace_window = kOutsidePaceWindow;
    // With a control socket, a person or a peer may still act on an idle device.
    options.idle_waits_for_input =
        !arguments.control_socket.empty() || !arguments.state_dir.empty();
    ostrel_sim::Machine machine(options, {.state_dir = arguments.state_dir,
                                          .world = arguments.world,
                                          .log_output = log_output,
                                          .keep_log = false});
    if (!machine.power_on()) {
        std::fprintf(stderr, "ostrel-sim: %s\n", machine.error().c_str());
        return 2;
    }
    StopOnSignal stop_on_signal(machine);
    auto post = [&machine](std::function<void()> action) { machine.post(std::move(action)); };
    control::CommandSet commands;
    BootPeripherals peripherals;
#if OSTREL_SIM_MATTER
    // Before the boot: the commissioner starts with the firmware's Matter server.
    matter_sim::Controller matter_controller;
    peripherals.matter_controller = &matter_controller;
#endif
    if (!equip_boot(machine, commands, arguments, peripherals)) {
        return 2;
    }
    std::unique_ptr<control::ControlServer> control_server;
    if (!arguments.control_socket.empty()) {
        control_server =
            std::make_unique<control::ControlServer>(post, commands, arguments.control_socket);
        if (!control_server->listening()) {
            std::fprintf(stderr, "ostrel-sim: control socket: %s\n",
                         control_server->error().c_str());
            return 2;
        }
    }
    // The firmware looks for the other side for two seconds after boot: let it connect first.
    std::unique_ptr<link_socket::Bridge> link;
    if (!arguments.link_socket.empty()) {
        link = std::make_unique<link_socket::Bridge>(
            post, machine.simulation(), machine.device().chip().usart0(), arguments.link_socket);
        if (!link->listening()) {
            std::fprintf(stderr, "ostrel-sim: link socket: %s\n", link->error().c_str());
            return 2;
        }
        if (!arguments.link_pcap.empty() && !link->capture_to(arguments.link_pcap)) {
            std::fprintf(stderr, "ostrel-sim: link capture: %s\n", link->error().c_str());
            return 2;
        }
        link->set_reset_line([&machine] { machine.assert_reset(); });
    }

    std::unique_ptr<hci_socket::HciSocket> hci;
    if (!arguments.hci_socket.empty()) {
        hci = std::make_unique<hci_socket::HciSocket>(post, arguments.hci_socket);
        if (!hci->listening() ||
            (!arguments.ble_pcap.empty() && !hci->capture_to(arguments.ble_pcap))) {
            std::fprintf(stderr, "ostrel-sim: HCI socket: %s\n", hci->error().c_str());
            return 2;
        }
        hci->attach(machine.simulation(), machine.device().ble_controller());
    }

    sim::Nanoseconds left = static_cast<sim::Nanoseconds>(arguments.run_for_seconds * 1e9);
    sim::StopReason reason;
    bool rebooted = true;
    for (;;) {
        wait_for_link(link.get(), arguments);
        machine.boot();
        reason = run(machine.simulation(), left);
        if (arguments.run_for_seconds > 0) {
            left -= std::min(left, machine.simulation().now());
        }
        if (!machine.reset_asserted() || (arguments.run_for_seconds > 0 && left == 0)) {
            break;
        }
        std::fprintf(stderr, "ostrel-sim: reset line asserted at %.3f s; the firmware restarts\n",
                     machine.simulation().now() / 1e9);
        if (link) {
            link->power_off();
        }
        peripherals.radio_tap.reset();
        if (hci) {
            hci->detach();
        }
        machine.power_off();
        if (!machine.power_on() || !equip_boot(machine, commands, arguments, peripherals)) {
            std::fprintf(stderr, "ostrel-sim: %s\n", machine.error().c_str());
            rebooted = false;
            break;
        }
        if (link) {
            link->power_on(machine.simulation(), machine.device().chip().usart0());
        }
        if (hci) {
            hci->attach(machine.simulation(), machine.device().ble_controller());
        }
    }
    control_server.reset();
    link.reset();
    hci.reset();
    peripherals.radio_tap.reset();
    std::fflush(log_output);
    if (!rebooted) {
        return 1;
    }
    switch (reason) {
        case sim::StopReason::kHalted:
            std::fprintf(stderr, "ostrel-sim: the firmware halted: %s\n",
                         machine.simulation().halt_message().c_str());
            return 1;
        case sim::StopReason::kIdle:
            std::fprintf(stderr, "ostrel-sim: nothing left to do at %.3f s\n",
                         machine.simulation().now() / 1e9);
            return 0;
        default:
            std::fprintf(stderr, "ostrel-sim: stopped (%s) at %.3f s of virtual time\n",
                         sim::to_string(reason), machine.simulation().now() / 1e9);
            return 0;
    }
}
