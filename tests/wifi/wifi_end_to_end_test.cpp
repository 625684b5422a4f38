// Real Linux network stacks on both ends of the firmware: a network namespace on the radio side
// (a TAP interface bridged to the simulated air) and one on the main processor's side (the
// WifiData channel as a TAP interface, as `ostrel net` makes it). They ping each other over IPv4
// through the firmware's bridge, and the radio side pings the firmware's own IPv6 stack.
//
// Runs in real time, since the Linux stacks keep wall-clock time. Skipped where this process may
// not create TAP interfaces or network namespaces.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostrel/link/wifi_client.h"
#include "wifi_rig.h"
#include "wifi_tap.h"

namespace wifi_test {
namespace {

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Network namespaces for the test's life.
class Namespaces {
  public:
    explicit Namespaces(std::vector<std::string> names) : names_(std::move(names)) {
        for (const std::string& name : names_) {
            run("ip netns del " + name);
            if (!run("ip netns add " + name)) {
                failed_ = true;
                return;
            }
            run("ip -n " + name + " link set lo up");
        }
    }
    ~Namespaces() {
        for (const std::string& name : names_) {
            run("ip netns del " + name);
        }
    }
    bool ok() const { return !failed_; }

  private:
    std::vector<std::string> names_;
    bool failed_ = false;
};

std::string skip_reason() {
    if (geteuid() != 0) {
        return "needs root to create TAP interfaces and network namespaces";
    }
    if (std::string reason = nwp::tap_unavailable_reason(); !reason.empty()) {
        return reason;
    }
    if (!run("ip -V")) {
        return "the ip tool (iproute2) is not installed";
    }
    return "";
}

// Runs `icmp_ping ADDRESS` inside `ns` while the simulation keeps time; true when answered.
bool ping_from(WifiRig& rig, const std::string& ns, const std::string& address) {
    const pid_t child = fork();
    if (child == 0) {
        // In a cross build the helper runs through the emulator that runs this test.
        std::vector<const char*> argv = {"ip", "netns", "exec", ns.c_str()};
        if (!std::string(OSTREL_PROGRAM_EMULATOR).empty()) {
            argv.push_back(OSTREL_PROGRAM_EMULATOR);
        }
        for (const char* argument : {OSTREL_ICMP_PING, address.c_str(), "15000"}) {
            argv.push_back(argument);
        }
        argv.push_back(nullptr);
        execvp("ip", const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return false;
        }
        rig.run_for(50 * kMs);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(WifiEndToEnd, NamespacesOnBothSidesPingThroughTheFirmware) {
    if (std::string reason = skip_reason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const std::string tag = std::to_string(getpid() % 100000);
    const std::string radio_ns = "ostrel-radio-" + tag;
    const std::string main_ns = "ostrel-main-" + tag;
    const std::string radio_if = "ostr" + tag + "r";
    const std::string main_if = "ostr" + tag + "m";
    Namespaces namespaces({radio_ns, main_ns});
    if (!namespaces.ok()) {
        GTEST_SKIP() << "cannot create network namespaces";
    }

    sim::Options options;
    options.mode = sim::Mode::kRealtime;
    WifiRig rig(small_world(), options);
    nwp::TapRadioPeer radio_tap(rig.simulation, *rig.radio, radio_if);
    ASSERT_TRUE(radio_tap.ok()) << radio_tap.error();
    ASSERT_TRUE(run("ip link set " + radio_if + " netns " + radio_ns));
    ASSERT_TRUE(run("ip -n " + radio_ns + " link set " + radio_if + " up"));
    ASSERT_TRUE(run("ip -n " + radio_ns + " addr add 192.168.77.1/24 dev " + radio_if));

    rig.boot_until_ready();
    ASSERT_TRUE(rig.wifi_ready) << rig.log;
    rig.connect_home();
    auto init = rig.request(ostrel::wifi::RequestType::kInit);
    ASSERT_TRUE(init);

    // The main processor's side, as `ostrel net` sets it up.
    ostrel::wifi::TapSettings settings;
    settings.name = main_if;
    settings.mac = init->hw_address;
    ostrel::wifi::TapBridge bridge(rig.host.link, settings, [&rig](std::function<void()> action) {
        rig.simulation.post_external(std::move(action));
    });
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    ASSERT_TRUE(run("ip link set " + main_if + " netns " + main_ns));
    // Moving the interface may leave it without IPv6 altogether; otherwise switch it off again.
    const std::string conf = "/proc/sys/net/ipv6/conf/" + main_if;
    ASSERT_TRUE(run("ip netns exec " + main_ns + " sh -c 'test ! -e " + conf + " || echo 1 > " +
                    conf + "/disable_ipv6'"));
    ASSERT_TRUE(run("ip -n " + main_ns + " link set " + main_if + " mtu 1005 up"));
    ASSERT_TRUE(run("ip -n " + main_ns + " addr add 192.168.77.2/24 dev " + main_if));

    EXPECT_TRUE(ping_from(rig, radio_ns, "192.168.77.2")) << rig.log;
    EXPECT_TRUE(ping_from(rig, main_ns, "192.168.77.1")) << rig.log;
    // The firmware's own link-local address, from the world's station address.
    EXPECT_TRUE(ping_from(rig, radio_ns, "fe80::4f:53ff:fe00:1%" + radio_if)) << rig.log;
    EXPECT_GT(bridge.to_firmware(), 0u);
    EXPECT_GT(bridge.from_firmware(), 0u);
    EXPECT_EQ(bridge.too_large(), 0u);
}

}  // namespace
}  // namespace wifi_test
