/*
 * Runs a TLS client whose certificate and handshake signatures come from the device. run_connect
 * parses HOST:PORT, reaches the device over the link and fetches the device certificate. It then
 * installs a signer that passes each handshake signature request to DeviceKey::sign. The
 * TlsConnection built from these options is then driven by relay(), which polls the socket and
 * standard input together. Status lines go to standard error, so standard output carries only the
 * server's data.
 */
#include "tls_connect.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "ostrel/link/tls_client.h"
#include "ostrel/link/tls_connection.h"

namespace ostrel::tool {
namespace {

using namespace std::chrono_literals;

constexpr auto kHandshakeTimeout = 3s;
// After our input ends, the server's last words still come in.
constexpr int kLingerMs = 1000;

struct Endpoint {
    std::string host;
    uint16_t port = 0;
};

// HOST:PORT, [IPv6]:PORT.
std::optional<Endpoint> parse_endpoint(const std::string& text) {
    // The last colon splits host from port, so "[::1]:443" yields host "::1" and port 443. A
    // missing colon, or one at either end, is rejected. Brackets are stripped only when something
    // lies between them.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        return std::nullopt;
    }
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    char* end = nullptr;
    const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
    // The rest after the colon must be all digits, so "80x" fails on `*end`. Port 0 and anything
    // above 65535 are out of range.
    if (*end != '\0' || port == 0 || port > 65535) {
        return std::nullopt;
    }
    return Endpoint{host, static_cast<uint16_t>(port)};
}

struct ConnectArguments {
    std::string endpoint;
    std::string ca_file;
    std::string server_name;
    std::string version;
};

// An unset --tls leaves the text empty and gives kAny; the option's check admits only 1.2 and 1.3.
tls::TlsVersions versions_from(const std::string& text) {
    if (text == "1.2") {
        return tls::TlsVersions::kOnly12;
    }
    return text == "1.3" ? tls::TlsVersions::kOnly13 : tls::TlsVersions::kAny;
}

// Reads until the connection has nothing more. A null count means the server closed and sets
// `peer_closed`; zero means no data for now. Each chunk is flushed at once, so output shows while
// the session runs.
bool forward_to_stdout(tls::TlsConnection& connection, bool& peer_closed) {
    uint8_t buffer[4096];
    do {
        const std::optional<size_t> count = connection.read(buffer);
        if (!count) {
            peer_closed = true;
            return true;
        }
        if (*count == 0) {
            return true;
        }
        std::fwrite(buffer, 1, *count, stdout);
        std::fflush(stdout);
    } while (connection.pending());
    return true;
}

// Standard input to the server and the server's data to standard output, until the server
// closes, or our input ends and the server has had a moment to answer.
int relay(tls::TlsConnection& connection) {
    bool input_open = true;
    bool peer_closed = false;
    auto linger_until = std::chrono::steady_clock::time_point::max();
    while (!peer_closed && std::chrono::steady_clock::now() < linger_until) {
        // Once input has ended, its slot gets fd -1, which poll ignores, so only the socket is
        // watched.
        pollfd fds[2] = {{connection.fd(), POLLIN, 0}, {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
        // Blocks without limit while input is open, then wakes every 100 ms so the loop condition
        // can check the linger deadline. An interrupted poll just goes round again.
        if (::poll(fds, 2, input_open ? -1 : 100) < 0 && errno != EINTR) {
            return 1;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            forward_to_stdout(connection, peer_closed);
        }
        if (input_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            uint8_t typed[4096];
            const ssize_t count = ::read(STDIN_FILENO, typed, sizeof(typed));
            // End of input (0) or a read error starts the linger: the loop then runs for kLingerMs
            // more unless the server closes first.
            if (count <= 0) {
                input_open = false;
                linger_until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
            } else if (!connection.write(
                           std::span<const uint8_t>(typed, static_cast<size_t>(count)))) {
                std::fprintf(stderr, "ostrel: the TLS connection failed\n");
                return 1;
            }
        }
    }
    // Reached when the server closed or the linger ran out; both count as success.
    connection.shutdown();
    return 0;
}

int run_connect(CommandContext& context, const ConnectArguments& arguments) {
    const std::optional<Endpoint> endpoint = parse_endpoint(arguments.endpoint);
    if (!endpoint) {
        std::fprintf(stderr, "ostrel: expected HOST:PORT, got %s\n", arguments.endpoint.c_str());
        // 2 for a malformed argument, 1 for every failure after that.
        return 2;
    }
    auto link = context.connect(kHandshakeTimeout);
    if (!link) {
        return 1;
    }
    // Declared before `connection`, so it is destroyed after it. The signer captures it by
    // reference and must stay valid as long as the connection can ask for signatures.
    tls::DeviceKey device_key(*link, tls::KeyId::kDevice);
    if (!device_key.ready()) {
        std::fprintf(stderr, "ostrel: the firmware has not opened the TlsCrypto channel\n");
        return 1;
    }
    std::string error;
    tls::TlsClientOptions options;
    // A failure to fetch the certificate stops here, before any connection to the server is made.
    if (auto certificate = device_key.certificate(error)) {
        options.certificate = std::move(*certificate);
    } else {
        std::fprintf(stderr, "ostrel: %s\n", error.c_str());
        return 1;
    }
    options.signer = [&device_key](std::span<const uint8_t> message, std::string& why) {
        return device_key.sign(message, why);
    };
    options.ca_file = arguments.ca_file;
    options.server_name = arguments.server_name;
    options.versions = versions_from(arguments.version);
    std::unique_ptr<tls::TlsConnection> connection;
    try {
        // Failures while building the connection arrive as exceptions and become exit code 1.
        connection = std::make_unique<tls::TlsConnection>(endpoint->host, endpoint->port,
                                                          std::move(options));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "ostrel: %s\n", failure.what());
        return 1;
    }
    std::fprintf(stderr, "connected: %s, %s; server %s; %u signature(s) by the co-processor\n",
                 connection->version().c_str(), connection->cipher().c_str(),
                 connection->peer_subject().c_str(), connection->signatures());
    return relay(*connection);
}

}  // namespace

void add_tls_connect_command(CLI::App& tls_group, CommandContext& context) {
    // Static so the parsed values outlive this function until the callback runs.
    static ConnectArguments arguments;
    CLI::App* connect = tls_group.add_subcommand(
        "connect",
        "TLS client with the device's certificate, its handshake signed by the co-processor: "
        "standard input goes to the server, the server's data to standard output");
    connect->add_option("HOST:PORT", arguments.endpoint, "the server")->required();
    connect
        ->add_option("--ca", arguments.ca_file,
                     "trust the server's certificate if it chains to this PEM file (default: "
                     "the system's roots)")
        ->check(CLI::ExistingFile);
    connect->add_option("--servername", arguments.server_name,
                        "the name sent in SNI and checked in the server's certificate (default: "
                        "HOST)");
    connect
        ->add_option("--tls", arguments.version,
                     "only this version: 1.3, or 1.2 (whose handshake must fit the 800 bytes "
                     "the co-processor signs)")
        ->check(CLI::IsMember({"1.2", "1.3"}));
    connect->callback([&context] { context.exit_code = run_connect(context, arguments); });
}

}  // namespace ostrel::tool
