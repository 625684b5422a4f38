// A real TLS 1.3 handshake with mutual authentication: `openssl s_server -Verify` on loopback,
// and a client on the main processor's side that holds no private key. The device is provisioned
// through the shell as a person would (gen_csr, a test CA signs the CSR, write the certificate);
// the client fetches the device certificate and has the firmware sign the handshake on channel 7.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "keys_rig.h"
#include "openssl_server.h"

struct PipeSide;
struct TekoString;
// Not part of these tests' firmware checks.
void keys_test_verify_command(PipeSide*, TekoString*, void*) {}

extern char** environ;

namespace keys_test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Runs an openssl command in `dir`; true when it succeeded.
bool openssl(const std::string& dir, const std::string& arguments) {
    std::string command = "cd '" + dir + "' && openssl " + arguments + " >> openssl.log 2>&1";
    return std::system(command.c_str()) == 0;
}

// The firmware as the client's signer: requests go into the simulation, answers come back on the
// link's context.
class FirmwareSigner {
  public:
    explicit FirmwareSigner(KeysRig& rig) : rig_(rig) {
        rig_.tls_client.set_observer([this] {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        });
    }
    ~FirmwareSigner() { rig_.tls_client.set_observer({}); }

    std::optional<std::vector<uint8_t>> sign(const uint8_t* message, size_t length) {
        std::vector<uint8_t> bytes(message, message + length);
        rig_.simulation.post_external(
            [this, bytes] { rig_.tls_client.sign(ostrel::tls::KeyId::kDevice, bytes); });
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 20s, [this] { return rig_.tls_client.pending() > 0; })) {
            return std::nullopt;
        }
        auto response = rig_.tls_client.take();
        if (!response || response->status != ostrel::tls::Status::kOk) {
            return std::nullopt;
        }
        signatures_++;
        return response->body;
    }
    int signatures() const { return signatures_; }

  private:
    KeysRig& rig_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<int> signatures_{0};
};

FirmwareSigner* g_signer = nullptr;

// OpenSSL signs the handshake through this for keys of the method below: the whole TLS 1.3
// content goes to the firmware, which hashes it with SHA-256 and signs.
int delegated_digestsign(EVP_MD_CTX* /*context*/, unsigned char* signature, size_t* length,
                         const unsigned char* message, size_t message_length) {
    if (signature == nullptr) {
        *length = 72;
        return 1;
    }
    auto signed_bytes = g_signer->sign(message, message_length);
    if (!signed_bytes || signed_bytes->size() > *length) {
        return 0;
    }
    std::copy(signed_bytes->begin(), signed_bytes->end(), signature);
    *length = signed_bytes->size();
    return 1;
}

// A key that holds only the certificate's public point; its signatures come from the firmware.
EVP_PKEY* delegated_key(X509* certificate) {
    static EC_KEY_METHOD* method = EC_KEY_METHOD_new(EC_KEY_get_default_method());
    static bool registered = [] {
        EVP_PKEY_METHOD* pmeth = EVP_PKEY_meth_new(EVP_PKEY_EC, 0);
        EVP_PKEY_meth_copy(pmeth, EVP_PKEY_meth_find(EVP_PKEY_EC));
        EVP_PKEY_meth_set_digestsign(pmeth, delegated_digestsign);
        return EVP_PKEY_meth_add0(pmeth) == 1;
    }();
    EXPECT_TRUE(registered);
    EC_KEY* point = EC_KEY_dup(EVP_PKEY_get0_EC_KEY(X509_get0_pubkey(certificate)));
    EC_KEY_set_method(point, method);
    EVP_PKEY* key = EVP_PKEY_new();
    EVP_PKEY_assign_EC_KEY(key, point);
    return key;
}

struct ClientResult {
    bool connected = false;
    std::string version;
    std::string error;
};

ClientResult run_client(int port, const std::vector<uint8_t>& device_der, const std::string& dir) {
    ClientResult result;
    const uint8_t* der = device_der.data();
    X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(device_der.size()));
    if (certificate == nullptr) {
        result.error = "the device certificate does not parse";
        return result;
    }
    EVP_PKEY* key = delegated_key(certificate);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_load_verify_locations(context, (dir + "/server.pem").c_str(), nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    int fd = -1;
    SSL* ssl = nullptr;
    if (SSL_CTX_use_certificate(context, certificate) != 1 ||
        SSL_CTX_use_PrivateKey(context, key) != 1) {
        result.error = "the client does not take the certificate and its key";
    } else {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            result.error = "no connection to s_server";
        } else {
            ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            if (SSL_connect(ssl) == 1) {
                const char hello[] = "hello from the main processor\n";
                SSL_write(ssl, hello, sizeof(hello) - 1);
                result.connected = true;
                result.version = SSL_get_version(ssl);
                SSL_shutdown(ssl);
            } else {
                char text[256];
                ERR_error_string_n(ERR_get_error(), text, sizeof(text));
                result.error = text;
            }
        }
    }
    if (ssl != nullptr) {
        SSL_free(ssl);
    }
    if (fd >= 0) {
        close(fd);
    }
    SSL_CTX_free(context);
    EVP_PKEY_free(key);
    X509_free(certificate);
    return result;
}

TEST(KeysTls, MutualHandshakeWithTheDeviceKeyInTheFirmware) {
    signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    const std::string& d = dir.path();
    ASSERT_TRUE(openssl(d, "ecparam -name prime256v1 -genkey -noout -out ca.key"));
    ASSERT_TRUE(
        openssl(d, "req -new -x509 -key ca.key -subj /CN=Ostrel-Test-CA -days 2 -out ca.pem"));
    ASSERT_TRUE(openssl(d,
                        "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                        "-keyout server.key -subj /CN=localhost -days 2 -out server.pem"));

    sim::Options options;
    options.mode = sim::Mode::kRealtime;
    KeysRig rig("", options);
    rig.boot();

    // Provisioning, as a person at the shell.
    std::string out = rig.shell("crypto gen_csr 0 11 0 CN=ostrel-device, O=Ostrel");
    ASSERT_THAT(out, HasSubstr("Key 0:8:11 write private key SUCCESS"));
    std::vector<uint8_t> csr = parse_hex_lines(rig.shell("crypto read 0 11 11"));
    ASSERT_FALSE(csr.empty());
    write_file(d + "/device.csr", csr);
    ASSERT_TRUE(openssl(d, "req -inform DER -in device.csr -verify -noout"));
    ASSERT_TRUE(openssl(d,
                        "x509 -req -inform DER -in device.csr -CA ca.pem -CAkey ca.key "
                        "-CAcreateserial -days 2 -outform DER -out device.der"));
    std::vector<uint8_t> certificate;
    {
        std::string der = read_file(d + "/device.der");
        certificate.assign(der.begin(), der.end());
    }
    ASSERT_LE(certificate.size(), 800u);
    out = rig.shell("crypto write 0 12 11 0 " + std::to_string(certificate.size()) + " " +
                    to_hex(certificate));
    ASSERT_THAT(out, HasSubstr("Key 0:12:11 write SUCCESS"));

    // The main processor's side: the certificate from the firmware, the key stays there.
    auto response = rig.tls(ostrel::tls::encode_get_certificate(1, ostrel::tls::KeyId::kDevice));
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, ostrel::tls::Status::kOk);
    ASSERT_EQ(response->body, certificate);

    keys_test::OpenSslServer server(d, {"-tls1_3"});
    int port = server.port();
    ASSERT_NE(port, 0) << server.log();

    FirmwareSigner signer(rig);
    g_signer = &signer;
    std::atomic<bool> done{false};
    ClientResult result;
    std::thread client([&] {
        result = run_client(port, response->body, d);
        done = true;
        rig.simulation.post_external([] {});  // wakes the simulation to see it
    });
    rig.simulation.run_until([&] { return done.load(); }, rig.simulation.now() + 60'000 * kMs);
    client.join();
    g_signer = nullptr;

    EXPECT_TRUE(result.connected) << result.error << "\n" << server.log();
    EXPECT_EQ(result.version, "TLSv1.3");
    EXPECT_GE(signer.signatures(), 1);
    EXPECT_FALSE(rig.halted()) << rig.log();
    // s_server checked the client's certificate chain to the test CA and got the data.
    std::string log;
    for (int attempt = 0; attempt < 100; ++attempt) {
        log = server.log();
        if (log.find("hello from the main processor") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_THAT(log, HasSubstr("CN = ostrel-device"));
    EXPECT_THAT(log, HasSubstr("verify return:1"));
    EXPECT_THAT(log, HasSubstr("hello from the main processor"));
    EXPECT_THAT(rig.log(), HasSubstr("SignMessage OK"));
}

}  // namespace
}  // namespace keys_test
