// The NWP's crypto engines as the vendor SDK offers them: AES, ECDSA signing, key wrapping with the
// device's own secret, and the true random-number generator.
//
// A wrapped key is a blob only this NWP can turn back into the key; every use of it passes the
// initialisation vector it was wrapped with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nwp/status.h"

// Key wrapping is not available on this device.
inline constexpr sl_status_t SL_STATUS_SI91X_WRAP_UNAVAILABLE = 0x1CCA1;
// The TRNG's draw failed its repetition test; draw again.
inline constexpr sl_status_t SL_STATUS_SI91X_TRNG_DUPLICATE_ENTROPY = 0x0B62;

enum sl_si91x_crypto_key_type_t : uint32_t {
    SL_SI91X_TRANSPARENT_KEY = 0,
    SL_SI91X_WRAPPED_KEY = 1,
};

enum sl_si91x_wrap_iv_mode_t : uint32_t {
    SL_SI91X_WRAP_IV_ECB_MODE = 0,
    SL_SI91X_WRAP_IV_CBC_MODE = 1,
};

inline constexpr size_t SL_SI91X_IV_SIZE = 16;

// ---- AES ----
enum sl_si91x_aes_mode_t : uint8_t {
    SL_SI91X_AES_CBC = 1,
    SL_SI91X_AES_ECB = 2,
    SL_SI91X_AES_CTR = 3,
};

enum sl_si91x_aes_type_t : uint8_t {
    SL_SI91X_AES_ENCRYPT = 1,
    SL_SI91X_AES_DECRYPT = 2,
};

inline constexpr size_t SL_SI91X_AES_KEY_BUFFER_SIZE = 32;
inline constexpr size_t SL_SI91X_MAX_DATA_SIZE_IN_BYTES = 1400;

struct sl_si91x_aes_key_descriptor_t {
    uint32_t key_type;  // sl_si91x_crypto_key_type_t
    uint32_t key_size;  // 16, 24 or 32 (bytes of the plain key)
    uint32_t key_slot;
    uint32_t wrap_iv_mode;  // sl_si91x_wrap_iv_mode_t
    uint8_t wrap_iv[SL_SI91X_IV_SIZE];
    uint8_t key_buffer[SL_SI91X_AES_KEY_BUFFER_SIZE];  // the key, or its wrapped blob
};

struct sl_si91x_aes_config_t {
    uint8_t aes_mode;         // sl_si91x_aes_mode_t
    uint8_t encrypt_decrypt;  // sl_si91x_aes_type_t
    uint16_t msg_length;      // a multiple of 16, at most 1400
    const uint8_t* msg;
    const uint8_t* iv;  // 16 bytes; not used by ECB
    sl_si91x_aes_key_descriptor_t key_config;
};

// Writes msg_length bytes to `output`.
sl_status_t sl_si91x_aes(sl_si91x_aes_config_t* config, uint8_t* output);

// ---- ECDSA ----
enum sl_si91x_ecdsa_operation_t : uint8_t {
    SL_SI91X_GENERATE_SIGNATURE = 2,
};

enum sl_si91x_ecdsa_curve_type_t : uint8_t {
    SL_SI91X_ECC_SECP256R1 = 7,
    SL_SI91X_ECC_SECP224R1 = 14,
};

enum sl_si91x_ecdsa_sha_mode_t : uint8_t {
    SL_SI91X_ECDSA_SHA_256 = 1,
    SL_SI91X_ECDSA_SHA_384 = 2,
    SL_SI91X_ECDSA_SHA_512 = 3,
};

// The longest signature: a DER sequence of two 33-byte integers.
inline constexpr size_t SL_SI91X_ECDSA_MAX_SIGNATURE_SIZE = 72;

struct sl_si91x_ecdsa_key_descriptor_t {
    uint32_t key_type;  // sl_si91x_crypto_key_type_t
    uint32_t key_size;
    uint32_t key_slot;
    uint32_t wrap_iv_mode;  // sl_si91x_wrap_iv_mode_t
    uint8_t wrap_iv[SL_SI91X_IV_SIZE];
};

struct sl_si91x_ecdsa_config_t {
    uint8_t ecdsa_operation;     // sl_si91x_ecdsa_operation_t
    uint8_t curve_id;            // sl_si91x_ecdsa_curve_type_t
    uint8_t sha_mode;            // sl_si91x_ecdsa_sha_mode_t
    uint8_t private_key_length;  // 32 for a wrapped key
    uint8_t public_key_length;
    uint8_t signature_length;  // set by the NWP after signing
    const uint8_t* private_key;
    const uint8_t* public_key;
    const uint8_t* signature;
    const uint8_t* msg;
    uint32_t msg_length;
    sl_si91x_ecdsa_key_descriptor_t key_config;
};

// Hashes the message with the configured SHA and signs it; writes the ASN.1 DER signature to
// `output` (at most SL_SI91X_ECDSA_MAX_SIGNATURE_SIZE bytes) and its length to signature_length.
sl_status_t sl_si91x_ecdsa(sl_si91x_ecdsa_config_t* config, uint8_t* output);

// ---- key wrapping ----
enum sl_si91x_hmac_sha_mode_t : uint8_t {
    SL_SI91X_HMAC_SHA_1 = 1,
    SL_SI91X_HMAC_SHA_256 = 2,
    SL_SI91X_HMAC_SHA_384 = 3,
    SL_SI91X_HMAC_SHA_512 = 4,
};

struct sl_si91x_wrap_key_descriptor_t {
    uint32_t key_type;      // 0: the key in key_buffer
    uint8_t padding;        // 1: pad the key to whole blocks (HMAC keys)
    uint8_t hmac_sha_mode;  // sl_si91x_hmac_sha_mode_t, HMAC keys only
    uint8_t wrap_iv_mode;   // sl_si91x_wrap_iv_mode_t
    uint8_t reserved;
    uint32_t key_size;  // in: the key's length; out: the wrapped blob's length
    uint32_t key_slot;
    uint8_t wrap_iv[SL_SI91X_IV_SIZE];
    uint8_t key_buffer[SL_SI91X_MAX_DATA_SIZE_IN_BYTES];
};

struct sl_si91x_wrap_config_t {
    sl_si91x_wrap_key_descriptor_t key_config;
};
static_assert(sizeof(sl_si91x_wrap_config_t) == 1432);

// Wraps the key in key_buffer; writes the blob (key_size bytes after the call) to `output`.
// SL_STATUS_SI91X_WRAP_UNAVAILABLE when the device cannot wrap keys.
sl_status_t sl_si91x_wrap(sl_si91x_wrap_config_t* config, uint8_t* output);

// ---- TRNG ----
inline constexpr size_t SL_SI91X_TRNG_KEY_WORDS = 4;

// Runs the entropy source's self-check.
sl_status_t sl_si91x_trng_entropy();
// Programs the generator's 128-bit key (`key_length` words).
sl_status_t sl_si91x_trng_program_key(const uint32_t* trng_key, uint16_t key_length);
// Fills `length` bytes (1..1024); SL_STATUS_SI91X_TRNG_DUPLICATE_ENTROPY asks for another draw.
sl_status_t sl_si91x_trng_get_random_num(uint8_t* random_number, uint16_t length);
