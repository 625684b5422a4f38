// What a person sees on the log port while the device starts: start-up logs before the port
// exists, and those lines must still come out, in order, once it attaches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/device.h"
#include "kernel/sim.h"
#include "teko/core/memmgr.h"

namespace {

constexpr sim::Nanoseconds kBootDeadline = 10 * sim::kNsPerSecond;

TEST(LogPortTest, StartUpLinesLoggedBeforeThePortAttachesAppearInOrder) {
    memmgr_heap_reset();
    sim::Simulation simulation;
    device::Device device(simulation, {});
    device.boot();
    ASSERT_TRUE(device.run_until_log("Startup complete\r\n", kBootDeadline)) << device.log();
    const std::vector<std::string> lines = {
        "[I][TekoHalOs] \x1b[0mInit OK\r\n",        "[I][TekoHalClock] \x1b[0mInit OK\r\n",
        "[D][RNG] \x1b[0mInitializing RNG\r\n",     "[I][TekoHalInterrupt] \x1b[0mInit OK\r\n",
        "[I][TekoHalResources] \x1b[0mInit OK\r\n",
    };
    const std::string& log = device.log();
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        at = found + line.size();
    }
}

}  // namespace
