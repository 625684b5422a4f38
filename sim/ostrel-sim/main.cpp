// ostrel-sim: boots the firmware on the simulated chip and runs it in virtual time.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "kernel/sim.h"
#include "q2/firmware.h"

namespace {

struct Arguments {
    std::string mode = "fast";
    double run_for_seconds = 0;
    std::string state_dir;
    std::string world;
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

    explicit StopOnSignal(sim::Simulation& simulation) {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        sigaddset(&signals_, SIGUSR1);
        waiter_ = std::thread([this, &simulation] {
            int signal = 0;
            sigwait(&signals_, &signal);
            if (signal == SIGUSR1) {
                return;  // the simulator is ending on its own
            }
            simulation.post_external([&simulation] { simulation.request_stop(); });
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

sim::StopReason run(sim::Simulation& simulation, const Arguments& arguments) {
    if (arguments.run_for_seconds > 0) {
        auto duration = static_cast<sim::Nanoseconds>(arguments.run_for_seconds * 1e9);
        return simulation.run_for(duration);
    }
    return simulation.run_until(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    CLI::App app{"ostrel-sim: the co-processor firmware on a simulated chip"};
    app.add_option("--mode", arguments.mode, "fast: time jumps when idle; realtime: follows the wall clock")
        ->check(CLI::IsMember({"fast", "realtime"}));
    app.add_option("--run-for", arguments.run_for_seconds, "stop after this many seconds of virtual time")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--state-dir", arguments.state_dir, "directory of the persisted state");
    app.add_option("--world", arguments.world, "world file (access points, BLE central, key store)")
        ->check(CLI::ExistingFile);
    CLI11_PARSE(app, argc, argv);

    if (!arguments.state_dir.empty()) {
        std::error_code error;
        std::filesystem::create_directories(arguments.state_dir, error);
        if (error) {
            std::fprintf(stderr, "ostrel-sim: cannot create the state directory %s: %s\n",
                         arguments.state_dir.c_str(), error.message().c_str());
            return 2;
        }
    }

    StopOnSignal::block_signals();
    sim::Options options;
    options.mode = arguments.mode == "realtime" ? sim::Mode::kRealtime : sim::Mode::kFast;
    sim::Simulation simulation(options);
    StopOnSignal stop_on_signal(simulation);
    simulation.boot([] { ostrel_firmware_main(); });

    sim::StopReason reason = run(simulation, arguments);
    std::fflush(stdout);
    switch (reason) {
        case sim::StopReason::kHalted:
            std::fprintf(stderr, "ostrel-sim: the firmware halted: %s\n",
                         simulation.halt_message().c_str());
            return 1;
        case sim::StopReason::kIdle:
            std::fprintf(stderr, "ostrel-sim: nothing left to do at %.3f s\n", simulation.now() / 1e9);
            return 0;
        default:
            std::fprintf(stderr, "ostrel-sim: stopped (%s) at %.3f s of virtual time\n",
                         sim::to_string(reason), simulation.now() / 1e9);
            return 0;
    }
}
