// `ostrel tls cert | sign`: the device's certificates and signatures through the TlsCrypto
// channel; the private keys stay in the firmware.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "keys.h"
#include "ostrel/link/tls_client.h"

namespace ostrel::tool {
namespace {

using namespace std::chrono_literals;

constexpr auto kHandshakeTimeout = 3s;
constexpr auto kReplyTimeout = 5s;

std::string base64(const std::vector<uint8_t>& bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t chunk = 0;
        for (size_t j = 0; j < 3; ++j) {
            chunk = chunk << 8 | (j < n ? bytes[i + j] : 0);
        }
        for (size_t j = 0; j < 4; ++j) {
            text.push_back(j <= n ? alphabet[(chunk >> (18 - 6 * j)) & 63] : '=');
        }
    }
    return text;
}

// One request and its response; null (with a message) when none came.
std::optional<tls::Response> exchange(CommandContext& context,
                                      const std::function<void(tls::TlsClient&)>& send) {
    auto connection = context.connect(kHandshakeTimeout);
    if (!connection) {
        return std::nullopt;
    }
    tls::TlsClient client(connection->link());
    client.open();
    auto wait = [&](const std::function<bool()>& condition) {
        return connection->wait_until([&](const link::LinkStatus&) { return condition(); },
                                      kReplyTimeout);
    };
    if (!wait([&] { return client.firmware_ready(); })) {
        std::fprintf(stderr, "ostrel: the firmware has not opened the TlsCrypto channel\n");
        return std::nullopt;
    }
    send(client);
    if (!wait([&] { return client.pending() > 0; })) {
        std::fprintf(stderr, "ostrel: no answer from the firmware\n");
        return std::nullopt;
    }
    auto response = client.take();
    if (response && response->status != tls::Status::kOk) {
        std::fprintf(stderr, "ostrel: the firmware answered: %s\n",
                     std::string(tls::to_string(response->status)).c_str());
        return std::nullopt;
    }
    return response;
}

int run_cert(CommandContext& context, tls::KeyId key, const std::string& out_path) {
    auto response =
        exchange(context, [key](tls::TlsClient& client) { client.get_certificate(key); });
    if (!response) {
        return 1;
    }
    if (!out_path.empty()) {
        std::ofstream out(out_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(response->body.data()),
                  static_cast<std::streamsize>(response->body.size()));
        std::printf("saved the certificate (%zu bytes, DER) to %s\n", response->body.size(),
                    out_path.c_str());
        return out ? 0 : 1;
    }
    std::string text = base64(response->body);
    std::printf("-----BEGIN CERTIFICATE-----\n");
    for (size_t i = 0; i < text.size(); i += 64) {
        std::printf("%s\n", text.substr(i, 64).c_str());
    }
    std::printf("-----END CERTIFICATE-----\n");
    return 0;
}

int run_sign(CommandContext& context, tls::KeyId key, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> message{std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>()};
    if (message.size() > tls::kMaxMessage) {
        std::fprintf(stderr, "ostrel: the message has %zu bytes; at most %zu can be signed\n",
                     message.size(), tls::kMaxMessage);
        return 1;
    }
    auto response = exchange(context, [&](tls::TlsClient& client) { client.sign(key, message); });
    if (!response) {
        return 1;
    }
    for (uint8_t byte : response->body) {
        std::printf("%02x", byte);
    }
    std::printf("\n");
    return 0;
}

}  // namespace

void add_tls_commands(CLI::App& app, CommandContext& context) {
    static std::string key_name = "device";
    static std::string path;
    static std::string out_path;
    auto key = [] { return tls::key_from_name(key_name).value_or(tls::KeyId::kDevice); };
    CLI::App* group = app.add_subcommand("tls", "certificates and signatures of the device's keys");
    group->require_subcommand(1);
    CLI::App* cert = group->add_subcommand("cert", "print the stored certificate (PEM)");
    cert->add_option("--key", key_name, "device or intermediate")
        ->check(CLI::IsMember({"device", "intermediate"}));
    cert->add_option("--out", out_path, "save it to this file (DER) instead");
    cert->callback([&context, key] { context.exit_code = run_cert(context, key(), out_path); });
    CLI::App* sign = group->add_subcommand(
        "sign", "sign FILE (at most 800 bytes; SHA-256, ECDSA P-256) and print the DER signature");
    sign->add_option("--key", key_name, "device or intermediate")
        ->check(CLI::IsMember({"device", "intermediate"}));
    sign->add_option("FILE", path)->required()->check(CLI::ExistingFile);
    sign->callback([&context, key] { context.exit_code = run_sign(context, key(), path); });
}

}  // namespace ostrel::tool
