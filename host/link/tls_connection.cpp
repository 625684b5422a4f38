// OpenSSL's EVP_PKEY_METHOD is deprecated in 3.0 but is its only hook that receives the whole
// message to sign (a provider would do too, at many times the code).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "ostrel/link/tls_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ostrel::tls {
namespace {

// Handshake data longer than this is refused before it reaches the signer. TLS 1.3 signs a short
// message, but TLS 1.2 signs the whole handshake and can exceed it.
constexpr size_t kMaxSignedMessage = 800;
// The largest DER-encoded ECDSA P-256 signature, reported when OpenSSL asks how big a signature
// buffer to supply.
constexpr size_t kMaxEcdsaP256Signature = 72;

// Only the oldest queued OpenSSL error is appended. The whole queue is then cleared so stale
// entries never appear in a later message.
std::string openssl_error(const std::string& what) {
    std::string text = what;
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof(reason));
        text += ": ";
        text += reason;
    }
    ERR_clear_error();
    return text;
}

// AF_UNSPEC lets the name resolve to IPv4 and IPv6 addresses. Each is tried in turn until one
// connects, and the error thrown carries the errno of the last failed connect.
int connect_tcp(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        error != 0) {
        throw std::runtime_error(host + ": " + gai_strerror(error));
    }
    int fd = -1;
    int last_errno = 0;
    for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
        fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd >= 0 && ::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
            last_errno = errno;
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        throw std::runtime_error(host + ":" + std::to_string(port) + ": " +
                                 std::strerror(last_errno));
    }
    return fd;
}

// The caller owns the returned certificate and must free it. A DER buffer that does not parse
// throws instead of returning null.
X509* parse_certificate(const std::vector<uint8_t>& der, const char* what) {
    const uint8_t* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (certificate == nullptr) {
        throw std::runtime_error(std::string("the ") + what + " certificate does not parse");
    }
    return certificate;
}

// Only whether a2i_IPADDRESS accepts the text matters. Its result is freed at once, and the
// pointer is afterwards only compared to null, never read.
bool is_ip_address(const std::string& host) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
    ASN1_OCTET_STRING_free(ip);
    return ip != nullptr;
}

}  // namespace

// Owns every OpenSSL object and the socket of one connection. Members still null or -1 are skipped
// or freed as no-ops, so a constructor that throws partway leaves a State the destructor can still
// tear down.
struct TlsConnection::State {
    TlsClientOptions options;
    int fd = -1;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    EVP_PKEY* key = nullptr;
    // Counts signatures the co-processor produced. signer_error holds why the last signing attempt
    // failed and is read by handshake_failure.
    unsigned signatures = 0;
    std::string signer_error;

    ~State() {
        SSL_free(ssl);
        SSL_CTX_free(context);
        EVP_PKEY_free(key);
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

namespace {

// The connection whose handshake runs on this thread: OpenSSL's hook has no context of its own.
thread_local TlsConnection::State* t_handshaking = nullptr;

// Any other EC key of the process signs as OpenSSL would: digest, then the EC method's sign.
int sign_locally(EVP_MD_CTX* md_context, unsigned char* signature, size_t* length,
                 const unsigned char* message, size_t message_length) {
    // The digest is signed with the plain sign operation, not digestsign, so this path does not
    // call delegated_digestsign again.
    EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(EVP_MD_CTX_get_pkey_ctx(md_context));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (EVP_Digest(message, message_length, digest, &digest_length, EVP_MD_CTX_get0_md(md_context),
                   nullptr) != 1) {
        return 0;
    }
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(pkey, nullptr);
    const int ok = context != nullptr && EVP_PKEY_sign_init(context) == 1 &&
                   EVP_PKEY_sign(context, signature, length, digest, digest_length) == 1;
    EVP_PKEY_CTX_free(context);
    return ok ? 1 : 0;
}

int sign_on_coprocessor(TlsConnection::State& state, unsigned char* signature, size_t* length,
                        const unsigned char* message, size_t message_length) {
    // The signer receives the raw handshake bytes, not a digest, so their length is bounded here
    // before it is called.
    if (message_length > kMaxSignedMessage) {
        state.signer_error = "the handshake to sign is " + std::to_string(message_length) +
                             " bytes; the co-processor signs at most " +
                             std::to_string(kMaxSignedMessage) +
                             " (TLS 1.2 signs the whole handshake: use TLS 1.3)";
        return 0;
    }
    auto signed_bytes =
        state.options.signer(std::span<const uint8_t>(message, message_length), state.signer_error);
    // A result larger than the buffer OpenSSL offered fails the signature. *length is updated only
    // after a successful copy.
    if (!signed_bytes || signed_bytes->size() > *length) {
        return 0;
    }
    std::memcpy(signature, signed_bytes->data(), signed_bytes->size());
    *length = signed_bytes->size();
    ++state.signatures;
    return 1;
}

// Installed as the digestsign of every EC key in the process. A null signature means OpenSSL is
// asking for the buffer size. Only the key of the handshake running on this thread goes to the
// co-processor; every other key is sized and signed locally.
int delegated_digestsign(EVP_MD_CTX* md_context, unsigned char* signature, size_t* length,
                         const unsigned char* message, size_t message_length) {
    EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(EVP_MD_CTX_get_pkey_ctx(md_context));
    TlsConnection::State* state = t_handshaking;
    if (state == nullptr || pkey != state->key) {
        if (signature == nullptr) {
            *length = static_cast<size_t>(EVP_PKEY_get_size(pkey));
            return 1;
        }
        return sign_locally(md_context, signature, length, message, message_length);
    }
    if (signature == nullptr) {
        *length = kMaxEcdsaP256Signature;
        return 1;
    }
    // The co-processor hashes with SHA-256 itself, so any other digest is refused with a reason
    // for handshake_failure.
    if (EVP_MD_get_type(EVP_MD_CTX_get0_md(md_context)) != NID_sha256) {
        state->signer_error = "the co-processor signs SHA-256 only";
        return 0;
    }
    return sign_on_coprocessor(*state, signature, length, message, message_length);
}

bool register_delegated_signing() {
    // The function-local static builds and registers the method once, even with concurrent
    // callers. The copy keeps OpenSSL's EC operations and replaces only digestsign. add0 hands the
    // method to OpenSSL for the rest of the process.
    static const bool registered = [] {
        EVP_PKEY_METHOD* method = EVP_PKEY_meth_new(EVP_PKEY_EC, 0);
        EVP_PKEY_meth_copy(method, EVP_PKEY_meth_find(EVP_PKEY_EC));
        EVP_PKEY_meth_set_digestsign(method, delegated_digestsign);
        return EVP_PKEY_meth_add0(method) == 1;
    }();
    return registered;
}

// A key that holds only the certificate's public point; its signatures come from the signer.
EVP_PKEY* delegated_key(X509* certificate) {
    // X509_get0_pubkey returns a borrowed key, and a non-EC certificate yields no EC_KEY, so this
    // returns null for it. The duplicated public point is handed to the new EVP_PKEY, which the
    // caller owns.
    const EC_KEY* point = EVP_PKEY_get0_EC_KEY(X509_get0_pubkey(certificate));
    if (point == nullptr || !register_delegated_signing()) {
        return nullptr;
    }
    EC_KEY* copy = EC_KEY_dup(point);
    EVP_PKEY* key = EVP_PKEY_new();
    EVP_PKEY_assign_EC_KEY(key, copy);
    return key;
}

void set_versions(SSL_CTX* context, TlsVersions versions) {
    // kOnly13 pins 1.3 and kOnly12 pins 1.2; any other value allows 1.2 through 1.3.
    const int low = versions == TlsVersions::kOnly13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    const int high = versions == TlsVersions::kOnly12 ? TLS1_2_VERSION : TLS1_3_VERSION;
    SSL_CTX_set_min_proto_version(context, low);
    SSL_CTX_set_max_proto_version(context, high);
}

// SSL_CTX_use_certificate takes its own reference, so the parsed certificate is freed here whether
// or not it was used. The intermediate, added with add0, becomes the context's to free.
void use_device_identity(TlsConnection::State& state) {
    X509* certificate = parse_certificate(state.options.certificate, "device");
    state.key = delegated_key(certificate);
    const bool used = state.key != nullptr &&
                      SSL_CTX_use_certificate(state.context, certificate) == 1 &&
                      SSL_CTX_use_PrivateKey(state.context, state.key) == 1;
    X509_free(certificate);
    if (!used) {
        throw std::runtime_error(
            openssl_error("the device certificate does not hold an ECDSA P-256 key"));
    }
    if (!state.options.intermediate.empty()) {
        X509* intermediate = parse_certificate(state.options.intermediate, "intermediate");
        SSL_CTX_add0_chain_cert(state.context, intermediate);
    }
    // Whatever the suite's hash, the co-processor hashes with SHA-256.
    if (SSL_CTX_set1_client_sigalgs_list(state.context, "ECDSA+SHA256") != 1) {
        throw std::runtime_error(openssl_error("cannot restrict the client's signatures"));
    }
}

// An empty ca_file means the system's default trust store. SSL_VERIFY_PEER makes the handshake
// fail when the server's chain does not verify.
void trust_roots(TlsConnection::State& state) {
    const bool loaded = state.options.ca_file.empty()
                            ? SSL_CTX_set_default_verify_paths(state.context) == 1
                            : SSL_CTX_load_verify_locations(
                                  state.context, state.options.ca_file.c_str(), nullptr) == 1;
    if (!loaded) {
        throw std::runtime_error(
            openssl_error("cannot load the trusted roots " + state.options.ca_file));
    }
    SSL_CTX_set_verify(state.context, SSL_VERIFY_PEER, nullptr);
}

// An explicit server_name overrides the host dialled. An IP literal is checked against the
// certificate's IP addresses and is sent without SNI, which cannot carry an address. A host name
// is sent as SNI and checked against the certificate's names.
void name_the_server(TlsConnection::State& state, const std::string& host) {
    const std::string& name = state.options.server_name.empty() ? host : state.options.server_name;
    if (is_ip_address(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(state.ssl), name.c_str());
        return;
    }
    SSL_set_tlsext_host_name(state.ssl, name.c_str());
    SSL_set1_host(state.ssl, name.c_str());
}

// A signer error explains the failure best. A certificate verification result comes next, and only
// then whatever OpenSSL queued.
std::string handshake_failure(TlsConnection::State& state) {
    if (!state.signer_error.empty()) {
        return "the co-processor could not sign the handshake: " + state.signer_error;
    }
    const long verified = SSL_get_verify_result(state.ssl);
    if (verified != X509_V_OK) {
        return std::string("the server's certificate is not trusted: ") +
               X509_verify_cert_error_string(verified);
    }
    return openssl_error("the TLS handshake failed");
}

}  // namespace

TlsConnection::TlsConnection(const std::string& host, uint16_t port, TlsClientOptions options)
    : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.options = std::move(options);
    if (!state.options.signer) {
        throw std::invalid_argument("a TLS client with the device key needs a signer");
    }
    state.context = SSL_CTX_new(TLS_client_method());
    if (state.context == nullptr) {
        throw std::runtime_error(openssl_error("OpenSSL"));
    }
    // The context gets its versions, identity and trust before SSL_new builds the connection from
    // it.
    set_versions(state.context, state.options.versions);
    use_device_identity(state);
    trust_roots(state);
    state.fd = connect_tcp(host, port);
    state.ssl = SSL_new(state.context);
    SSL_set_fd(state.ssl, state.fd);
    name_the_server(state, host);
    // t_handshaking points here only for the duration of SSL_connect, so only this handshake's key
    // is routed to the signer. state lives in state_, so the pointer stays valid. A throw anywhere
    // leaves state_ to free what was built.
    t_handshaking = &state;
    const int connected = SSL_connect(state.ssl);
    t_handshaking = nullptr;
    // The handshake runs on a blocking socket. Only afterwards is it made non-blocking, so read
    // and write then report want-read or want-write instead of waiting.
    if (connected != 1) {
        throw std::runtime_error(handshake_failure(state));
    }
    ::fcntl(state.fd, F_SETFL, ::fcntl(state.fd, F_GETFL) | O_NONBLOCK);
}

TlsConnection::~TlsConnection() = default;

std::string TlsConnection::version() const {
    return SSL_get_version(state_->ssl);
}

std::string TlsConnection::cipher() const {
    return SSL_CIPHER_get_name(SSL_get_current_cipher(state_->ssl));
}

// The subject is rendered into a 512-byte buffer, so a longer name is cut short. get1 adds a
// reference, which is released once the text is written.
std::string TlsConnection::peer_subject() const {
    X509* peer = SSL_get1_peer_certificate(state_->ssl);
    if (peer == nullptr) {
        return {};
    }
    char text[512];
    X509_NAME_oneline(X509_get_subject_name(peer), text, sizeof(text));
    X509_free(peer);
    return text;
}

unsigned TlsConnection::signatures() const {
    return state_->signatures;
}

int TlsConnection::fd() const {
    return state_->fd;
}

// Reports decrypted bytes OpenSSL already holds, which a poll on fd() would not show.
bool TlsConnection::pending() const {
    return SSL_pending(state_->ssl) > 0;
}

// Retries until every byte is written, looping straight back on want-read or want-write from the
// non-blocking socket. Any other error returns false.
bool TlsConnection::write(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        size_t written = 0;
        if (SSL_write_ex(state_->ssl, bytes.data(), bytes.size(), &written) != 1) {
            const int error = SSL_get_error(state_->ssl, 0);
            if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
                return false;
            }
            continue;
        }
        bytes = bytes.subspan(written);
    }
    return true;
}

// A count of 0 means nothing is readable yet; nullopt means the stream ended or failed.
std::optional<size_t> TlsConnection::read(std::span<uint8_t> buffer) {
    size_t count = 0;
    if (SSL_read_ex(state_->ssl, buffer.data(), buffer.size(), &count) == 1) {
        return count;
    }
    const int error = SSL_get_error(state_->ssl, 0);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        return size_t{0};
    }
    return std::nullopt;
}

// Sends close_notify once without waiting for the server's reply.
void TlsConnection::shutdown() {
    SSL_shutdown(state_->ssl);
}

}  // namespace ostrel::tls
