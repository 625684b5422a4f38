#include "command_context.h"

#include <cstdio>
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
        return std::make_unique<link::SocketLink>(socket_path, link::LinkOptions{}, prepare);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ostrel: cannot use the link at %s: %s\n", socket_path.c_str(),
                     error.what());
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
    if (link::is_dead(status.state)) {
        report_dead_link(status);
        return nullptr;
    }
    return connection;
}

}  // namespace ostrel::tool
