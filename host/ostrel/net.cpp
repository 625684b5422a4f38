// `ostrel net`: the WifiData channel as a TAP interface, so that this machine's IP stack plays the
// main processor's. Needs CAP_NET_ADMIN (run as root, or give the binary the capability).
//
// The interface takes the station's MAC address (from an Init request), since every frame leaves
// through the NWP's station. Its MTU is at most 1005: a WifiData message carries one Ethernet
// frame of at most 1019 bytes, and a larger one would cross the link in pieces. IPv6 stays off on
// the interface: the firmware's own IPv6 stack owns the station's IPv6 traffic.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "command_context.h"
#include "ostrel/link/wifi_client.h"

namespace ostrel::tool {
namespace {

using namespace std::chrono_literals;

constexpr auto kHandshakeTimeout = 3s;
constexpr auto kChannelTimeout = 5s;
constexpr auto kInitTimeout = 10s;

std::atomic<bool> g_interrupted{false};

// The station's address, from an Init request on WifiControl. The client stays registered on the
// channel afterwards (link reports keep arriving), so it must outlive the connection's use.
std::optional<std::array<uint8_t, 6>> station_address(link::SocketLink& connection,
                                                      wifi::WifiClient& control) {
    control.open();
    if (!connection.wait_until([&](const link::LinkStatus&) { return control.firmware_ready(); },
                               kChannelTimeout)) {
        std::fprintf(stderr, "ostrel: the firmware has not opened the Wifi channel\n");
        return std::nullopt;
    }
    control.request(wifi::RequestType::kInit);
    const auto deadline = std::chrono::steady_clock::now() + kInitTimeout;
    while (std::chrono::steady_clock::now() < deadline && !g_interrupted) {
        while (auto message = control.take()) {
            if (message->type == wifi::RequestType::kInit) {
                if (message->status != wifi::Status::kOk) {
                    std::fprintf(stderr, "ostrel: Init failed: %s\n",
                                 wifi::status_name(message->status).c_str());
                    return std::nullopt;
                }
                return message->hw_address;
            }
        }
        connection.wait_until([](const link::LinkStatus&) { return false; }, 100ms);
    }
    std::fprintf(stderr, "ostrel: no answer to Init\n");
    return std::nullopt;
}

int run_net(CommandContext& context, const std::string& name, unsigned mtu, double duration) {
    auto connection = context.connect(kHandshakeTimeout);
    if (!connection) {
        return 1;
    }
    std::signal(SIGINT, [](int) { g_interrupted = true; });
    std::signal(SIGTERM, [](int) { g_interrupted = true; });
    wifi::WifiClient control(connection->link());
    const auto mac = station_address(*connection, control);
    if (!mac) {
        return 1;
    }
    wifi::TapSettings settings;
    settings.name = name;
    settings.mac = *mac;
    settings.mtu = mtu;
    wifi::TapBridge bridge(connection->link(), settings);
    if (!bridge.ok()) {
        std::fprintf(stderr, "ostrel: %s\n", bridge.error().c_str());
        return 1;
    }
    std::printf(
        "%s: the main processor's Wi-Fi interface, address %s, MTU %u (at most %zu: one "
        "WifiData message holds one frame of up to %zu bytes), IPv6 off (the firmware's "
        "own stack owns it)\n",
        name.c_str(), wifi::format_mac(*mac).c_str(), mtu, wifi::kMaxMtu, wifi::kMaxFrameLength);
    std::printf("configure IPv4 on it (ip addr add 192.168.1.2/24 dev %s); Ctrl+C ends\n",
                name.c_str());
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    while (!g_interrupted) {
        if (duration > 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
                duration) {
            break;
        }
        if (!connection->transport().connected()) {
            std::fprintf(stderr, "ostrel: the simulator closed the link socket\n");
            return 1;
        }
        connection->wait_until([](const link::LinkStatus&) { return false; }, 200ms);
    }
    std::printf("frames to the firmware %llu, from the firmware %llu, too large %llu\n",
                static_cast<unsigned long long>(bridge.to_firmware()),
                static_cast<unsigned long long>(bridge.from_firmware()),
                static_cast<unsigned long long>(bridge.too_large()));
    return 0;
}

}  // namespace

void add_net_commands(CLI::App& app, CommandContext& context) {
    // Options live as long as the parsed command line, which is the whole run.
    static std::string name = "ostrel0";
    static unsigned mtu = wifi::kMaxMtu;
    static double duration = 0;

    CLI::App* net = app.add_subcommand(
        "net",
        "expose the WifiData channel as a TAP interface (this host plays the main "
        "processor's IP stack; MTU at most 1005)");
    net->add_option("--tap", name, "interface name")->capture_default_str();
    net->add_option("--mtu", mtu, "interface MTU")
        ->capture_default_str()
        ->check(CLI::Range(68u, static_cast<unsigned>(wifi::kMaxMtu)));
    net->add_option("--duration", duration, "stop after this many seconds (0: never)")
        ->check(CLI::NonNegativeNumber);
    net->callback([&context] { context.exit_code = run_net(context, name, mtu, duration); });
}

}  // namespace ostrel::tool
