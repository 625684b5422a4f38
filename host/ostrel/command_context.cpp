/*
 * Opens the link through the simulator socket for the ostrel subcommands and turns each way that
 * can fail into a message on stderr. open_link only builds the SocketLink and turns a thrown error
 * into a message and null. connect builds on it, waits for the handshake to finish or fail, and
 * refuses a link that is dead.
 */
#include "command_context.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ostrel::tool {

void report_dead_link(const link::LinkStatus& status) {
    std::fprintf(stderr, "ostrel: the link to the co-processor is dead: %s\n",
                 status.failure.c_str());
    std::fprintf(
        stderr, "ostrel: it stays dead until the co-processor restarts: run `ostrel link reset`\n");
}

std::unique_ptr<link::SocketLink> CommandContext::open_link(
    const std::function<void(link::Link&)>& prepare) {
    try {
        // SocketLink reports a failure to start by throwing, and that is turned into the
        // unreachable message here.
        return std::make_unique<link::SocketLink>(socket_path, link::LinkOptions{}, prepare);
    } catch (const std::exception& error) {
        report_unreachable(error.what());
        return nullptr;
    }
}

std::unique_ptr<link::SocketLink> CommandContext::connect(
    std::chrono::milliseconds handshake_timeout, const std::function<void(link::Link&)>& prepare) {
    std::unique_ptr<link::SocketLink> connection = open_link(prepare);
    if (!connection) {
        return nullptr;
    }
    const bool up = connection->wait_until(
        [](const link::LinkStatus& status) {
            // The wait also ends early on a failed handshake, so the caller does not sit out the
            // whole timeout.
            return status.handshake_done || status.state == link::LinkState::kFailedHandshake;
        },
        handshake_timeout);
    const link::LinkStatus status = connection->link().status();
    if (!up || !status.handshake_done) {
        std::fprintf(
            stderr, "ostrel: the link did not come up: %s\n",
            status.failure.empty() ? "no handshake from the firmware" : status.failure.c_str());
        std::fprintf(stderr,
                     "ostrel: a co-processor that gave up on the handshake waits for a restart: "
                     "run `ostrel link reset`\n");
        return nullptr;
    }
    // A handshake can have completed on a link that has since died, so this is checked separately.
    if (link::is_dead(status.state)) {
        report_dead_link(status);
        return nullptr;
    }
    return connection;
}

void CommandContext::report_unreachable(const std::string& reason) const {
    struct stat info {};
    const bool missing = ::stat(socket_path.c_str(), &info) != 0;
    // A missing socket file or a refused connection both mean no simulator is listening.
    if (missing || reason.find(std::strerror(ECONNREFUSED)) != std::string::npos) {
        std::fprintf(stderr,
                     "ostrel: no simulator at %s: start one (./scripts/run), or set "
                     "OSTREL_STATE_DIR to the state directory of a running one\n",
                     socket_path.c_str());
        return;
    }
    // The reason often begins with the path already.
    const std::string prefix = socket_path + ": ";
    // With socket_path P, a reason of "P: Permission denied" is printed as "cannot use the link at
    // P: Permission denied", without the path twice.
    const std::string why = reason.rfind(prefix, 0) == 0 ? reason.substr(prefix.size()) : reason;
    std::fprintf(stderr, "ostrel: cannot use the link at %s: %s\n", socket_path.c_str(),
                 why.c_str());
}

}  // namespace ostrel::tool
