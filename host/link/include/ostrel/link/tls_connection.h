// A TLS client (TLS 1.3, and TLS 1.2 where its handshake fits the signing service) whose
// certificate is the device's and whose private key never leaves the co-processor: the
// handshake's CertificateVerify is signed over the TlsCrypto channel.
//
// The co-processor hashes what it signs with SHA-256 itself (ECDSA P-256), so the client offers
// only ecdsa_secp256r1_sha256 for its own signature, whatever the cipher suite's hash. TLS 1.3
// signs 130 or 146 bytes; TLS 1.2 signs the whole handshake so far, which must not exceed the
// service's 800 bytes (short certificates only), else the handshake fails with that reason.
//
// Built on the distribution's OpenSSL: its signing hook hands over the message itself, where
// Mbed TLS 2.28 hands a pre-computed hash that the co-processor cannot take.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ostrel::tls {

// Signs `message` (SHA-256, ECDSA P-256) with the device key; the DER signature, or null with
// `error` set.
using Signer = std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t> message,
                                                                 std::string& error)>;

enum class TlsVersions : uint8_t { kAny, kOnly12, kOnly13 };

struct TlsClientOptions {
    std::vector<uint8_t> certificate;   // DER: the device's, from the key store
    std::vector<uint8_t> intermediate;  // DER, sent after it when not empty
    Signer signer;
    std::string ca_file;      // PEM: trusted roots for the server; empty: the system's
    std::string server_name;  // SNI and the name the server's certificate must carry
    TlsVersions versions = TlsVersions::kAny;
};

class TlsConnection {
  public:
    // Connects to host:port over TCP and runs the handshake; throws std::runtime_error with the
    // reason when either fails.
    TlsConnection(const std::string& host, uint16_t port, TlsClientOptions options);
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    std::string version() const;       // "TLSv1.3"
    std::string cipher() const;        // "TLS_AES_256_GCM_SHA384"
    std::string peer_subject() const;  // the server certificate's subject, one line
    unsigned signatures() const;       // made by the co-processor in this handshake

    // The socket, for poll(); readable when read() may have data.
    int fd() const;
    bool pending() const;  // decrypted bytes are waiting
    // Whole buffer written, or false when the connection failed.
    bool write(std::span<const uint8_t> bytes);
    // Bytes read (0 when none are ready yet); null once the peer closed or the connection failed.
    std::optional<size_t> read(std::span<uint8_t> buffer);
    // Sends close_notify.
    void shutdown();

    struct State;  // the implementation's

  private:
    std::unique_ptr<State> state_;
};

}  // namespace ostrel::tls
