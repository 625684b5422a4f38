// `ostrel info` through the link socket of a device in realtime mode: the first call receives the
// report the firmware sends once per boot and keeps it; a later call shows the kept copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "device/device.h"
#include "kernel/sim.h"
#include "link_socket/bridge.h"
#include "test_support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

sim::Options realtime() {
    sim::Options options;
    options.mode = sim::Mode::kRealtime;
    return options;
}

// The device boots once the first client is on its link socket, as ostrel-sim does.
class RealtimeDevice {
  public:
    explicit RealtimeDevice(const std::string& directory)
        : device_(simulation_, {}),
          bridge_(simulation_, device_.chip().usart0(), directory + "/link.sock") {
        runner_ = std::thread([this] {
            if (bridge_.wait_for_client(10s)) {
                device_.boot();
                simulation_.run_until([this] { return done_.load(); }, 120 * sim::kNsPerSecond);
            }
        });
    }
    ~RealtimeDevice() {
        done_ = true;
        simulation_.post_external([] {});
        runner_.join();
    }
    const std::string& path() const { return bridge_.path(); }
    bool halted() const { return simulation_.halted(); }

  private:
    sim::Simulation simulation_{realtime()};
    device::Device device_;
    link_socket::Bridge bridge_;
    std::atomic<bool> done_{false};
    std::thread runner_;
};

struct ToolRun {
    std::string out;
    int status;
};

ToolRun run_tool(const std::string& arguments) {
    const std::string command = std::string(OSTREL_TOOL) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    return {output, ::pclose(pipe)};
}

TEST(OstrelInfoTest, TheReportIsShownThenKept) {
    const test_support::TempDir state("ostrel_info");
    const std::string& directory = state.path();
    {
        RealtimeDevice device(directory);
        const ToolRun first = run_tool("info --wait 10 --socket " + device.path());
        EXPECT_EQ(first.status, 0) << first.out;
        EXPECT_THAT(first.out, HasSubstr("sl_firmware_commit            : "));
        EXPECT_THAT(first.out, HasSubstr("sl_nwp_firmware               : 1cb.2.10.0.3.0.7\n"));
        EXPECT_THAT(first.out, HasSubstr("sl_mbr_variant                : 01\n"));
        EXPECT_THAT(first.out, Not(HasSubstr("kept")));
        EXPECT_TRUE(std::filesystem::exists(directory + "/sl_info.bin"));

        // The firmware has sent its report for this boot.
        const ToolRun later = run_tool("info --wait 1 --socket " + device.path());
        EXPECT_EQ(later.status, 0) << later.out;
        EXPECT_THAT(later.out, HasSubstr("showing the one kept in " + directory + "/sl_info.bin"));
        EXPECT_THAT(later.out, HasSubstr(first.out));
        EXPECT_FALSE(device.halted());
    }
}

}  // namespace
