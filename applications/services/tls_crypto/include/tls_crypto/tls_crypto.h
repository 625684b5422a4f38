// The TLS signing service: hands out the device's stored certificates and signs with its stored
// ECDSA P-256 keys for the main processor, over intercom channel 7. One request at a time.
#pragma once

#include <cstddef>
#include <cstdint>

enum TlsCryptoKeyId : uint8_t {
    TlsCryptoKeyIdIntermediate = 0,  // key store id 0x10
    TlsCryptoKeyIdDevice = 1,        // key store id 0x11
};

enum TlsCryptoRequestType : uint8_t {
    TlsCryptoRequestTypeGetCertificate = 0,
    TlsCryptoRequestTypeSignMessage = 1,
    TlsCryptoRequestTypeMax = 2,
};

enum TlsCryptoStatus : uint8_t {
    TlsCryptoStatusOk = 0,
    TlsCryptoStatusErrorTimeout = 1,  // for the client; never sent
    TlsCryptoStatusErrorInternal = 2,
};

inline constexpr size_t kTlsCryptoMessageSize = 800;
inline constexpr size_t kTlsCryptoCertificateSize = 800;
inline constexpr size_t kTlsCryptoSignatureSize = 80;
// The internal key id is the wire value plus this.
inline constexpr uint32_t kTlsCryptoKeyIdBase = 0x10;

struct __attribute__((packed)) TlsCryptoMessage {
    uint8_t bytes[kTlsCryptoMessageSize];
    uint32_t length;  // only the low 16 bits are used
};

struct __attribute__((packed)) TlsCryptoCertificate {
    uint8_t bytes[kTlsCryptoCertificateSize];
    uint32_t length;
};

struct __attribute__((packed)) TlsCryptoSignature {
    uint8_t bytes[kTlsCryptoSignatureSize];
    uint32_t length;
};

struct __attribute__((packed)) TlsCryptoRequest {
    uint8_t type;  // TlsCryptoRequestType
    uint8_t padding;
    uint16_t id;
    uint8_t key_id;  // TlsCryptoKeyId
    uint8_t padding1[3];
    TlsCryptoMessage message;
};
static_assert(sizeof(TlsCryptoRequest) == 812);

struct __attribute__((packed)) TlsCryptoResponse {
    uint8_t type;
    uint8_t status;  // TlsCryptoStatus
    uint16_t id;
    union __attribute__((packed)) {
        TlsCryptoCertificate certificate;
        TlsCryptoSignature signature;
    };
};
static_assert(sizeof(TlsCryptoResponse) == 808);

// Service entry: runs the service's event loop for ever.
int32_t tls_crypto_srv(void* arg);

TlsCryptoStatus tls_crypto_get_certificate_request_handler(const TlsCryptoRequest* request,
                                                           TlsCryptoResponse* response);
TlsCryptoStatus tls_crypto_sign_message_request_handler(const TlsCryptoRequest* request,
                                                        TlsCryptoResponse* response);
void tls_crypto_log_response_status(const TlsCryptoResponse* response);
