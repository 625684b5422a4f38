/* Elliptic-curve basics of TinyCrypt's micro-ECC (curve P-256 only): the curve handle, the
 * random-number hook and key checks. Public keys are 64 bytes (X then Y, big-endian), private
 * keys 32 bytes (big-endian). */
#pragma once

#include <stdint.h>

#include "tinycrypt/constants.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NUM_ECC_BYTES 32
#define NUM_ECC_DIGITS 8

struct uECC_Curve_t;
typedef const struct uECC_Curve_t* uECC_Curve;

/* The P-256 curve. */
uECC_Curve uECC_secp256r1(void);

/* Fills `dest` with `size` random bytes; returns 1 on success, 0 on failure. */
typedef int (*uECC_RNG_Function)(uint8_t* dest, unsigned int size);

/* Installs the random source every key generation and signature draws from. */
void uECC_set_rng(uECC_RNG_Function rng_function);
uECC_RNG_Function uECC_get_rng(void);

int uECC_curve_private_key_size(uECC_Curve curve);
int uECC_curve_public_key_size(uECC_Curve curve);

/* 0 when `public_key` is a point of the curve, a negative number otherwise. */
int uECC_valid_public_key(const uint8_t* public_key, uECC_Curve curve);

/* public_key = private_key * G; TC_CRYPTO_SUCCESS, or TC_CRYPTO_FAIL for an invalid scalar. */
int uECC_compute_public_key(const uint8_t* private_key, uint8_t* public_key, uECC_Curve curve);

#ifdef __cplusplus
}
#endif
