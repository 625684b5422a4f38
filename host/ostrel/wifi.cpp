// `ostrel wifi scan|connect|disconnect|status|watch`: the NWP's Wi-Fi station as the main
// processor uses it, over the WifiControl channel.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

#include "command_context.h"
#include "ostrel/link/wifi_client.h"

namespace ostrel::tool {
namespace {

using namespace std::chrono_literals;
using wifi::RequestType;
using wifi::Response;

// Passed to context.connect() to reach the link.
constexpr auto kHandshakeTimeout = 3s;
// How long the firmware has to become ready on the Wifi channel after client_->open().
constexpr auto kChannelTimeout = 5s;
constexpr auto kScanTimeout = 30s;
// Three association attempts of up to 120 s each, with the address waits.
constexpr auto kConnectTimeout = 400s;
// Used for the Init and Disconnect answers.
constexpr auto kShortTimeout = 10s;

// Set by the signal handlers and read by Session::wait_for on each pass, so Ctrl+C ends a wait
// within about 100 ms instead of ending the process.
std::atomic<bool> g_interrupted{false};

// Called only after the session is up, so an interrupt while connecting still has its default
// effect.
void catch_interrupts() {
    std::signal(SIGINT, [](int) { g_interrupted = true; });
    std::signal(SIGTERM, [](int) { g_interrupted = true; });
}

// Builds one line per message from the request and status names. It then adds the station address
// for Init and the network count for Scan. A link report gets its state, plus BSSID, channel and
// RSSI only when connected.
std::string describe(const Response& response) {
    std::string text = wifi::request_name(response.type) + " " + wifi::status_name(response.status);
    switch (response.type) {
        case RequestType::kInit:
            text += " " + wifi::format_mac(response.hw_address);
            break;
        case RequestType::kScan:
            text += " " + std::to_string(response.networks.size()) + " networks";
            break;
        case RequestType::kBackendInfo:
            text += " " + wifi::state_name(response.link.state);
            if (response.link.state == wifi::BackendState::kConnected) {
                text += " bssid " + wifi::format_mac(response.link.bssid) + " channel " +
                        std::to_string(response.link.channel) + " rssi " +
                        std::to_string(response.link.rssi) + " dBm";
            }
            break;
        default:
            break;
    }
    return text;
}

// Holds one link connection and the WifiClient on it for a single command. `connection_` is reset
// on any setup failure, and ok() reports exactly that.
class Session {
  public:
    // Connected and the WifiControl channel opened both ways; otherwise `ok()` is false after
    // printing why.
    explicit Session(CommandContext& context) {
        connection_ = context.connect(kHandshakeTimeout);
        if (!connection_) {
            return;
        }
        // The client is emplaced before the wait, so it exists even when setup times out; every
        // run_ function checks ok() before using it.
        client_.emplace(connection_->link());
        client_->open();
        // Waits up to kChannelTimeout for the firmware side of the channel as well; a timeout
        // drops the connection.
        if (!connection_->wait_until(
                [this](const link::LinkStatus&) { return client_->firmware_ready(); },
                kChannelTimeout)) {
            std::fprintf(stderr, "ostrel: the firmware has not opened the Wifi channel\n");
            connection_.reset();
        }
    }

    bool ok() const { return connection_ != nullptr; }
    wifi::WifiClient& client() { return *client_; }

    // The next message that `wanted` accepts; others are printed with `others` (may be empty)
    // or dropped. Null after the timeout, an interrupt or the end of the link.
    std::optional<Response> wait_for(const std::function<bool(const Response&)>& wanted,
                                     std::chrono::milliseconds timeout,
                                     const std::function<void(const Response&)>& others = {}) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Each pass drains every queued message, checks the transport, then waits up to 100 ms for
        // more. The interrupt flag and the deadline are only seen between passes.
        while (!g_interrupted && std::chrono::steady_clock::now() < deadline) {
            while (auto message = client_->take()) {
                if (wanted(*message)) {
                    return message;
                }
                if (others) {
                    others(*message);
                }
            }
            // Checked after draining, so messages that arrived before the socket closed are still
            // delivered.
            if (!connection_->transport().connected()) {
                std::fprintf(stderr, "ostrel: the simulator closed the link socket\n");
                return std::nullopt;
            }
            // A predicate that is never true turns wait_until into a wait of up to 100 ms; its
            // result is ignored.
            connection_->wait_until([](const link::LinkStatus&) { return false; }, 100ms);
        }
        return std::nullopt;
    }

    // Link reports that come meanwhile are kept in `latest_report()`, not printed: they are no
    // part of the answer (a joining client is handed the latest one first of all).
    std::optional<Response> answer(RequestType type, std::chrono::milliseconds timeout) {
        // Only the requested type ends the wait. Everything else goes through set_aside, so a
        // BackendInfo becomes latest_report() and any other message is printed in parentheses.
        auto response = wait_for([type](const Response& r) { return r.type == type; }, timeout,
                                 [this](const Response& r) { set_aside(r); });
        if (!response) {
            std::fprintf(stderr, "ostrel: no answer to %s\n", wifi::request_name(type).c_str());
        }
        return response;
    }

    const std::optional<Response>& latest_report() const { return latest_report_; }

  private:
    // Only the last report is kept: each new BackendInfo replaces the one before.
    void set_aside(const Response& response) {
        if (response.type == RequestType::kBackendInfo) {
            latest_report_ = response;
        } else {
            std::printf("(%s)\n", describe(response).c_str());
        }
    }

    std::unique_ptr<link::SocketLink> connection_;
    std::optional<wifi::WifiClient> client_;
    std::optional<Response> latest_report_;
};

// Any status other than kOk gives exit code 1.
int exit_code(const Response& response) {
    return response.status == wifi::Status::kOk ? 0 : 1;
}

int run_scan(CommandContext& context) {
    Session session(context);
    if (!session.ok()) {
        return 1;
    }
    catch_interrupts();
    // The request goes out before answer() starts taking messages; anything already queued is
    // scanned too.
    session.client().request(RequestType::kScan);
    auto response = session.answer(RequestType::kScan, kScanTimeout);
    if (!response) {
        return 1;
    }
    if (response->status != wifi::Status::kOk) {
        std::printf("scan failed: %s\n", wifi::status_name(response->status).c_str());
        return 1;
    }
    std::printf("%-32s  %-15s  %s\n", "SSID", "SECURITY", "RSSI");
    for (const wifi::Network& network : response->networks) {
        // RSSI is printed with a minus sign in front, so a stored 67 shows as -67 dBm.
        std::printf("%-32s  %-15s  -%u dBm\n", network.ssid.c_str(),
                    wifi::security_name(network.security).c_str(), network.rssi);
    }
    return 0;
}

int run_connect(CommandContext& context, const std::string& ssid, const std::string& passphrase,
                std::string security_text) {
    // An unset security follows the passphrase: none means open, any means wpa2.
    if (security_text.empty()) {
        security_text = passphrase.empty() ? "open" : "wpa2";
    }
    const auto security = wifi::security_from_name(security_text);
    if (!security) {
        std::fprintf(stderr,
                     "ostrel: unknown security '%s' (open, wep, wpa, wpa2, wpa-wpa2, wpa3, "
                     "wpa3-transition)\n",
                     security_text.c_str());
        return 2;
    }
    // Encoded only to check the SSID and passphrase lengths before a connection is made; the bytes
    // are discarded. Argument errors return 2, link failures 1.
    if (!wifi::encode_connect(ssid, passphrase, *security)) {
        std::fprintf(stderr, "ostrel: an SSID has 1 to 32 bytes, a passphrase at most 63\n");
        return 2;
    }
    Session session(context);
    if (!session.ok()) {
        return 1;
    }
    catch_interrupts();
    // kConnectTimeout covers the firmware's repeated attempts, so this wait can last minutes;
    // Ctrl+C ends it early.
    session.client().connect(ssid, passphrase, *security);
    auto response = session.answer(RequestType::kConnect, kConnectTimeout);
    if (!response) {
        return 1;
    }
    std::printf("connect %s: %s\n", ssid.c_str(), wifi::status_name(response->status).c_str());
    return exit_code(*response);
}

int run_simple(CommandContext& context, RequestType type) {
    Session session(context);
    if (!session.ok()) {
        return 1;
    }
    catch_interrupts();
    session.client().request(type);
    // Messages of other types that come meanwhile are set aside, not treated as the answer.
    auto response = session.answer(type, kShortTimeout);
    if (!response) {
        return 1;
    }
    std::printf("%s\n", describe(*response).c_str());
    return exit_code(*response);
}

int run_status(CommandContext& context) {
    Session session(context);
    if (!session.ok()) {
        return 1;
    }
    catch_interrupts();
    // answer() stores any BackendInfo that arrives before the Init answer, including the one the
    // link socket hands a joining client. Nothing waits for a report that comes later.
    session.client().request(RequestType::kInit);
    auto init = session.answer(RequestType::kInit, kShortTimeout);
    if (!init) {
        return 1;
    }
    std::printf("station %s\n", wifi::format_mac(init->hw_address).c_str());
    // The firmware reports the link on every change (and every 15 s while connected); the link
    // socket hands a joining client the latest report before anything else. None at all: the
    // station has not connected since boot.
    const auto& report = session.latest_report();
    if (!report) {
        // Printed in the same form describe() gives a report, so both cases read alike.
        std::printf("BackendInfo Ok disconnected\n");
        return 0;
    }
    std::printf("%s\n", describe(*report).c_str());
    return 0;
}

int run_watch(CommandContext& context, double duration_seconds) {
    Session session(context);
    if (!session.ok()) {
        return 1;
    }
    catch_interrupts();
    const auto start = std::chrono::steady_clock::now();
    // Seconds become milliseconds with the fraction dropped, so 2.5 gives 2500 ms. Zero gives a
    // year, which serves as no limit.
    const auto limit =
        duration_seconds > 0
            ? std::chrono::milliseconds(static_cast<int64_t>(duration_seconds * 1000))
            : std::chrono::milliseconds(std::chrono::hours(24 * 365));
    // Nothing is ever wanted, so every message goes to the printer. wait_for returns only at the
    // limit, on an interrupt or at the end of the link, and the exit code is 0 in each case.
    session.wait_for(
        [](const Response&) { return false; }, limit,
        [start](const Response& r) {
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Each line starts with the seconds since the watch began, to six decimals. Flushing
            // keeps the output live when it is piped.
            std::printf("%11.6f %s\n", seconds, describe(r).c_str());
            std::fflush(stdout);
        });
    return 0;
}

}  // namespace

void add_wifi_commands(CLI::App& app, CommandContext& context) {
    // Options live as long as the parsed command line, which is the whole run.
    static std::string ssid;
    static std::string passphrase;
    static std::string security;
    static double duration_seconds = 0;

    CLI::App* group = app.add_subcommand("wifi", "the Wi-Fi station: scan, connect, link reports");
    group->require_subcommand(1);

    // No options; the callback runs after parsing with the shared context.
    group->add_subcommand("scan", "list the networks around (at most 28)")->callback([&context] {
        context.exit_code = run_scan(context);
    });

    CLI::App* connect = group->add_subcommand("connect", "associate with a network");
    connect->add_option("ssid", ssid, "the network's name")->required();
    connect->add_option("-p,--passphrase", passphrase, "its passphrase (none for an open network)");
    connect->add_option("-s,--security", security,
                        "open|wep|wpa|wpa2|wpa-wpa2|wpa3|wpa3-transition (default: wpa2 with a "
                        "passphrase, open without)");
    connect->callback(
        [&context] { context.exit_code = run_connect(context, ssid, passphrase, security); });

    group->add_subcommand("disconnect", "leave the network")->callback([&context] {
        context.exit_code = run_simple(context, RequestType::kDisconnect);
    });

    group->add_subcommand("status", "the station's address and its next link report")
        ->callback([&context] { context.exit_code = run_status(context); });

    CLI::App* watch = group->add_subcommand(
        "watch", "print every response and link report the firmware sends until Ctrl+C");
    // Negative values are rejected, so 0 is the only value that means no limit.
    watch->add_option("--duration", duration_seconds, "stop after this many seconds (0: never)")
        ->check(CLI::NonNegativeNumber);
    watch->callback([&context] { context.exit_code = run_watch(context, duration_seconds); });
}

}  // namespace ostrel::tool
