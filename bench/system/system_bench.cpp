// The whole firmware through the busy part of a day (link, Wi-Fi, shell, lights, input, keys)
// and then a day of idling: heap after start-up and at its low point, the number of threads,
// and the simulator's speed in virtual seconds per wall second for each part.
#include <chrono>
#include <cstdio>
#include <string>

#include "kernel/kernel.h"
#include "system_rig.h"
#include "teko/core/memmgr.h"
#include "wifi_radio.h"

namespace {

using system_test::kHour;
using system_test::kMs;
using system_test::kSecond;
using Clock = std::chrono::steady_clock;

struct Stopwatch {
    explicit Stopwatch(sim::Simulation& simulation)
        : simulation(simulation), virtual_start(simulation.now()), wall_start(Clock::now()) {}
    double virtual_seconds() const {
        return static_cast<double>(simulation.now() - virtual_start) / 1e9;
    }
    double wall_seconds() const {
        return std::chrono::duration<double>(Clock::now() - wall_start).count();
    }
    void print(const char* what) const {
        std::printf("%-34s %10.1f virtual s in %7.2f wall s: %10.1f virtual s per wall s\n", what,
                    virtual_seconds(), wall_seconds(), virtual_seconds() / wall_seconds());
    }
    sim::Simulation& simulation;
    sim::Nanoseconds virtual_start;
    Clock::time_point wall_start;
};

bool busy_part(system_test::SystemRig& rig) {
    using ostrel::wifi::RequestType;
    rig.wifi.request(RequestType::kInit);
    rig.wifi_response(RequestType::kInit, 5 * kSecond);
    rig.wifi.request(RequestType::kScan);
    rig.wifi_response(RequestType::kScan, 30 * kSecond);
    rig.wifi.connect("Home", "correct horse battery", ostrel::wifi::Security::kWpa2);
    if (!rig.wifi_response(RequestType::kConnect, 130 * kSecond)) {
        std::fprintf(stderr, "bench_system: Wi-Fi did not connect\n");
        return false;
    }
    rig.device.wifi_radio().drop("Home");
    rig.run_for(20 * kSecond);
    rig.device.wifi_radio().restore("Home");
    rig.run_for(20 * kSecond);
    rig.lights.run_preset(ostrel::lights::Preset::kRainbowGradient);
    rig.device.board().turn_knob(10);
    for (const char* command :
         {"top 0", "free", "free_blocks", "crypto list 0", "netstat", "device_info", "uptime"}) {
        if (rig.shell(command).empty()) {
            std::fprintf(stderr, "bench_system: no answer to '%s'\n", command);
            return false;
        }
    }
    rig.backup.request(ostrel::keys::Command::kRead, 0);
    rig.run_for(2 * kSecond);
    rig.session.disconnect();
    rig.run_for(kSecond);
    return !rig.halted();
}

}  // namespace

int main() {
    system_test::TempDir state;
    memmgr_heap_reset();
    system_test::SystemRig rig(state.path());
    Stopwatch boot(rig.simulation);
    if (!rig.boot()) {
        std::fprintf(stderr, "bench_system: the firmware did not start: %s\n",
                     rig.device.error().c_str());
        return 1;
    }
    const size_t after_startup = memmgr_get_free_heap();
    boot.print("start-up");

    Stopwatch busy(rig.simulation);
    if (!busy_part(rig)) {
        return 1;
    }
    busy.print("busy part");
    const uint32_t threads = kernel_task_count();

    Stopwatch idle(rig.simulation);
    rig.run_for(24 * kHour);
    idle.print("idle day");
    if (rig.halted()) {
        std::fprintf(stderr, "bench_system: halted: %s\n", rig.simulation.halt_message().c_str());
        return 1;
    }

    std::printf("heap total:                %zu bytes\n", memmgr_get_total_heap());
    std::printf("free after start-up:       %zu bytes\n", after_startup);
    std::printf("free after the idle day:   %zu bytes\n", memmgr_get_free_heap());
    std::printf("lowest free (low point):   %zu bytes\n", memmgr_get_minimum_free_heap());
    std::printf("threads after the busy part: %u (kernel tasks, idle and timer included)\n",
                threads);
    (void)kMs;
    return 0;
}
