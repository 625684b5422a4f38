// The TlsCrypto channel (7) from the main processor's side: the device's stored certificates and
// ECDSA P-256 signatures made with keys that never leave the co-processor.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/link/link.h"
#include "ostrel/link/socket_link.h"

namespace ostrel::tls {

inline constexpr uint8_t kTlsChannel = 7;
inline constexpr size_t kRequestSize = 812;
inline constexpr size_t kResponseSize = 808;
inline constexpr size_t kMaxMessage = 800;
inline constexpr size_t kMaxCertificate = 800;
inline constexpr size_t kMaxSignature = 80;

enum class KeyId : uint8_t { kIntermediate = 0, kDevice = 1 };
enum class RequestType : uint8_t { kGetCertificate = 0, kSignMessage = 1 };
enum class Status : uint8_t { kOk = 0, kErrorTimeout = 1, kErrorInternal = 2 };

std::string_view to_string(Status status);
// "device" or "intermediate".
std::optional<KeyId> key_from_name(std::string_view name);

std::vector<uint8_t> encode_get_certificate(uint16_t id, KeyId key);
// Null when the message is longer than 800 bytes.
std::optional<std::vector<uint8_t>> encode_sign_message(uint16_t id, KeyId key,
                                                        std::span<const uint8_t> message);

struct Response {
    RequestType type = RequestType::kGetCertificate;
    Status status = Status::kOk;
    uint16_t id = 0;
    std::vector<uint8_t> body;  // the certificate (DER) or the signature (DER)
};
// Null unless `bytes` is an 808-byte response with a known type and a body length in range.
std::optional<Response> decode_response(std::span<const uint8_t> bytes);

class TlsClient {
  public:
    explicit TlsClient(link::Link& link) : link_(link) {}
    // The link stops calling back into a client that has gone.
    ~TlsClient();

    void open();
    bool firmware_ready() const;

    // Each returns the request id the response will carry. Send one request at a time: the
    // firmware keeps only the latest.
    uint16_t get_certificate(KeyId key);
    // Null (nothing sent) when the message is longer than 800 bytes.
    std::optional<uint16_t> sign(KeyId key, std::span<const uint8_t> message);
    void send_raw(std::span<const uint8_t> bytes);

    std::optional<Response> take();
    size_t pending() const;
    uint64_t malformed() const;
    void set_observer(std::function<void()> observer);

  private:
    void on_message(std::span<const uint8_t> bytes);

    link::Link& link_;
    bool opened_ = false;
    mutable std::mutex mutex_;
    std::deque<Response> responses_;
    uint64_t malformed_ = 0;
    uint16_t next_id_ = 1;
    std::function<void()> observer_;
};

// One of the device's keys as a caller's thread sees it over a socket link: each request waits
// for its answer (the link's own thread carries it).
class DeviceKey {
  public:
    DeviceKey(link::SocketLink& connection, KeyId key,
              std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Waits until the firmware has opened its TlsCrypto channel.
    bool ready();
    // The stored certificate (DER), or null with `error` set.
    std::optional<std::vector<uint8_t>> certificate(std::string& error);
    // An ECDSA P-256 signature over SHA-256 of `message` (DER), or null with `error` set.
    std::optional<std::vector<uint8_t>> sign(std::span<const uint8_t> message, std::string& error);

  private:
    std::optional<Response> exchange(const std::function<void()>& send, std::string& error);

    link::SocketLink& connection_;
    TlsClient client_;
    KeyId key_;
    std::chrono::milliseconds timeout_;
};

// What a failed answer means for a person: the co-processor reports every key-store failure
// alike, and the usual one is a key or certificate that was never provisioned.
std::string explain_failure(RequestType type, Status status);

}  // namespace ostrel::tls
