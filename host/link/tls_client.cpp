/*
 * Encodes requests to the co-processor's key service into fixed-size buffers, decodes its
 * fixed-size responses, and carries both over a link channel. TlsClient tags each request with an
 * id from next_id_. It queues responses that decode from the link's callback under mutex_, and
 * counts those that do not. DeviceKey builds a blocking certificate or signature call on top of
 * it. It opens the channel once at construction. Then, for each request, it clears old responses,
 * sends, and waits on the connection until a response is queued or the timeout passes.
 */
#include "ostrel/link/tls_client.h"

#include <algorithm>

namespace ostrel::tls {
namespace {

// Both helpers write little-endian into a buffer that is already sized, and do no bounds check of
// their own.
void put16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}

void put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t get32(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Request layout: byte 0 is the type, bytes 2 and 3 the id, byte 4 the key; every other byte stays
// zero.
std::vector<uint8_t> request(RequestType type, uint16_t id, KeyId key) {
    std::vector<uint8_t> bytes(kRequestSize, 0);
    bytes[0] = static_cast<uint8_t>(type);
    put16(bytes, 2, id);
    bytes[4] = static_cast<uint8_t>(key);
    return bytes;
}

}  // namespace

std::string_view to_string(Status status) {
    switch (status) {
        case Status::kOk:
            return "ok";
        case Status::kErrorTimeout:
            return "timeout";
        case Status::kErrorInternal:
            return "internal error";
    }
    return "unknown";
}

std::optional<KeyId> key_from_name(std::string_view name) {
    if (name == "device") {
        return KeyId::kDevice;
    }
    if (name == "intermediate") {
        return KeyId::kIntermediate;
    }
    return std::nullopt;
}

std::vector<uint8_t> encode_get_certificate(uint16_t id, KeyId key) {
    return request(RequestType::kGetCertificate, id, key);
}

std::optional<std::vector<uint8_t>> encode_sign_message(uint16_t id, KeyId key,
                                                        std::span<const uint8_t> message) {
    // An oversized message is refused before any buffer is built. Otherwise the message goes at
    // offset 8 and its length at offset 808.
    if (message.size() > kMaxMessage) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes = request(RequestType::kSignMessage, id, key);
    std::copy(message.begin(), message.end(), bytes.begin() + 8);
    put32(bytes, 808, static_cast<uint32_t>(message.size()));
    return bytes;
}

std::optional<Response> decode_response(std::span<const uint8_t> bytes) {
    // The size must be exact, and the type and status bytes in range, before they are cast to
    // their enums.
    if (bytes.size() != kResponseSize || bytes[0] > 1 || bytes[1] > 2) {
        return std::nullopt;
    }
    Response response;
    response.type = static_cast<RequestType>(bytes[0]);
    response.status = static_cast<Status>(bytes[1]);
    response.id = static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
    const bool certificate = response.type == RequestType::kGetCertificate;
    // The body always starts at byte 4. Its length is read from byte 804 for a certificate or byte
    // 84 for a signature, and must not exceed that kind's limit. A signature of length 70 becomes
    // bytes 4 to 73.
    const size_t length_at = certificate ? 804 : 84;
    const size_t limit = certificate ? kMaxCertificate : kMaxSignature;
    const uint32_t length = get32(bytes, length_at);
    if (length > limit) {
        return std::nullopt;
    }
    response.body.assign(bytes.begin() + 4, bytes.begin() + 4 + length);
    return response;
}

TlsClient::~TlsClient() {
    if (opened_) {
        link_.close_channel(kTlsChannel);
    }
}

// opened_ tells the destructor to close the channel. The callback captures this, so the channel
// must be closed before the client goes away, as the destructor does.
void TlsClient::open() {
    opened_ = true;
    link_.open_channel(kTlsChannel, [this](std::span<const uint8_t> bytes) { on_message(bytes); });
}

bool TlsClient::firmware_ready() const {
    return link_.firmware_channel_ready(kTlsChannel);
}

uint16_t TlsClient::get_certificate(KeyId key) {
    uint16_t id;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
    }
    link_.send(kTlsChannel, encode_get_certificate(id, key));
    return id;
}

// The id is read here but advanced only once encoding succeeds, so a message over kMaxMessage uses
// up no id.
std::optional<uint16_t> TlsClient::sign(KeyId key, std::span<const uint8_t> message) {
    uint16_t id;
    {
        std::lock_guard lock(mutex_);
        id = next_id_;
    }
    auto bytes = encode_sign_message(id, key, message);
    if (!bytes) {
        return std::nullopt;
    }
    {
        std::lock_guard lock(mutex_);
        next_id_++;
    }
    link_.send(kTlsChannel, *bytes);
    return id;
}

void TlsClient::send_raw(std::span<const uint8_t> bytes) {
    link_.send(kTlsChannel, bytes);
}

std::optional<Response> TlsClient::take() {
    std::lock_guard lock(mutex_);
    if (responses_.empty()) {
        return std::nullopt;
    }
    Response response = std::move(responses_.front());
    responses_.pop_front();
    return response;
}

size_t TlsClient::pending() const {
    std::lock_guard lock(mutex_);
    return responses_.size();
}

uint64_t TlsClient::malformed() const {
    std::lock_guard lock(mutex_);
    return malformed_;
}

void TlsClient::set_observer(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

// The observer is copied under the lock and called after the lock is released. An observer that
// calls take() or pending() therefore never tries to take mutex_ while this call holds it.
void TlsClient::on_message(std::span<const uint8_t> bytes) {
    std::function<void()> observer;
    {
        std::lock_guard lock(mutex_);
        if (auto response = decode_response(bytes)) {
            responses_.push_back(std::move(*response));
        } else {
            malformed_++;
        }
        observer = observer_;
    }
    if (observer) {
        observer();
    }
}

// Only the internal-error status gets the provisioning advice; other statuses are reported by
// their to_string name.
std::string explain_failure(RequestType type, Status status) {
    if (status != Status::kErrorInternal) {
        return "the co-processor answered: " + std::string(to_string(status));
    }
    const char* what = type == RequestType::kGetCertificate ? "certificate" : "private key";
    return std::string("the co-processor has no usable ") + what +
           " for this key (it reports every key-store failure alike; usually the key was never "
           "provisioned): provision it as docs/command-line.md describes under `crypto`";
}

DeviceKey::DeviceKey(link::SocketLink& connection, KeyId key, std::chrono::milliseconds timeout)
    : connection_(connection), client_(connection.link()), key_(key), timeout_(timeout) {
    client_.open();
}

bool DeviceKey::ready() {
    return connection_.wait_until(
        [this](const link::LinkStatus&) { return client_.firmware_ready(); }, timeout_);
}

std::optional<std::vector<uint8_t>> DeviceKey::certificate(std::string& error) {
    auto response = exchange([this] { client_.get_certificate(key_); }, error);
    if (!response) {
        return std::nullopt;
    }
    return std::move(response->body);
}

std::optional<std::vector<uint8_t>> DeviceKey::sign(std::span<const uint8_t> message,
                                                    std::string& error) {
    // Checked here too because client_.sign returns nullopt without sending. exchange would then
    // wait out the full timeout for an answer that cannot come.
    if (message.size() > kMaxMessage) {
        error = "the message has " + std::to_string(message.size()) + " bytes; at most " +
                std::to_string(kMaxMessage) + " can be signed";
        return std::nullopt;
    }
    auto response = exchange([&] { client_.sign(key_, message); }, error);
    if (!response) {
        return std::nullopt;
    }
    return std::move(response->body);
}

// One request at a time: the firmware keeps only the latest.
std::optional<Response> DeviceKey::exchange(const std::function<void()>& send, std::string& error) {
    // Answers left over from earlier timed-out requests are dropped first. Responses are matched
    // by order, not by id, so a stale one would be taken as this request's answer.
    while (client_.take()) {
    }
    send();
    if (!connection_.wait_until([this](const link::LinkStatus&) { return client_.pending() > 0; },
                                timeout_)) {
        // A timeout is blamed on the link, with its own failure text, when the link's state is
        // dead; otherwise it is blamed on the co-processor.
        error = link::is_dead(connection_.link().status().state)
                    ? "the link died: " + connection_.link().status().failure
                    : "no answer from the co-processor";
        return std::nullopt;
    }
    auto response = client_.take();
    if (response->status != Status::kOk) {
        error = explain_failure(response->type, response->status);
        return std::nullopt;
    }
    return response;
}

}  // namespace ostrel::tls
