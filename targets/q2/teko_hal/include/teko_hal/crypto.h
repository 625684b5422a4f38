// Crypto operations on key records: AES, ECDSA signing and key wrapping on the NWP, the NWP's
// random generator, and public keys and certificate signing requests through Mbed TLS.
//
// Null handles, keys, buffers and output pointers are failed checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "teko_hal/crypto_key.h"

enum TekoHalCryptoAesMode : uint32_t {
    TekoHalCryptoAesModeCBC = 0,
    TekoHalCryptoAesModeECB = 1,
    TekoHalCryptoAesModeCTR = 2,
};

enum TekoHalCryptoEcdsaMode : uint32_t {
    TekoHalCryptoEcdsaModeSha256 = 0,
    TekoHalCryptoEcdsaModeSha384 = 1,
    TekoHalCryptoEcdsaModeSha512 = 2,
};

struct TekoHalCryptoAes;
struct TekoHalCryptoEcdsaSign;

// The longest signature the NWP produces (P-256, DER).
inline constexpr size_t kTekoHalCryptoEcdsaSignatureMaxSize = 72;
// The subject used when a CSR is asked for without one.
inline constexpr char kTekoHalCryptoDefaultCsrSubject[] =
    "CN=Default Subject, O=Default Org, C=Default Country";

// InvalidParameter when `type` has a fixed length other than `length`, or `length` > 996.
TekoHalCryptoStatus teko_hal_crypto_key_init_raw(TekoHalCryptoKey** key_out,
                                                 TekoHalCryptoKeyType type, const uint8_t* data,
                                                 uint16_t length);

TekoHalCryptoStatus teko_hal_crypto_aes_init(TekoHalCryptoAes** aes_out, TekoHalCryptoAesMode mode,
                                             const TekoHalCryptoKey* key);
// `length` a multiple of 16 up to 1400; `iv` (16 bytes) required unless the mode is ECB.
TekoHalCryptoStatus teko_hal_crypto_aes_encrypt(TekoHalCryptoAes* aes, const uint8_t* iv,
                                                const uint8_t* input, uint16_t length,
                                                uint8_t* output);
void teko_hal_crypto_aes_deinit(TekoHalCryptoAes* aes);

TekoHalCryptoStatus teko_hal_crypto_ecdsa_sign_init(TekoHalCryptoEcdsaSign** sign_out,
                                                    TekoHalCryptoEcdsaMode mode,
                                                    const TekoHalCryptoKey* key);
// `*output_length` is the size of `output` (at least 72) and receives the signature's length.
TekoHalCryptoStatus teko_hal_crypto_ecdsa_sign(TekoHalCryptoEcdsaSign* sign, const uint8_t* input,
                                               uint16_t length, uint8_t* output,
                                               size_t* output_length);
void teko_hal_crypto_ecdsa_sign_deinit(TekoHalCryptoEcdsaSign* sign);

TekoHalCryptoStatus teko_hal_crypto_wrap_key(const TekoHalCryptoKey* key,
                                             TekoHalCryptoKey** wrapped_out);

// `size` 1..1024.
TekoHalCryptoStatus teko_hal_crypto_gen_random_buf(uint8_t* buffer, size_t size);
TekoHalCryptoStatus teko_hal_crypto_gen_random_key(TekoHalCryptoKey** key_out,
                                                   TekoHalCryptoKeyType type);

TekoHalCryptoStatus teko_hal_crypto_gen_asymmetric_pub_key(const TekoHalCryptoKey* private_key,
                                                           TekoHalCryptoKey** public_key_out);
TekoHalCryptoStatus teko_hal_crypto_gen_csr_der_ecdsa256(const TekoHalCryptoKey* private_key,
                                                         TekoHalCryptoKey** csr_out,
                                                         const char* subject_name);
