// The key record shared by the key store and the crypto operations, and the status they report.
#pragma once

#include <cstddef>
#include <cstdint>

// Stored on flash and sent on the wire: the values never change.
enum TekoHalCryptoKeyType : uint32_t {
    TekoHalCryptoKeyTypeAes128 = 0,
    TekoHalCryptoKeyTypeAes192 = 1,
    TekoHalCryptoKeyTypeAes256 = 2,
    TekoHalCryptoKeyTypeHmacSha1 = 3,
    TekoHalCryptoKeyTypeHmacSha256 = 4,
    TekoHalCryptoKeyTypeHmacSha384 = 5,
    TekoHalCryptoKeyTypeHmacSha512 = 6,
    TekoHalCryptoKeyTypeEcdsaPriv224 = 7,
    TekoHalCryptoKeyTypeEcdsaPriv256 = 8,
    TekoHalCryptoKeyTypeEcdsaPub224 = 9,
    TekoHalCryptoKeyTypeEcdsaPub256 = 10,
    TekoHalCryptoKeyTypeCsrDerEcdsa256 = 11,
    TekoHalCryptoKeyTypeCrtDerEcdsa256 = 12,
    TekoHalCryptoKeyTypeMatterAttestation = 13,
    TekoHalCryptoKeyTypeMatterSetup = 14,
    TekoHalCryptoKeyTypeMatterDeviceInfo = 15,
};

enum TekoHalCryptoKeyFlag : uint32_t {
    TekoHalCryptoKeyFlagNone = 0,
    TekoHalCryptoKeyFlagWrap = 1,  // the data is a blob wrapped by the NWP
};

enum TekoHalCryptoStatus : uint32_t {
    TekoHalCryptoStatusOk = 0,
    TekoHalCryptoStatusFail = 1,
    TekoHalCryptoStatusFailWrite = 2,
    TekoHalCryptoStatusStorageFull = 3,
    TekoHalCryptoStatusDuplicate = 4,
    TekoHalCryptoStatusNotFound = 5,
    TekoHalCryptoStatusErrorCrc = 6,
    TekoHalCryptoStatusUnavailable = 7,
    TekoHalCryptoStatusInvalidParameter = 8,
    TekoHalCryptoStatusDriverError = 9,
    TekoHalCryptoStatusErrorAccess = 10,
};

inline constexpr size_t kTekoHalCryptoKeyDataSize = 996;

// A heap object owned by whoever received it; always released with teko_hal_crypto_key_free,
// which zeroes the data first. Bytes of `data` beyond `length` count as zero.
struct TekoHalCryptoKey {
    TekoHalCryptoKeyType type;
    TekoHalCryptoKeyFlag flags;
    uint16_t length;
    uint8_t data[kTekoHalCryptoKeyDataSize];
};

// A zero-filled record (flags None, length 0).
TekoHalCryptoKey* teko_hal_crypto_key_alloc(TekoHalCryptoKeyType type);
// Zeroes the data area and frees the record (not null).
void teko_hal_crypto_key_free(TekoHalCryptoKey* key);
bool teko_hal_crypto_key_is_wrapped(const TekoHalCryptoKey* key);
// The fixed data length of `type`, or 0 when any length up to 996 is allowed.
size_t teko_hal_crypto_key_type_fixed_length(TekoHalCryptoKeyType type);
// Zeroes memory in a way the compiler does not drop.
void teko_hal_crypto_zero(void* data, size_t size);
