/*
 * Serves certificate and signing requests from the main processor over an intercom channel, one at
 * a time, on the service's own event loop. The intercom receive thread only checks the size,
 * copies the request into a shared buffer under a mutex and raises a custom event. The event loop
 * then copies that buffer into a private working copy and dispatches it by type through a handler
 * table. It sends back one fixed-size response carrying the request's type and id.
 */
#include "tls_crypto/tls_crypto.h"

#include <cstdlib>
#include <cstring>

#include "intercom/intercom.h"
#include "teko/core/check.h"
#include "teko/core/event_loop.h"
#include "teko/core/log.h"
#include "teko/core/mutex.h"
#include "teko/core/record.h"
#include "teko_hal/crypto.h"
#include "teko_hal/key_storage.h"

namespace {

constexpr const char* kTag = "TlsCrypto";
constexpr uint32_t TlsCryptoCustomEventRequest = 1;

// The service state shared by the receive thread and the event loop. request is written only by
// rx_callback, while working and response are used only by the event-loop thread.
struct TlsCrypto {
    TekoEventLoop* event_loop;
    IntercomChannel* channel;
    // The receive thread writes `request` under the lock; the service signs from its own copy, so
    // a request that arrives meanwhile never changes the bytes being signed.
    TekoMutex* request_lock;
    TlsCryptoRequest request;
    TlsCryptoRequest working;
    TlsCryptoResponse response;
};

using TlsCryptoRequestHandler = TlsCryptoStatus (*)(const TlsCryptoRequest*, TlsCryptoResponse*);

// Indexed by TlsCryptoRequestType. handle_request rejects any type at or above
// TlsCryptoRequestTypeMax before indexing, so no entry past the end is read.
const TlsCryptoRequestHandler kHandlers[TlsCryptoRequestTypeMax] = {
    tls_crypto_get_certificate_request_handler,
    tls_crypto_sign_message_request_handler,
};

const char* const kRequestNames[TlsCryptoRequestTypeMax] = {"GetCertificate", "SignMessage"};

// Only key ids 0 and 1 name keys of this service; anything else could reach other stored keys.
bool internal_key_id(const TlsCryptoRequest* request, uint32_t* id) {
    if (request->key_id > TlsCryptoKeyIdDevice) {
        TEKO_LOG_E(kTag, "Unknown key id: %u", static_cast<unsigned>(request->key_id));
        return false;
    }
    *id = request->key_id + kTlsCryptoKeyIdBase;
    return true;
}

void handle_request(TlsCrypto* service) {
    teko_mutex_acquire(service->request_lock, TekoWaitForever);
    std::memcpy(&service->working, &service->request, sizeof(service->working));
    teko_mutex_release(service->request_lock);
    const TlsCryptoRequest* request = &service->working;
    // An unknown type is logged and no response is sent. tls_crypto_log_response_status relies on
    // this check to keep its own check true.
    if (request->type >= TlsCryptoRequestTypeMax) {
        TEKO_LOG_E(kTag, "Unknown request type: %u", static_cast<unsigned>(request->type));
        return;
    }
    TlsCryptoResponse* response = &service->response;
    // Zeroing first means the bytes of the union that a handler does not fill, or all of them on
    // an error, go out as zeros.
    std::memset(response, 0, sizeof(*response));
    response->type = request->type;
    response->id = request->id;
    response->status = kHandlers[request->type](request, response);
    tls_crypto_log_response_status(response);
    size_t sent = intercom_tx(service->channel, response, sizeof(*response), TekoWaitForever);
    // The response is always the full 808-byte image. A short send is treated as fatal.
    teko_check(sent == sizeof(*response));
}

void custom_event_callback(uint32_t events, void* context) {
    if ((events & TlsCryptoCustomEventRequest) != 0) {
        handle_request(static_cast<TlsCrypto*>(context));
    }
}

// Intercom receive thread: copy and signal only.
void rx_callback(const void* data, size_t size, void* context) {
    auto* service = static_cast<TlsCrypto*>(context);
    // Only a full 812-byte TlsCryptoRequest is accepted. Any other size is logged and dropped
    // without a response.
    if (size != sizeof(TlsCryptoRequest)) {
        TEKO_LOG_E(kTag, "Dropped a request of %u bytes", static_cast<unsigned>(size));
        return;
    }
    teko_mutex_acquire(service->request_lock, TekoWaitForever);
    std::memcpy(&service->request, data, sizeof(TlsCryptoRequest));
    teko_mutex_release(service->request_lock);
    // Signals the event loop only after the lock is released, so handle_request never waits on the
    // receive thread.
    teko_event_loop_set_custom_event(service->event_loop, TlsCryptoCustomEventRequest);
}

TlsCrypto* tls_crypto_alloc() {
    auto* service = static_cast<TlsCrypto*>(calloc(1, sizeof(TlsCrypto)));
    service->event_loop = teko_event_loop_alloc();
    service->request_lock = teko_mutex_alloc(TekoMutexTypeNormal);
    teko_event_loop_set_custom_event_callback(service->event_loop, custom_event_callback, service);
    auto* intercom = static_cast<Intercom*>(teko_record_open("intercom"));
    // Opening the channel is done last, after the event loop, mutex and callback are set up,
    // because rx_callback can run as soon as the channel exists.
    service->channel =
        intercom_channel_open(intercom, IntercomChannelIdTlsCrypto, rx_callback, service);
    return service;
}

}  // namespace

TlsCryptoStatus tls_crypto_get_certificate_request_handler(const TlsCryptoRequest* request,
                                                           TlsCryptoResponse* response) {
    uint32_t id = 0;
    if (!internal_key_id(request, &id)) {
        return TlsCryptoStatusErrorInternal;
    }
    TekoHalCryptoKey* certificate = nullptr;
    // The certificate is read with the same key-store id as the key, as a DER ECDSA-256
    // certificate rather than a private key.
    if (teko_hal_crypto_storage_read(&certificate, TekoHalCryptoPartitionMain,
                                     TekoHalCryptoKeyTypeCrtDerEcdsa256,
                                     id) != TekoHalCryptoStatusOk) {
        return TlsCryptoStatusErrorInternal;
    }
    TlsCryptoStatus status = TlsCryptoStatusErrorInternal;
    // A certificate longer than the 800-byte field is refused instead of being truncated. The
    // record is freed on both paths.
    if (certificate->length <= kTlsCryptoCertificateSize) {
        std::memcpy(response->certificate.bytes, certificate->data, certificate->length);
        response->certificate.length = certificate->length;
        status = TlsCryptoStatusOk;
    } else {
        TEKO_LOG_E(kTag, "Certificate of %u bytes does not fit a response",
                   static_cast<unsigned>(certificate->length));
    }
    teko_hal_crypto_key_free(certificate);
    return status;
}

TlsCryptoStatus tls_crypto_sign_message_request_handler(const TlsCryptoRequest* request,
                                                        TlsCryptoResponse* response) {
    uint32_t id = 0;
    if (!internal_key_id(request, &id)) {
        return TlsCryptoStatusErrorInternal;
    }
    // Only the low 16 bits of length count, so a wire value of 0x00010005 signs 5 bytes. The
    // result is at most 65535, which the check below then limits to 800.
    const uint32_t length = request->message.length & 0xFFFF;
    if (length > kTlsCryptoMessageSize) {
        TEKO_LOG_E(kTag, "Message of %lu bytes is longer than the message field",
                   static_cast<unsigned long>(length));
        return TlsCryptoStatusErrorInternal;
    }
    TekoHalCryptoKey* key = nullptr;
    if (teko_hal_crypto_storage_read(&key, TekoHalCryptoPartitionMain,
                                     TekoHalCryptoKeyTypeEcdsaPriv256,
                                     id) != TekoHalCryptoStatusOk) {
        return TlsCryptoStatusErrorInternal;
    }
    // Signing still goes ahead with an unwrapped key; the only effect is a warning.
    if (!teko_hal_crypto_key_is_wrapped(key)) {
        TEKO_LOG_W(kTag, "Using unwrapped private key");
    }
    TlsCryptoStatus status = TlsCryptoStatusErrorInternal;
    TekoHalCryptoEcdsaSign* sign = nullptr;
    if (teko_hal_crypto_ecdsa_sign_init(&sign, TekoHalCryptoEcdsaModeSha256, key) ==
        TekoHalCryptoStatusOk) {
        // Starts as the capacity of the 80-byte signature field. The sign call overwrites it with
        // the actual signature length, which becomes signature.length.
        size_t signature_length = sizeof(response->signature.bytes);
        if (teko_hal_crypto_ecdsa_sign(sign, request->message.bytes, static_cast<uint16_t>(length),
                                       response->signature.bytes,
                                       &signature_length) == TekoHalCryptoStatusOk) {
            response->signature.length = static_cast<uint32_t>(signature_length);
            status = TlsCryptoStatusOk;
        }
        // Deinit runs whether or not signing succeeded, and the key is freed on every path after a
        // successful read.
        teko_hal_crypto_ecdsa_sign_deinit(sign);
    }
    teko_hal_crypto_key_free(key);
    return status;
}

void tls_crypto_log_response_status(const TlsCryptoResponse* response) {
    // The type always comes from handle_request, which has already rejected out-of-range types.
    teko_check(response->type < TlsCryptoRequestTypeMax);
    const char* name = kRequestNames[response->type];
    if (response->status == TlsCryptoStatusOk) {
        TEKO_LOG_D(kTag, "%s OK", name);
    } else {
        TEKO_LOG_E(kTag, "%s (%hu) failed with error: %d", name, response->id,
                   static_cast<int>(response->status));
    }
}

int32_t tls_crypto_srv(void* /*arg*/) {
    TlsCrypto* service = tls_crypto_alloc();
    // Runs for as long as the loop does; 0 is returned only if teko_event_loop_run returns.
    teko_event_loop_run(service->event_loop);
    return 0;
}
