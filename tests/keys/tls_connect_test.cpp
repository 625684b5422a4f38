// `ostrel tls connect` against `openssl s_server -Verify 1`: the client's certificate comes from
// the co-processor's key store and its CertificateVerify is signed there, for SHA-256 and
// SHA-384 cipher suites; `ostrel tls cert | sign` on a device with and without a provisioned key.
// ostrel-sim runs in its own process and the TLS server is OpenSSL's: both set the pace.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "openssl_server.h"
#include "sim_process.h"

namespace {

using namespace std::chrono_literals;
using sim_process::eventually;
using sim_process::read_text;
using sim_process::SimProcess;
using sim_process::TempDirectory;
using sim_process::ToolRun;
using ::testing::HasSubstr;

// Runs an openssl command in dir through the shell and appends its output to dir/openssl.log; true
// only for exit status 0. Only dir is quoted, so arguments are split into words by the shell.
bool openssl(const std::string& dir, const std::string& arguments) {
    const std::string command = "cd '" + dir + "' && openssl " + arguments + " >> openssl.log 2>&1";
    return std::system(command.c_str()) == 0;
}

// Lowercase hex, two digits per byte with the high nibble first: the byte 0xA5 becomes "a5", and
// an empty input gives an empty string.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// A test CA, a device key with its certificate, and a server certificate for "localhost".
bool make_credentials(const std::string& d) {
    // The && chain stops at the first command that fails, so openssl.log ends with that command's
    // error. One CA signs both the device certificate (DER) and the server certificate (PEM), so
    // ca.pem verifies either side.
    return openssl(d, "ecparam -name prime256v1 -genkey -noout -out ca.key") &&
           openssl(d, "req -new -x509 -key ca.key -subj /CN=Ostrel-Test-CA -days 2 -out ca.pem") &&
           openssl(d, "ecparam -name prime256v1 -genkey -noout -out device.key") &&
           openssl(d, "ec -in device.key -outform DER -out device_key.der") &&
           openssl(d, "ec -in device.key -pubout -out device_pub.pem") &&
           openssl(d, "req -new -key device.key -subj /CN=ostrel-device -out device.csr") &&
           openssl(d,
                   "x509 -req -in device.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                   "-outform DER -out device.der") &&
           openssl(d,
                   "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
                   "server.key -subj /CN=localhost -out server.csr") &&
           openssl(d,
                   "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                   "-out server.pem");
}

// The default world with the device key (unwrapped, as a factory might store it) and its
// certificate under id 0x11 of partition 0.
std::string provisioned_world(const std::string& d) {
    nlohmann::json world = nlohmann::json::parse(read_text(OSTREL_DEFAULT_WORLD));
    // The substr below takes 32 bytes at offset 7, which fits a key with a one-byte DER length: 30
    // len, 02 01 01, 04 20 are the 7 header bytes.
    const std::string key_der = read_text(d + "/device_key.der");
    // ECPrivateKey: SEQUENCE, version 1, then the 32-byte private value.
    const std::string scalar = key_der.substr(7, 32);
    // Type 8 holds the raw private scalar and type 12 the DER certificate, both at id 17, which is
    // 0x11.
    auto& store = world["keys"]["key_store"];
    store.push_back(
        {{"partition", 0}, {"type", 8}, {"id", 17}, {"flags", 0}, {"data", hex(scalar)}});
    store.push_back({{"partition", 0},
                     {"type", 12},
                     {"id", 17},
                     {"flags", 0},
                     {"data", hex(read_text(d + "/device.der"))}});
    const std::string path = d + "/world.json";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before SimProcess reads it.
    std::ofstream(path) << world.dump(2);
    return path;
}

// One set of credentials and one simulator process serve every test of the suite, so the tests
// share the simulator's state and log.
class TlsConnect : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        directory_ = std::make_unique<TempDirectory>();
        // On failure, the openssl log shows which step of make_credentials broke.
        ASSERT_TRUE(make_credentials(dir())) << read_text(dir() + "/openssl.log");
        sim_ = std::make_unique<SimProcess>(OSTREL_SIM, dir() + "/state", provisioned_world(dir()));
    }
    static void TearDownTestSuite() {
        // Stops the simulator before its state directory is removed.
        sim_.reset();
        directory_.reset();
    }
    static const std::string& dir() { return directory_->path(); }

    // Points the tool at this suite's simulator through its link socket; input is fed to the
    // tool's standard input.
    static ToolRun ostrel(const std::string& arguments, const std::string& input = "") {
        return sim_process::run_tool(OSTREL_TOOL,
                                     "--socket " + sim_->link_socket() + " " + arguments, input);
    }

    static std::unique_ptr<TempDirectory> directory_;
    static std::unique_ptr<SimProcess> sim_;
};

std::unique_ptr<TempDirectory> TlsConnect::directory_;
std::unique_ptr<SimProcess> TlsConnect::sim_;

TEST_F(TlsConnect, MutualTls13WithTheCoprocessorsSignature) {
    ASSERT_TRUE(sim_->started()) << sim_->output();
    for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384"}) {
        SCOPED_TRACE(suite);
        // A new server for each suite, since -naccept 1 lets each one take a single connection.
        keys_test::OpenSslServer server(dir(), {"-tls1_3", "-ciphersuites", suite});
        const int port = server.port();
        ASSERT_NE(port, 0) << server.log();
        const ToolRun run = ostrel("tls connect 127.0.0.1:" + std::to_string(port) + " --ca " +
                                       dir() + "/ca.pem --servername localhost",
                                   "hello from the main processor\\n");
        EXPECT_EQ(run.exit_code, 0) << run.out << server.log();
        EXPECT_THAT(run.out, HasSubstr(std::string("connected: TLSv1.3, ") + suite));
        EXPECT_THAT(run.out, HasSubstr("CN=localhost"));
        EXPECT_THAT(run.out, HasSubstr("1 signature(s) by the co-processor"));
        // s_server writes the received data asynchronously, so its log is polled for up to 5 s.
        EXPECT_TRUE(eventually(
            [&] { return server.log().find("hello from the main processor") != std::string::npos; },
            5s))
            << server.log();
        // s_server logs the subject of the client certificate and the result of verifying it
        // against ca.pem.
        EXPECT_THAT(server.log(), HasSubstr("CN = ostrel-device"));
        EXPECT_THAT(server.log(), HasSubstr("verify return:1"));
    }
    // Checked once after both suites, against the log shared by the whole test suite.
    EXPECT_THAT(sim_->log(), HasSubstr("SignMessage OK"));
}

TEST_F(TlsConnect, Tls12HandshakeTooLongToSignIsRefusedWithTheReason) {
    ASSERT_TRUE(sim_->started()) << sim_->output();
    // TLS 1.2 names its cipher with -cipher, where TLS 1.3 uses -ciphersuites.
    keys_test::OpenSslServer server(dir(), {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"});
    const int port = server.port();
    ASSERT_NE(port, 0) << server.log();
    const ToolRun run = ostrel("tls connect 127.0.0.1:" + std::to_string(port) + " --ca " + dir() +
                               "/ca.pem --servername localhost --tls 1.2");
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_THAT(run.out, HasSubstr("the co-processor signs at most 800"));
}

TEST_F(TlsConnect, ServerNotTrustedIsNamed) {
    ASSERT_TRUE(sim_->started()) << sim_->output();
    keys_test::OpenSslServer server(dir(), {"-tls1_3"});
    const int port = server.port();
    ASSERT_NE(port, 0) << server.log();
    // A self-signed CA that did not sign server.pem, so the tool must reject the server.
    ASSERT_TRUE(openssl(dir(),
                        "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                        "-nodes -keyout other.key -subj /CN=Other-CA -days 2 -out other.pem"));
    const ToolRun run = ostrel("tls connect 127.0.0.1:" + std::to_string(port) + " --ca " + dir() +
                               "/other.pem --servername localhost");
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_THAT(run.out, HasSubstr("not trusted"));
}

TEST_F(TlsConnect, SignWritesDerThatVerifiesWithTheCertificate) {
    ASSERT_TRUE(sim_->started()) << sim_->output();
    std::ofstream(dir() + "/message.bin") << "a message signed in the co-processor";
    const ToolRun run = ostrel("tls sign " + dir() + "/message.bin --out " + dir() + "/sig.der");
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr("DER"));
    // A check of the signature as SHA-256 over the message, made with the device's public key,
    // shows that the simulator signed with the key provisioned in the world.
    EXPECT_TRUE(
        openssl(dir(), "dgst -sha256 -verify device_pub.pem -signature sig.der message.bin"))
        << read_text(dir() + "/openssl.log");
    const ToolRun hex_run = ostrel("tls sign " + dir() + "/message.bin");
    EXPECT_EQ(hex_run.exit_code, 0);
    // Without --out, the signature is printed as hex; a DER SEQUENCE begins with 0x30, and the
    // regex must match the whole output, one line.
    EXPECT_THAT(hex_run.out, ::testing::MatchesRegex("30[0-9a-f]+\n"));
}

TEST(TlsWithoutKey, CertAndSignPointToProvisioning) {
    TempDirectory directory;
    // No world path is given, so this simulator has no device key or certificate in its store.
    SimProcess sim(OSTREL_SIM, directory.path());
    ASSERT_TRUE(sim.started()) << sim.output();
    std::ofstream(directory.path() + "/message.bin") << "x";
    // Each of the three commands needs the missing key and must fail with exit code 1 and a
    // pointer to the provisioning docs, not with an internal error.
    for (const std::string& command :
         std::vector<std::string>{"tls cert", "tls sign " + directory.path() + "/message.bin",
                                  "tls connect 127.0.0.1:9"}) {
        SCOPED_TRACE(command);
        const ToolRun run =
            sim_process::run_tool(OSTREL_TOOL, "--socket " + sim.link_socket() + " " + command);
        EXPECT_EQ(run.exit_code, 1) << run.out;
        EXPECT_THAT(run.out, HasSubstr("never provisioned"));
        EXPECT_THAT(run.out, HasSubstr("docs/command-line.md"));
        EXPECT_THAT(run.out, ::testing::Not(HasSubstr("internal error")));
    }
}

}  // namespace
