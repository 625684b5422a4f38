// Figures to track for the kernel simulator: context switches per wall-clock second under a
// ping-pong load, and how far virtual time runs ahead of the wall clock in an idle-heavy run.
#include <array>
#include <chrono>
#include <cstdio>

#include "kernel/kernel.h"
#include "kernel/sim.h"

namespace {

using Clock = std::chrono::steady_clock;

// One statically created task: its control block and a 256-word stack, matching the 256 passed as
// the stack size at each creation below.
struct Slot {
    KernelTask block{};
    std::array<uint32_t, 256> stack{};
};

// Wall time since start in seconds, taken on the steady clock so that clock adjustments cannot
// bend the figures.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Globals, so that the capture-free boot lambda and the task functions reach the same semaphores;
// the pointers are valid only once the boot lambda has run.
KernelSemaphore g_ping_block, g_pong_block;
KernelSemaphore *g_ping, *g_pong;
constexpr int kRounds = 20000;

// Runs at priority 5, below the ponger's 6; after kRounds (20,000) round trips it deletes itself,
// and the ponger, which never ends, is left waiting on g_ping.
void pinger(void*) {
    for (int i = 0; i < kRounds; ++i) {
        kernel_semaphore_give(g_ping);
        kernel_semaphore_take(g_pong, kKernelWaitForever);
    }
    kernel_task_delete(nullptr);
}

void ponger(void*) {
    for (;;) {
        kernel_semaphore_take(g_ping, kKernelWaitForever);
        kernel_semaphore_give(g_pong);
    }
}

// The rate is the simulator's switch count over wall time: 80,000 switches in 0.5 s print as
// 160,000 per second. The Slots are static so that the capture-free lambda can name them.
void measure_switches() {
    static Slot a, b;
    sim::Simulation simulation;
    simulation.boot([] {
        g_ping = kernel_semaphore_create_binary_static(&g_ping_block);
        g_pong = kernel_semaphore_create_binary_static(&g_pong_block);
        kernel_task_create_static(&a.block, pinger, "Ping", 256, nullptr, 5, a.stack.data());
        kernel_task_create_static(&b.block, ponger, "Pong", 256, nullptr, 6, b.stack.data());
        kernel_scheduler_start();
    });
    auto start = Clock::now();
    simulation.run_until(nullptr);
    double wall = seconds_since(start);
    std::printf("context switches: %llu in %.3f s wall = %.0f per second\n",
                static_cast<unsigned long long>(simulation.context_switches()), wall,
                simulation.context_switches() / wall);
}

void sleeper(void*) {
    for (;;) {
        kernel_task_delay(1000);  // a heartbeat a second
    }
}

// kVirtual is 86,400 s in nanoseconds; if they run in 0.8 s of wall time, the ratio prints as
// 108000x.
void measure_idle_day() {
    static Slot a;
    sim::Simulation simulation;
    simulation.boot([] {
        kernel_task_create_static(&a.block, sleeper, "Sleeper", 256, nullptr, 5, a.stack.data());
        kernel_scheduler_start();
    });
    constexpr sim::Nanoseconds kVirtual = 24ull * 3600 * sim::kNsPerSecond;
    auto start = Clock::now();
    simulation.run_for(kVirtual);
    double wall = seconds_since(start);
    std::printf("idle day: %.0f virtual s in %.3f s wall = %.0fx faster than real time\n",
                kVirtual / 1e9, wall, kVirtual / 1e9 / wall);
}

// One task sleeps 120,000 ticks and deletes itself, so the wall time printed is what skipping one
// long idle stretch costs.
void measure_long_wait() {
    sim::Simulation waiting;
    static Slot b;
    waiting.boot([] {
        kernel_task_create_static(&b.block, [](void*) {
            kernel_task_delay(120'000);
            kernel_task_delete(nullptr);
        }, "Waiter", 256, nullptr, 5, b.stack.data());
        kernel_scheduler_start();
    });
    auto start = Clock::now();
    waiting.run_until(nullptr);
    std::printf("a 120 s wait: %.6f s of wall time\n", seconds_since(start));
}

}  // namespace

int main() {
    measure_switches();
    measure_idle_day();
    measure_long_wait();
    return 0;
}
