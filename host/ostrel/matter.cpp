// `ostrel matter init|commission|switch on|off|startup MODE|reset|watch`: the main processor's
// controls of the firmware's Matter device, and what it reports back.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "command_context.h"
#include "ostrel/link/matter_client.h"

namespace ostrel::tool {
namespace {

using namespace std::chrono_literals;

// Bounds how long context.connect may take to reach the simulator's link socket; open_session then
// gives up with no session.
constexpr auto kHandshakeTimeout = 3s;
// The Matter service opens its channel once its stack is up, shortly after boot.
constexpr auto kChannelTimeout = 5s;
// How long init and commission wait for their answer frame (BackendReady, PairingCodes) after
// sending the request.
constexpr auto kAnswerTimeout = 5s;

// Set only by the SIGINT and SIGTERM handlers that run_watch installs, and read by its loop; once
// set it stays set for the rest of the run.
std::atomic<bool> g_interrupted{false};

// The client is built on the connection's link. Members are destroyed in reverse order of
// declaration, so the client goes before the connection it was built on.
struct Session {
    std::unique_ptr<link::SocketLink> connection;
    std::unique_ptr<matter::MatterClient> client;
};

// Connects, opens the channel and waits until the firmware has opened it too.
std::optional<Session> open_session(CommandContext& context) {
    Session session;
    session.connection = context.connect(kHandshakeTimeout);
    if (!session.connection) {
        return std::nullopt;
    }
    session.client = std::make_unique<matter::MatterClient>(session.connection->link());
    // An observer that does nothing: events are collected by polling take() in wait_for and
    // run_watch.
    session.client->set_observer([] {});
    session.client->open();
    auto* client = session.client.get();
    // The status argument is ignored; only the client's own readiness ends the wait. On timeout
    // the half-built Session is dropped, closing the connection.
    if (!session.connection->wait_until(
            [client](const link::LinkStatus&) { return client->firmware_ready(); },
            kChannelTimeout)) {
        std::fprintf(stderr, "ostrel: the firmware has not opened the Matter channel\n");
        return std::nullopt;
    }
    return session;
}

// Waits for the first event of `type`, printing the others as they pass.
std::optional<matter::Event> wait_for(Session& session, matter::FrameType type,
                                      std::chrono::milliseconds timeout) {
    // Every queued event is drained before each wait, and non-matching ones are printed and
    // consumed. For example, waiting for kBackendReady while a switch report arrives prints the
    // report and goes on waiting.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        while (auto event = session.client->take()) {
            if (event->type == type) {
                return event;
            }
            std::printf("%s\n", matter::describe(*event).c_str());
        }
        auto* client = session.client.get();
        // A wait of at most 100 ms whose result is ignored, because the outer loop checks the
        // deadline again. A 5 s timeout can therefore run to about 5.1 s.
        session.connection->wait_until(
            [client](const link::LinkStatus&) { return client->pending() > 0; }, 100ms);
    }
    return std::nullopt;
}

// Returns nullopt only when the file cannot be opened; an empty file gives an empty vector.
std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// The start-up data is checked with encode_initialization before any connection is made, so
// oversized input exits with 2 without touching the socket. An empty cd_path sends an empty
// declaration.
int run_init(CommandContext& context, unsigned version, const std::string& version_text,
             const std::string& cd_path) {
    std::vector<uint8_t> cd;
    if (!cd_path.empty()) {
        auto bytes = read_file(cd_path);
        if (!bytes) {
            std::fprintf(stderr, "ostrel: cannot read '%s'\n", cd_path.c_str());
            // 2 is the usage-error status announced in main's help text, distinct from 1 for a
            // failed exchange.
            return 2;
        }
        cd = std::move(*bytes);
    }
    if (!matter::encode_initialization(static_cast<uint8_t>(version), version_text, cd)) {
        std::fprintf(stderr,
                     "ostrel: the version text takes at most %zu characters and the "
                     "certification declaration at most %zu bytes\n",
                     matter::kMaxHardwareVersionString, matter::kMaxCertificationDeclaration);
        return 2;
    }
    auto session = open_session(context);
    if (!session) {
        return 1;
    }
    // The cast to uint8_t is lossless because --hw-version is limited to 0..255.
    session->client->initialize(static_cast<uint8_t>(version), version_text, cd);
    if (!wait_for(*session, matter::FrameType::kBackendReady, kAnswerTimeout)) {
        std::fprintf(stderr, "ostrel: no BackendReady: the Matter device did not start\n");
        return 1;
    }
    std::printf("backend ready\n");
    return 0;
}

int run_commission(CommandContext& context) {
    auto session = open_session(context);
    if (!session) {
        return 1;
    }
    session->client->commission();
    auto codes = wait_for(*session, matter::FrameType::kPairingCodes, kAnswerTimeout);
    if (!codes) {
        std::fprintf(stderr, "ostrel: no pairing codes came back\n");
        return 1;
    }
    // The codes are printed even when the firmware reports failure; the exit status alone then
    // tells it apart.
    std::printf("QR code: %s\nManual code: %s\n", codes->qr_code.c_str(),
                codes->manual_code.c_str());
    if (!codes->success) {
        std::fprintf(stderr, "ostrel: the firmware could not generate the pairing codes\n");
        return 1;
    }
    return 0;
}

// Opens a session, hands the client to `send` and prints `done` without waiting for any answer.
// Exit 0 means the request was sent, not that the firmware acted on it.
int run_send(CommandContext& context, const std::function<void(matter::MatterClient&)>& send,
             const std::string& done) {
    auto session = open_session(context);
    if (!session) {
        return 1;
    }
    send(*session->client);
    std::printf("%s\n", done.c_str());
    return 0;
}

int run_watch(CommandContext& context, double duration_seconds) {
    auto session = open_session(context);
    if (!session) {
        return 1;
    }
    // The handlers are installed only after the session is open, so Ctrl+C while connecting keeps
    // its default effect.
    std::signal(SIGINT, [](int) { g_interrupted = true; });
    std::signal(SIGTERM, [](int) { g_interrupted = true; });
    const auto start = std::chrono::steady_clock::now();
    while (!g_interrupted) {
        // Elapsed time is taken once per pass, so every event drained in that pass is stamped with
        // the same time.
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A duration of 0 never ends the loop; only a signal or a closed socket stops it then.
        if (duration_seconds > 0 && elapsed >= duration_seconds) {
            break;
        }
        while (auto event = session->client->take()) {
            std::printf("%11.6f %s\n", elapsed, matter::describe(*event).c_str());
            std::fflush(stdout);
        }
        // The predicate is never true, so this is a 100 ms pause during which the link is
        // serviced, before the socket is checked.
        session->connection->wait_until([](const link::LinkStatus&) { return false; }, 100ms);
        if (!session->connection->transport().connected()) {
            std::fprintf(stderr, "ostrel: the simulator closed the link socket\n");
            return 1;
        }
    }
    return 0;
}

}  // namespace

void add_matter_commands(CLI::App& app, CommandContext& context) {
    // Options live as long as the parsed command line, which is the whole run.
    static unsigned version = 1;
    static std::string version_text = "1";
    static std::string cd_path;
    static std::string switch_state;
    static std::string startup_mode;
    static double duration_seconds = 0;

    CLI::App* group = app.add_subcommand("matter", "the Matter on/off device");
    group->require_subcommand(1);

    CLI::App* init = group->add_subcommand(
        "init", "send the start-up data (hardware version, certification declaration)");
    // The range keeps the value within what the uint8_t casts in run_init can hold.
    init->add_option("--hw-version", version, "hardware version number")
        ->check(CLI::Range(0u, 255u))
        ->capture_default_str();
    // The length limit is enforced by encode_initialization in run_init
    // (kMaxHardwareVersionString), not by this option.
    init->add_option("--hw-version-string", version_text, "hardware version text (19 at most)")
        ->capture_default_str();
    init->add_option("--cd", cd_path, "file holding the certification declaration (DER)");
    init->callback(
        [&context] { context.exit_code = run_init(context, version, version_text, cd_path); });

    CLI::App* commission = group->add_subcommand(
        "commission", "open the commissioning window and print the pairing codes");
    commission->callback([&context] { context.exit_code = run_commission(context); });

    CLI::App* switch_command = group->add_subcommand("switch", "report the real switch state");
    switch_command->add_option("state", switch_state, "on|off")
        ->required()
        ->check(CLI::IsMember({"on", "off"}));
    switch_command->callback([&context] {
        // IsMember admits only "on" and "off", so every other case here is "off".
        const auto state =
            switch_state == "on" ? matter::SwitchState::kOn : matter::SwitchState::kOff;
        context.exit_code = run_send(
            context, [state](matter::MatterClient& client) { client.set_switch(state); },
            "switch " + switch_state);
    });

    CLI::App* startup = group->add_subcommand("startup", "set the switch state after a restart");
    startup->add_option("mode", startup_mode, "off|on|toggle|last")
        ->required()
        ->check(CLI::IsMember({"off", "on", "toggle", "last"}, CLI::ignore_case));
    startup->callback([&context] {
        // The dereference below relies on the IsMember check having accepted one of the four
        // names.
        const auto mode = matter::startup_mode_from_name(startup_mode);
        context.exit_code = run_send(
            context, [mode](matter::MatterClient& client) { client.set_startup_mode(*mode); },
            "startup " + startup_mode);
    });

    CLI::App* reset = group->add_subcommand("reset", "factory-reset the Matter device's data");
    reset->callback([&context] {
        context.exit_code = run_send(
            context, [](matter::MatterClient& client) { client.reset(); }, "reset sent");
    });

    CLI::App* watch = group->add_subcommand(
        "watch", "print every report of the Matter device (time, report) until Ctrl+C");
    // With the default of 0, watch runs until Ctrl+C, SIGTERM or the simulator closing the socket.
    watch->add_option("--duration", duration_seconds, "stop after this many seconds (0: never)")
        ->check(CLI::NonNegativeNumber);
    watch->callback([&context] { context.exit_code = run_watch(context, duration_seconds); });
}

}  // namespace ostrel::tool
