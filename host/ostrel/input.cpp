// `ostrel input watch`: every front-panel event the firmware forwards.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>

#include "command_context.h"
#include "ostrel/link/input_client.h"

namespace ostrel::tool {
namespace {

using namespace std::chrono_literals;

// Bounds only the connection and handshake; watching itself is unbounded unless --duration is set.
constexpr auto kHandshakeTimeout = 3s;

// Set from the signal handlers; atomic so the loop sees the write made by a handler.
std::atomic<bool> g_interrupted{false};

// Times are seconds since the watch started, six decimals in an 11-wide column: 2.5 s prints as "
// 2.500000". The flush makes each line visible at once when stdout is a pipe.
void print_event(const input::Event& event, std::chrono::steady_clock::time_point start) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%11.6f %s\n", seconds, input::to_string(event).c_str());
    std::fflush(stdout);
}

// Shows the message size and a hex preview limited to 16 bytes.
void print_malformed(std::span<const uint8_t> message) {
    std::printf("malformed input message of %zu bytes: %s\n", message.size(),
                link::hex_preview(message, 16).c_str());
    std::fflush(stdout);
}

int run_watch(CommandContext& context, double duration_seconds) {
    auto connection = context.connect(kHandshakeTimeout);
    if (!connection) {
        return 1;
    }
    // Taken before the client opens, so event times and --duration share one origin.
    const auto start = std::chrono::steady_clock::now();
    input::InputClient client(
        connection->link(), [start](const input::Event& event) { print_event(event, start); },
        print_malformed);
    client.open();
    // Ctrl+C or SIGTERM only set the flag, so the loop ends and the command returns 0 instead of
    // being killed.
    std::signal(SIGINT, [](int) { g_interrupted = true; });
    std::signal(SIGTERM, [](int) { g_interrupted = true; });
    while (!g_interrupted) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A duration of 0 means no limit.
        if (duration_seconds > 0 && elapsed >= duration_seconds) {
            break;
        }
        // Wakes on every change, and at least every 100 ms to notice an interrupt.
        connection->wait_until([](const link::LinkStatus&) { return false; }, 100ms);
        // A framing failure ends the watch with the link's own failure text and exit 1.
        if (connection->link().status().state == link::LinkState::kFailedFraming) {
            std::fprintf(stderr, "ostrel: %s\n", connection->link().status().failure.c_str());
            return 1;
        }
        if (!connection->transport().connected()) {
            std::fprintf(stderr, "ostrel: the simulator closed the link socket\n");
            return 1;
        }
    }
    return 0;
}

}  // namespace

void add_input_commands(CLI::App& app, CommandContext& context) {
    // Options live as long as the parsed command line, which is the whole run.
    static double duration_seconds = 0;

    CLI::App* group = app.add_subcommand("input", "the front panel: buttons, mode switch, knob");
    // Exactly one subcommand is required, so "ostrel input" alone is a parse error.
    group->require_subcommand(1);

    CLI::App* watch = group->add_subcommand(
        "watch", "print every event the firmware forwards (time, event) until Ctrl+C");
    watch->add_option("--duration", duration_seconds, "stop after this many seconds (0: never)")
        ->check(CLI::NonNegativeNumber);
    watch->callback([&context] { context.exit_code = run_watch(context, duration_seconds); });
}

}  // namespace ostrel::tool
