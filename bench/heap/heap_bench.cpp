// Heap use of the booted firmware: total, free after start-up and once it has settled, and the
// low point, on the simulated device with no main processor attached.
#include <cstdio>

#include "device/device.h"
#include "kernel/sim.h"
#include "teko/core/memmgr.h"

int main() {
    sim::Simulation simulation;
    device::DeviceOptions options;
    options.keep_log = true;
    device::Device device(simulation, options);
    if (!device.ok()) {
        std::fprintf(stderr, "bench_heap: %s\n", device.error().c_str());
        return 1;
    }
    device.boot();
    if (!device.run_until_log("Startup complete", 10 * sim::kNsPerSecond)) {
        std::fprintf(stderr, "bench_heap: the firmware did not start\n");
        return 1;
    }
    size_t after_startup = memmgr_get_free_heap();
    simulation.run_for(60 * sim::kNsPerSecond);
    std::printf("heap (%zu-bit build):      %zu bytes\n", 8 * sizeof(void*),
                memmgr_get_total_heap());
    std::printf("free after start-up:      %zu bytes\n", after_startup);
    std::printf("free after 60 s (steady): %zu bytes (%zu in use)\n", memmgr_get_free_heap(),
                memmgr_get_total_heap() - memmgr_get_free_heap());
    std::printf("lowest free ever:         %zu bytes\n", memmgr_get_minimum_free_heap());
    return simulation.halted() ? 1 : 0;
}
