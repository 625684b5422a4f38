/* Key generation and ECDH of TinyCrypt's micro-ECC. */
#pragma once

#include <stdint.h>

#include "tinycrypt/ecc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new key pair from the random hook; TC_CRYPTO_SUCCESS or TC_CRYPTO_FAIL (no hook, or it
 * failed). */
int uECC_make_key(uint8_t* p_public_key, uint8_t* p_private_key, uECC_Curve curve);

/* The 32-byte X coordinate of private_key * public_key; TC_CRYPTO_SUCCESS or TC_CRYPTO_FAIL. */
int uECC_shared_secret(const uint8_t* p_public_key, const uint8_t* p_private_key, uint8_t* p_secret,
                       uECC_Curve curve);

#ifdef __cplusplus
}
#endif
