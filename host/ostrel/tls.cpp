// `ostrel tls cert | sign | connect`: the device's certificates and signatures through the
// TlsCrypto channel, and a TLS client that uses them; the private keys stay in the firmware.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "keys.h"
#include "ostrel/link/tls_client.h"
#include "tls_connect.h"

namespace ostrel::tool {
namespace {

using namespace std::chrono_literals;

// Passed to context.connect() on each exchange with the device.
constexpr auto kHandshakeTimeout = 3s;

// Encodes three bytes at a time into four characters and pads a short last group. Example: a lone
// byte 0x4D gives chunk 0x4D0000 and n = 1, so it emits the characters for j = 0 and 1 ('T', 'Q')
// and then "==".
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

// One request on the device's key and its answer; null (with a message) when none came.
std::optional<std::vector<uint8_t>> exchange(
    CommandContext& context, tls::KeyId key,
    const std::function<std::optional<std::vector<uint8_t>>(tls::DeviceKey&, std::string&)>&
        request) {
    // Each call opens its own connection. `device_key` is declared after it, so it is destroyed
    // first and never outlives the connection it uses.
    auto connection = context.connect(kHandshakeTimeout);
    if (!connection) {
        return std::nullopt;
    }
    tls::DeviceKey device_key(*connection, key);
    if (!device_key.ready()) {
        std::fprintf(stderr, "ostrel: the firmware has not opened the TlsCrypto channel\n");
        return std::nullopt;
    }
    std::string error;
    // The request fills `error` when it returns null; the message is printed here, so callers only
    // test for a value.
    auto answer = request(device_key, error);
    if (!answer) {
        std::fprintf(stderr, "ostrel: %s\n", error.c_str());
    }
    return answer;
}

bool save(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Checked once after the write. A file that could not be opened also leaves the stream failed,
    // so both cases give the same message.
    if (!out) {
        std::fprintf(stderr, "ostrel: cannot write %s\n", path.c_str());
    }
    return static_cast<bool>(out);
}

int run_cert(CommandContext& context, tls::KeyId key, const std::string& out_path) {
    auto certificate = exchange(context, key, [](tls::DeviceKey& device_key, std::string& error) {
        return device_key.certificate(error);
    });
    if (!certificate) {
        return 1;
    }
    // With --out the DER bytes go to the file unchanged; otherwise they are printed as PEM, in
    // base64 lines of 64 characters.
    if (!out_path.empty()) {
        if (!save(out_path, *certificate)) {
            return 1;
        }
        std::printf("saved the certificate (%zu bytes, DER) to %s\n", certificate->size(),
                    out_path.c_str());
        return 0;
    }
    std::string text = base64(*certificate);
    std::printf("-----BEGIN CERTIFICATE-----\n");
    for (size_t i = 0; i < text.size(); i += 64) {
        std::printf("%s\n", text.substr(i, 64).c_str());
    }
    std::printf("-----END CERTIFICATE-----\n");
    return 0;
}

int run_sign(CommandContext& context, tls::KeyId key, const std::string& path,
             const std::string& out_path) {
    // An unreadable file yields an empty message. The size check runs before connecting, so an
    // oversized file never reaches the device.
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> message{std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>()};
    if (message.size() > tls::kMaxMessage) {
        std::fprintf(stderr, "ostrel: the message has %zu bytes; at most %zu can be signed\n",
                     message.size(), tls::kMaxMessage);
        return 1;
    }
    auto signature = exchange(context, key, [&](tls::DeviceKey& device_key, std::string& error) {
        return device_key.sign(message, error);
    });
    if (!signature) {
        return 1;
    }
    if (!out_path.empty()) {
        if (!save(out_path, *signature)) {
            return 1;
        }
        std::printf("saved the signature (%zu bytes, DER) to %s\n", signature->size(),
                    out_path.c_str());
        return 0;
    }
    // Lowercase hex, two digits per byte, all on one line.
    for (uint8_t byte : *signature) {
        std::printf("%02x", byte);
    }
    std::printf("\n");
    return 0;
}

}  // namespace

void add_tls_commands(CLI::App& app, CommandContext& context) {
    // Static because the parser fills these during parsing and the callbacks read them later,
    // after this function has returned. cert and sign share them, since exactly one subcommand
    // runs.
    static std::string key_name = "device";
    static std::string path;
    static std::string out_path;
    // Evaluated when a callback runs, after parsing, so it sees the --key that was given. IsMember
    // already limits the name, and kDevice is used if key_from_name still finds none.
    auto key = [] { return tls::key_from_name(key_name).value_or(tls::KeyId::kDevice); };
    CLI::App* group = app.add_subcommand(
        "tls", "certificates and signatures of the device's keys, and TLS with them");
    group->require_subcommand(1);
    CLI::App* cert = group->add_subcommand("cert", "print the stored certificate (PEM)");
    cert->add_option("--key", key_name, "device or intermediate")
        ->check(CLI::IsMember({"device", "intermediate"}));
    cert->add_option("--out", out_path, "save it to this file (DER) instead");
    cert->callback([&context, key] { context.exit_code = run_cert(context, key(), out_path); });
    CLI::App* sign = group->add_subcommand(
        "sign",
        "sign FILE (at most 800 bytes; SHA-256, ECDSA P-256) and print the DER signature in hex");
    sign->add_option("--key", key_name, "device or intermediate")
        ->check(CLI::IsMember({"device", "intermediate"}));
    sign->add_option("--out", out_path, "save the signature to this file (DER) instead");
    sign->add_option("FILE", path)->required()->check(CLI::ExistingFile);
    sign->callback(
        [&context, key] { context.exit_code = run_sign(context, key(), path, out_path); });
    add_tls_connect_command(*group, context);
}

}  // namespace ostrel::tool
