/* ECDSA of TinyCrypt's micro-ECC. Signatures are 64 bytes: r then s, big-endian. */
#pragma once

#include <stdint.h>

#include "tinycrypt/ecc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Signs a message hash; the nonce comes from the random hook. TC_CRYPTO_SUCCESS or
 * TC_CRYPTO_FAIL. */
int uECC_sign(const uint8_t* p_private_key, const uint8_t* p_message_hash, unsigned p_hash_size,
              uint8_t* p_signature, uECC_Curve curve);

/* 1 when the signature of the hash is valid for the public key, else 0. */
int uECC_verify(const uint8_t* p_public_key, const uint8_t* p_message_hash, unsigned p_hash_size,
                const uint8_t* p_signature, uECC_Curve curve);

#ifdef __cplusplus
}
#endif
