// `ostrel link status`, `ostrel link reset` and `ostrel link monitor` (optionally into a capture
// file).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "command_context.h"
#include "ostrel/link/frame.h"
#include "ostrel/link/pcap_writer.h"
#include "ostrel/link/socket_observer.h"

namespace ostrel::tool {
namespace {

using namespace std::chrono_literals;

// Bounds the handshake wait in status.
constexpr auto kHandshakeTimeout = 3s;
// Added to the remaining heartbeat wait so that a heartbeat arriving right at the timeout is still
// seen.
constexpr auto kHeartbeatSlack = 500ms;
// Bounds the restart up to kReady and, with its own fresh deadline, the announcements that follow.
constexpr auto kRestartTimeout = 15s;
// A pause this long with no change in the announced channels counts as settled.
constexpr auto kAnnouncementSettle = 1500ms;
// A brief run of the link before its channels are read, so that a joined link has taken in what it
// already knows.
constexpr auto kReplaySettle = 200ms;
constexpr size_t kHexBytes = 16;

std::atomic<bool> g_interrupted{false};

// Names the set channels in channel order with ", " before every name but the first, e.g. "a, b";
// an empty set prints "none".
std::string channel_list(const link::ChannelSet& channels) {
    std::string text;
    for (uint8_t channel = 0; channel < link::kServiceChannelCount; ++channel) {
        if (channels.test(channel)) {
            text += text.empty() ? "" : ", ";
            text += link::channel_name(channel);
        }
    }
    return text.empty() ? "none" : text;
}

// Adapts is_dead to the status predicate that wait_until takes.
bool dead(const link::LinkStatus& status) {
    return link::is_dead(status.state);
}

// Heartbeats come every five seconds; watch long enough to see one. A joined link that shows
// none is watched until the library's supervision decides.
link::LinkStatus watch_status(link::SocketLink& connection, std::chrono::milliseconds watch) {
    // The whole watch is used unless the link dies first. With no heartbeat seen, a second wait
    // lasts heartbeat_timeout (ns converted to ms) minus the watch plus 500 ms, so that together
    // the two waits end 500 ms after the heartbeat timeout, or sooner on a heartbeat or a dead
    // link.
    connection.wait_until(dead, watch);
    if (connection.link().status().heartbeats_seen == 0) {
        const link::LinkOptions defaults;
        connection.wait_until(
            [](const link::LinkStatus& status) {
                return dead(status) || status.heartbeats_seen > 0;
            },
            std::chrono::milliseconds(defaults.heartbeat_timeout / link::kNsPerMs) - watch +
                kHeartbeatSlack);
    }
    return connection.link().status();
}

const char* how_it_came_up(const link::SocketLink& connection, const link::LinkStatus& status) {
    // A transport whose link was already up means this run joined a session rather than starting
    // one.
    if (connection.transport().link_up()) {
        return "joined the running link";
    }
    return status.handshake_done ? "handshake done" : "no handshake from the firmware";
}

int run_status(CommandContext& context, double watch_seconds) {
    // A missing handshake does not end the command here; it is waited for below and reported in
    // the output.
    auto connection = context.open_link();
    if (!connection) {
        return 1;
    }
    // The result is ignored; the status read after the watch tells what happened.
    connection->wait_until(
        [](const link::LinkStatus& status) { return status.handshake_done || dead(status); },
        kHandshakeTimeout);
    // Whole milliseconds: the default 5.5 s becomes 5500 ms.
    const auto watch = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(watch_seconds));
    const link::LinkStatus status = watch_status(*connection, watch);
    std::printf("link:              %s (%s)\n", link::to_string(status.state),
                how_it_came_up(*connection, status));
    std::printf("firmware channels: %s\n", channel_list(status.firmware_channels).c_str());
    std::printf("heartbeats seen:   %llu in %.1f s\n",
                static_cast<unsigned long long>(status.heartbeats_seen), watch_seconds);
    std::printf("frames:            %llu received, %llu dropped\n",
                static_cast<unsigned long long>(status.frames_received),
                static_cast<unsigned long long>(status.frames_dropped));
    if (!status.failure.empty()) {
        std::printf("failure:           %s\n", status.failure.c_str());
    }
    // Only a kReady link exits 0.
    if (status.state == link::LinkState::kReady) {
        return 0;
    }
    // The reset hint is printed only for a dead link or a missing handshake; other states exit 1
    // without it.
    if (dead(status) || !status.handshake_done) {
        std::printf("to recover:        ostrel link reset (restarts the co-processor)\n");
    }
    return 1;
}

// The firmware announces its channels as its services start; the reset is done once those it
// had before are back (or, not knowing them, once the announcements have settled).
bool wait_for_announcements(link::SocketLink& connection, const link::ChannelSet& expected) {
    const auto deadline = std::chrono::steady_clock::now() + kRestartTimeout;
    link::ChannelSet seen;
    for (;;) {
        // Wakes when the announced set differs from the last one seen or the link dies; changed is
        // false after kAnnouncementSettle with no change.
        const bool changed = connection.wait_until(
            [&](const link::LinkStatus& status) {
                return dead(status) || status.firmware_channels != seen;
            },
            kAnnouncementSettle);
        const link::LinkStatus status = connection.link().status();
        if (dead(status)) {
            return false;
        }
        seen = status.firmware_channels;
        // Known channels: done once all of them are back, and extras do not matter; expecting {A,
        // B}, seeing {A, B, C} succeeds while {A} keeps waiting.
        if (expected.any() && (seen & expected) == expected) {
            return true;
        }
        // Unknown channels: done after a quiet kAnnouncementSettle once at least one channel is
        // announced.
        if (!changed && expected.none() && seen.any()) {
            return true;
        }
        // At the deadline, missing known channels fail; with none known, any announced channel is
        // enough.
        if (std::chrono::steady_clock::now() >= deadline) {
            return expected.none() && seen.any();
        }
    }
}

int run_reset(CommandContext& context) {
    auto connection = context.open_link();
    if (!connection) {
        return 1;
    }
    // What a joined link learnt of the firmware's channels tells what must come back.
    connection->wait_until([](const link::LinkStatus&) { return false; }, kReplaySettle);
    // A link that learnt nothing leaves this empty, which selects the settle rule in
    // wait_for_announcements.
    const link::ChannelSet expected = connection->link().status().firmware_channels;
    // Taken before the reset, so the printed time covers the restart and the announcements.
    const auto start = std::chrono::steady_clock::now();
    connection->link().reset();
    const bool up = connection->wait_until(
        [](const link::LinkStatus& status) {
            return status.state == link::LinkState::kReady || dead(status);
        },
        kRestartTimeout);
    // up is false on a timeout; a state other than kReady with up true means the link died.
    if (!up || connection->link().status().state != link::LinkState::kReady) {
        const std::string failure = connection->link().status().failure;
        std::fprintf(stderr, "ostrel: the co-processor did not come back: %s\n",
                     failure.empty() ? "no handshake after the reset" : failure.c_str());
        return 1;
    }
    if (!wait_for_announcements(*connection, expected)) {
        std::fprintf(stderr,
                     "ostrel: the co-processor restarted but did not announce its channels\n");
        return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("reset: the co-processor restarted and handshook again (%.1f s)\n", seconds);
    std::printf("firmware channels: %s\n",
                channel_list(connection->link().status().firmware_channels).c_str());
    return 0;
}

void print_frame(link::Direction direction, const link::FrameBytes& frame, double seconds) {
    // Labels read "name(channel)", or "?(9)" for a channel with no name.
    const link::FrameView view = link::view_frame(frame);
    const std::string_view name = link::channel_name(view.channel);
    const std::string label = (name.empty() ? std::string("?") : std::string(name)) + "(" +
                              std::to_string(view.channel) + ")";
    // Shells carry typed keys and passphrases travel on the Wi-Fi channel: their bytes stay in
    // the capture file, where the dissector masks them.
    const std::string preview = link::may_carry_secret(view.channel)
                                    ? std::string("(not shown)")
                                    : link::hex_preview(view.payload, kHexBytes);
    // Columns are seconds since start, "<-" for frames from the firmware and "->" otherwise, the
    // label padded to 16, the payload size and the preview.
    std::printf("%11.6f %s %-16s %5zu  %s\n", seconds,
                direction == link::Direction::kFromFirmware ? "<-" : "->", label.c_str(),
                view.payload.size(), preview.c_str());
    std::fflush(stdout);
}

// Until Ctrl+C, the duration, or the simulator's end.
int watch_monitor(link::SocketObserver& observer,
                  const link::SocketObserver::FrameCallback& on_frame, double duration_seconds,
                  std::chrono::steady_clock::time_point start) {
    // The handlers only set the flag, so the loop ends and the capture summary is still printed.
    std::signal(SIGINT, [](int) { g_interrupted = true; });
    std::signal(SIGTERM, [](int) { g_interrupted = true; });
    while (!g_interrupted) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (duration_seconds > 0 && elapsed >= duration_seconds) {
            break;
        }
        // At least every 100 ms, to notice an interrupt.
        if (!observer.poll_frames(on_frame, 100ms)) {
            std::fprintf(stderr, "ostrel: the simulator closed the link socket\n");
            return 1;
        }
    }
    return 0;
}

// A bad path is reported before the link is touched.
std::shared_ptr<link::pcap::Writer> open_capture(const std::string& path) {
    // Only runtime_error is turned into a message and a null writer.
    try {
        return std::make_shared<link::pcap::Writer>(path);
    } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "ostrel: %s\n", error.what());
        return nullptr;
    }
}

// An observer beside the link's client: it sees every frame of whatever session runs, and
// sends nothing.
int run_monitor(CommandContext& context, double duration_seconds, const std::string& pcap_path) {
    std::shared_ptr<link::pcap::Writer> writer;
    // An empty path means no capture file; otherwise the writer is assigned inside the condition
    // and a null one ends the command.
    if (!pcap_path.empty() && !(writer = open_capture(pcap_path))) {
        return 1;
    }
    std::unique_ptr<link::SocketObserver> observer;
    try {
        // A failure to attach to the socket goes through report_unreachable.
        observer = std::make_unique<link::SocketObserver>(context.socket_path);
    } catch (const std::exception& error) {
        context.report_unreachable(error.what());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    // The third argument is ignored: printed times use the steady clock since start, and capture
    // records use the wall clock.
    const auto on_frame = [&](link::Direction direction, const link::FrameBytes& frame, uint64_t) {
        print_frame(
            direction, frame,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (writer) {
            writer->write(direction, frame, link::pcap::wall_clock_ns());
        }
    };
    const int result = watch_monitor(*observer, on_frame, duration_seconds, start);
    // The summary is printed however the watch ended, and any failed write turns the exit code to
    // 1 even after a clean stop.
    if (writer) {
        std::fprintf(stderr, "ostrel: %llu frames captured in %s\n",
                     static_cast<unsigned long long>(writer->records()), pcap_path.c_str());
        if (writer->failures() != 0) {
            std::fprintf(stderr, "ostrel: %llu frames could not be written\n",
                         static_cast<unsigned long long>(writer->failures()));
            return 1;
        }
    }
    return result;
}
}  // namespace

void add_link_commands(CLI::App& app, CommandContext& context) {
    // Options live as long as the parsed command line, which is the whole run.
    static double watch_seconds_value = 5.5;
    static double duration_seconds_value = 0;
    static std::string pcap_path_value;
    // The lambdas capture these pointers by value; they point at statics that live for the whole
    // run.
    double* watch_seconds = &watch_seconds_value;
    double* duration_seconds = &duration_seconds_value;
    std::string* pcap_path = &pcap_path_value;

    CLI::App* group = app.add_subcommand("link", "the Intercom link itself");
    group->require_subcommand(1);

    CLI::App* status = group->add_subcommand(
        "status", "handshake, the channels the firmware announced, heartbeats seen");
    status->add_option("--watch", *watch_seconds, "seconds to watch the link")
        ->check(kPositiveSeconds)
        ->capture_default_str();
    status->callback(
        [&context, watch_seconds] { context.exit_code = run_status(context, *watch_seconds); });

    CLI::App* reset = group->add_subcommand(
        "reset",
        "assert the co-processor's reset line and wait until it has restarted, handshaken and "
        "announced its channels again (the way back from a dead link)");
    // Takes no options: the channels to wait for come from what the link has learnt before the
    // reset.
    reset->callback([&context] { context.exit_code = run_reset(context); });

    CLI::App* monitor = group->add_subcommand(
        "monitor",
        "print every frame of the running session (time, direction, channel, size, the first "
        "bytes) until Ctrl+C, beside whichever client uses the link");
    monitor->add_option("--duration", *duration_seconds, "stop after this many seconds (0: never)")
        ->check(CLI::NonNegativeNumber);
    monitor->add_option("--pcap", *pcap_path,
                        "also write every frame to this capture file (pcap; open it in Wireshark "
                        "with tools/wireshark/intercom.lua)");
    monitor->callback([&context, duration_seconds, pcap_path] {
        context.exit_code = run_monitor(context, *duration_seconds, *pcap_path);
    });
}

}  // namespace ostrel::tool
