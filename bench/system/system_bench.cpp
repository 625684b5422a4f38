// The whole firmware through the busy part of a day (link, Wi-Fi, shell, lights, input, keys)
// and then a day of idling: heap after start-up, with every service up, at its low point, after
// the busy part and after the idle day, the number of threads, the simulator's speed in virtual
// seconds per wall second for each part, and the hash of the start-up's kernel trace (equal in
// the 64-bit and the 32-bit builds while the firmware's behaviour does not depend on the word
// size).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ble_central.h"
#include "kernel/kernel.h"
#include "matter_sim/operations.h"
#include "system_rig.h"
#include "teko/core/memmgr.h"
#include "wifi_radio.h"
#include "world_ble.h"

namespace {

using system_test::kHour;
using system_test::kMs;
using system_test::kSecond;
using Clock = std::chrono::steady_clock;

// Notes virtual and wall time at construction; print divides the virtual seconds elapsed since by
// the wall seconds, so 3600 virtual s in 2 wall s print 1800. It holds a reference to the
// simulation, so it must not outlive it.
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

// The main processor brings BLE up with its six services and lets it advertise.
bool ble_up(system_test::SystemRig& rig) {
    // The services are declared only after init has had a second, and advertising is enabled only
    // after they have had two more; the result is whether the controller advertises within 5 s.
    rig.ble.init();
    rig.run_for(kSecond);
    const std::vector<uint8_t> name = {'D', 'e', 's', 'k', 0};
    // Maps service index to characteristic index to initial value; the device name carries its
    // terminating zero.
    const std::map<uint16_t, std::map<uint16_t, std::vector<uint8_t>>> values = {
        {0, {{0, name}, {1, {0x80, 0x08}}}},
        {1, {{0, {0, 0, 0, 0}}}},
        {2, {{0, {'S'}}, {1, {'Q'}}, {2, {'1'}}}},
        {3, {{0, {87}}, {1, {1, 0, 0}}}},
        {4, {{0, {}}, {1, {'o', 'k'}}, {2, {0, 0, 0, 0}}}},
        {5, {{0, {}}, {1, {}}}},
    };
    for (const auto& [service, initial] : values) {
        rig.ble.init_service(service, initial);
    }
    rig.run_for(2 * kSecond);
    rig.ble.enable();
    return rig.run_until([&] { return rig.device.ble_controller().advertising(); }, 5 * kSecond);
}

// The phone connects, pairs and writes a value.
bool ble_phone_part(system_test::SystemRig& rig) {
    nwp::BleCentral& phone = rig.device.ble_central();
    // Each step runs only if the one before it succeeded, so the first failure ends the part.
    if (!phone.connect() || !rig.run_until([&] { return phone.connected(); }, 5 * kSecond) ||
        !phone.pair() ||
        !rig.run_until([&] { return phone.encrypted() && phone.discovered(); }, 10 * kSecond)) {
        return false;
    }
    // The characteristic lookup is dereferenced at once; only the result of find is tested.
    auto rx = phone.find(nwp::parse_ble_characteristic("uart-rx")->uuid);
    // The write counts only when the main processor's side reports a changed value within 10 s.
    if (!rx || !phone.write(rx->value_handle, {'h', 'i'}) ||
        !rig.run_until([&] { return rig.ble.take_change().has_value(); }, 10 * kSecond)) {
        return false;
    }
    phone.disconnect();
    rig.run_for(kSecond);
    return true;
}

bool matter_backend_ready(system_test::SystemRig& rig) {
    return rig.run_until(
        [&] {
            // Drains every queued Matter event on each poll; events that come before the
            // backend-ready one are discarded.
            while (auto event = rig.matter.take()) {
                if (event->type == ostrel::matter::FrameType::kBackendReady) {
                    return true;
                }
            }
            return false;
        },
        10 * kSecond);
}

// A controller commissions the Matter device and toggles it.
bool matter_part(system_test::SystemRig& rig) {
    // Commissioning is opened and given a second, then the four controller steps run in order,
    // each only if the previous one returned ok.
    rig.matter.commission();
    rig.run_for(kSecond);
    return rig.matter_controller([] { return matter_sim::establish_pase(20202021); }).ok &&
           rig.matter_controller([] { return matter_sim::arm_fail_safe(60); }).ok &&
           rig.matter_controller(
                  [] { return matter_sim::complete_commissioning(matter_sim::NewFabric{}); })
               .ok &&
           rig.matter_controller([] { return matter_sim::invoke_on_off(1, "toggle"); }).ok;
}

// The state the heap target is set for: Wi-Fi connected, BLE enabled and advertising, Matter
// started, the main processor attached.
bool all_services_up(system_test::SystemRig& rig) {
    using ostrel::wifi::RequestType;
    // The Init and Scan responses are waited for but not checked; only the connect result decides.
    rig.wifi.request(RequestType::kInit);
    rig.wifi_response(RequestType::kInit, 5 * kSecond);
    rig.wifi.request(RequestType::kScan);
    rig.wifi_response(RequestType::kScan, 30 * kSecond);
    rig.wifi.connect("Home", "correct horse battery", ostrel::wifi::Security::kWpa2);
    if (!rig.wifi_response(RequestType::kConnect, 130 * kSecond)) {
        std::fprintf(stderr, "bench_system: Wi-Fi did not connect\n");
        return false;
    }
    if (!ble_up(rig)) {
        std::fprintf(stderr, "bench_system: BLE did not start advertising\n");
        return false;
    }
    if (!matter_backend_ready(rig)) {
        std::fprintf(stderr, "bench_system: the Matter backend did not start\n");
        return false;
    }
    // A halt of the simulation also counts as a failure.
    return !rig.halted();
}

bool busy_part(system_test::SystemRig& rig) {
    // The access point is gone for 20 s of virtual time, then back for another 20 s.
    rig.device.wifi_radio().drop("Home");
    rig.run_for(20 * kSecond);
    rig.device.wifi_radio().restore("Home");
    rig.run_for(20 * kSecond);
    rig.lights.run_preset(ostrel::lights::Preset::kRainbowGradient);
    rig.device.board().turn_knob(10);
    for (const char* command :
         {"top 0", "free", "free_blocks", "crypto list 0", "netstat", "device_info", "uptime"}) {
        // Any command with empty output fails the part and names the command.
        if (rig.shell(command).empty()) {
            std::fprintf(stderr, "bench_system: no answer to '%s'\n", command);
            return false;
        }
    }
    if (!ble_phone_part(rig)) {
        std::fprintf(stderr, "bench_system: the BLE part failed\n");
        return false;
    }
    if (!matter_part(rig)) {
        std::fprintf(stderr, "bench_system: the Matter part failed\n");
        return false;
    }
    // A key backup read at address 0 is given 2 s, and then the main processor's session is
    // dropped.
    rig.backup.request(ostrel::keys::Command::kRead, 0);
    rig.run_for(2 * kSecond);
    rig.session.disconnect();
    rig.run_for(kSecond);
    return !rig.halted();
}

void print_heap_figures(size_t after_startup, size_t all_up, size_t after_busy) {
    const size_t total = memmgr_get_total_heap();
    // in_use is counted from the free heap with every service up, not from the low point.
    const size_t in_use = total - all_up;
    const size_t after_idle = memmgr_get_free_heap();
    // Signed, so a heap that gained free bytes while idling shows a negative figure: 40,000 free
    // after the busy part and 39,500 after idling give 500, inside the 1024 target.
    const long drift = static_cast<long>(after_busy) - static_cast<long>(after_idle);
    std::printf("heap (%zu-bit build):        %zu bytes\n", 8 * sizeof(void*), total);
    std::printf("free after start-up:       %zu bytes\n", after_startup);
    std::printf("in use, every service up:  %zu bytes, %.1f %% (target: at most 60 %%)\n", in_use,
                100.0 * static_cast<double>(in_use) / static_cast<double>(total));
    std::printf("lowest free (low point):   %zu bytes\n", memmgr_get_minimum_free_heap());
    std::printf("free after the busy part:  %zu bytes\n", after_busy);
    std::printf(
        "free after idling:        %zu bytes, %ld bytes below the busy part (target: at "
        "most 1024)\n",
        after_idle, drift);
}

}  // namespace

int main() {
    system_test::TempDir state;
    memmgr_heap_reset();
    system_test::SystemRig rig(state.path());
    // Started before boot, so the start-up figures include the whole boot.
    Stopwatch boot(rig.simulation);
    if (!rig.boot()) {
        std::fprintf(stderr, "bench_system: the firmware did not start: %s\n",
                     rig.device.error().c_str());
        return 1;
    }
    const size_t after_startup = memmgr_get_free_heap();
    // Taken right after boot, so the hash covers the start-up alone.
    const uint64_t startup_trace = rig.simulation.trace_hash();
    boot.print("start-up");
    // The start-up's log, to set beside another build's when their trace hashes differ.
    if (const char* log_path = std::getenv("OSTREL_BENCH_STARTUP_LOG")) {
        if (FILE* file = std::fopen(log_path, "w")) {
            std::fputs(rig.log().c_str(), file);
            std::fclose(file);
        }
    }

    // The busy stopwatch also covers bringing every service up.
    Stopwatch busy(rig.simulation);
    if (!all_services_up(rig)) {
        return 1;
    }
    // The free heap with every service up, before the busy part, is the figure the 60 % target is
    // judged on.
    const size_t all_up = memmgr_get_free_heap();
    if (!busy_part(rig)) {
        return 1;
    }
    busy.print("busy part");
    const size_t after_busy = memmgr_get_free_heap();
    // Counted after the busy part and before the idle run.
    const uint32_t threads = kernel_task_count();

    Stopwatch idle(rig.simulation);
    // OSTREL_BENCH_IDLE_HOURS shortens the idle day for a quick look.
    const char* hours_setting = std::getenv("OSTREL_BENCH_IDLE_HOURS");
    // std::atol gives 0 for text that is not a number, which the floor of 1 turns into one hour;
    // "6" gives six hours, and an unset variable gives the full 24.
    const long idle_hours = hours_setting != nullptr ? std::max(1L, std::atol(hours_setting)) : 24;
    rig.run_for(idle_hours * kHour);
    // Any value other than 24 is labelled as idle hours.
    idle.print(idle_hours == 24 ? "idle day" : "idle hours");
    // A halt during idling fails the run before any heap figures are printed.
    if (rig.halted()) {
        std::fprintf(stderr, "bench_system: halted: %s\n", rig.simulation.halt_message().c_str());
        return 1;
    }

    // Must run after the idle period, since it reads the free heap after idling itself.
    print_heap_figures(after_startup, all_up, after_busy);
    std::printf("threads after the busy part: %u (kernel tasks, idle and timer included)\n",
                threads);
    std::printf("start-up trace hash:       %016llx\n",
                static_cast<unsigned long long>(startup_trace));
    (void)kMs;
    return 0;
}
