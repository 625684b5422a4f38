// TinyCrypt's micro-ECC operations on P-256, computed with Mbed TLS's bignum and curve arithmetic.
#include <mbedtls/bignum.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/platform_util.h>

#include <cstring>

#include "tinycrypt/ecc.h"
#include "tinycrypt/ecc_dh.h"
#include "tinycrypt/ecc_dsa.h"

// Curves are told apart by address in is_p256, not by id, so only the pointer that uECC_secp256r1
// returns is accepted.
struct uECC_Curve_t {
    int id;
};

namespace {

constexpr uECC_Curve_t kSecp256r1{1};
constexpr size_t kScalarBytes = NUM_ECC_BYTES;
constexpr size_t kPublicBytes = 2 * NUM_ECC_BYTES;
// uECC_make_key draws at most this many candidates. A candidate is redrawn only when it is not a
// valid scalar (0, or at least the group order), which is rare for P-256 because its order is
// close to 2^256.
constexpr int kMaxKeyAttempts = 64;

// Process-wide hook, set by uECC_set_rng and read by every operation. uECC_make_key and uECC_sign
// fail without it, while the point multiplications only lose blinding.
uECC_RNG_Function rng_function = nullptr;

// Mbed TLS's random callback over the installed hook.
int rng_adapter(void* /*context*/, unsigned char* output, size_t length) {
    // The hook takes an unsigned int length, so a longer request is refused rather than truncated.
    if (rng_function == nullptr || length > 0xFFFFFFFFu) {
        return MBEDTLS_ERR_ECP_RANDOM_FAILED;
    }
    // The hook reports success as nonzero and Mbed TLS expects 0, so the result is translated.
    return rng_function(output, static_cast<unsigned int>(length)) != 0
               ? 0
               : MBEDTLS_ERR_ECP_RANDOM_FAILED;
}

// The curve group and scratch numbers of one operation, freed on every path.
class Operation {
  public:
    // Every member is initialised before the group is loaded, so the destructor can free all of
    // them even when loading fails. Each entry point checks loaded before using the group.
    Operation() {
        mbedtls_ecp_group_init(&group);
        mbedtls_ecp_point_init(&point);
        mbedtls_ecp_point_init(&result);
        mbedtls_mpi_init(&scalar);
        mbedtls_mpi_init(&r);
        mbedtls_mpi_init(&s);
        loaded = mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) == 0;
    }
    ~Operation() {
        mbedtls_ecp_group_free(&group);
        mbedtls_ecp_point_free(&point);
        mbedtls_ecp_point_free(&result);
        mbedtls_mpi_free(&scalar);
        mbedtls_mpi_free(&r);
        mbedtls_mpi_free(&s);
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    bool read_public(mbedtls_ecp_point* target, const uint8_t* xy) {
        // Prefixing 0x04 turns the 64 bytes of X then Y into the 65-byte uncompressed encoding
        // that Mbed TLS reads. check_pubkey then rejects points that are not on the curve.
        uint8_t encoded[1 + kPublicBytes];
        encoded[0] = 0x04;
        std::memcpy(encoded + 1, xy, kPublicBytes);
        return mbedtls_ecp_point_read_binary(&group, target, encoded, sizeof(encoded)) == 0 &&
               mbedtls_ecp_check_pubkey(&group, target) == 0;
    }
    bool write_public(const mbedtls_ecp_point* source, uint8_t* xy) {
        uint8_t encoded[1 + kPublicBytes];
        size_t length = 0;
        // Only the full 65-byte form is accepted. The point at infinity is written as a single
        // byte and so fails the length check.
        if (mbedtls_ecp_point_write_binary(&group, source, MBEDTLS_ECP_PF_UNCOMPRESSED, &length,
                                           encoded, sizeof(encoded)) != 0 ||
            length != sizeof(encoded)) {
            return false;
        }
        std::memcpy(xy, encoded + 1, kPublicBytes);
        return true;
    }
    // A private key is valid when 1 <= d < n.
    bool read_private(const uint8_t* bytes) {
        return mbedtls_mpi_read_binary(&scalar, bytes, kScalarBytes) == 0 &&
               mbedtls_ecp_check_privkey(&group, &scalar) == 0;
    }

    mbedtls_ecp_group group;
    mbedtls_ecp_point point;
    mbedtls_ecp_point result;
    mbedtls_mpi scalar;
    mbedtls_mpi r;
    mbedtls_mpi s;
    bool loaded = false;
};

bool is_p256(uECC_Curve curve) {
    return curve == &kSecp256r1;
}

// Blinding of the point multiplication when a random source is installed; the result is the same
// without one.
int (*blinding_rng())(void*, unsigned char*, size_t) {
    return rng_function != nullptr ? rng_adapter : nullptr;
}

}  // namespace

extern "C" {

uECC_Curve uECC_secp256r1(void) {
    return &kSecp256r1;
}

void uECC_set_rng(uECC_RNG_Function function) {
    rng_function = function;
}

uECC_RNG_Function uECC_get_rng(void) {
    return rng_function;
}

int uECC_curve_private_key_size(uECC_Curve curve) {
    return is_p256(curve) ? static_cast<int>(kScalarBytes) : 0;
}

int uECC_curve_public_key_size(uECC_Curve curve) {
    return is_p256(curve) ? static_cast<int>(kPublicBytes) : 0;
}

// Returns -1 for a null key or another curve. Returns -2 when the group cannot be loaded or the
// point is not on the curve.
int uECC_valid_public_key(const uint8_t* public_key, uECC_Curve curve) {
    if (public_key == nullptr || !is_p256(curve)) {
        return -1;
    }
    Operation op;
    return op.loaded && op.read_public(&op.point, public_key) ? 0 : -2;
}

int uECC_compute_public_key(const uint8_t* private_key, uint8_t* public_key, uECC_Curve curve) {
    if (private_key == nullptr || public_key == nullptr || !is_p256(curve)) {
        return TC_CRYPTO_FAIL;
    }
    Operation op;
    // read_private first confirms the scalar lies in 1..n-1, and only then is the base point G
    // multiplied by it.
    if (!op.loaded || !op.read_private(private_key) ||
        mbedtls_ecp_mul(&op.group, &op.result, &op.scalar, &op.group.G, blinding_rng(), nullptr) !=
            0) {
        return TC_CRYPTO_FAIL;
    }
    return op.write_public(&op.result, public_key) ? TC_CRYPTO_SUCCESS : TC_CRYPTO_FAIL;
}

int uECC_make_key(uint8_t* p_public_key, uint8_t* p_private_key, uECC_Curve curve) {
    if (p_public_key == nullptr || p_private_key == nullptr || !is_p256(curve) ||
        rng_function == nullptr) {
        return TC_CRYPTO_FAIL;
    }
    uint8_t candidate[kScalarBytes];
    for (int attempt = 0; attempt < kMaxKeyAttempts; ++attempt) {
        // A failing hook ends the attempts at once. Only a candidate rejected as a scalar is drawn
        // again.
        if (rng_function(candidate, sizeof(candidate)) == 0) {
            break;
        }
        // On success the public key is already in place, so only the private key is copied. The
        // stack copy of the candidate is wiped on both the success and the failure path.
        if (uECC_compute_public_key(candidate, p_public_key, curve) == TC_CRYPTO_SUCCESS) {
            std::memcpy(p_private_key, candidate, sizeof(candidate));
            mbedtls_platform_zeroize(candidate, sizeof(candidate));
            return TC_CRYPTO_SUCCESS;
        }
    }
    mbedtls_platform_zeroize(candidate, sizeof(candidate));
    return TC_CRYPTO_FAIL;
}

int uECC_shared_secret(const uint8_t* p_public_key, const uint8_t* p_private_key, uint8_t* p_secret,
                       uECC_Curve curve) {
    if (p_public_key == nullptr || p_private_key == nullptr || p_secret == nullptr ||
        !is_p256(curve)) {
        return TC_CRYPTO_FAIL;
    }
    Operation op;
    // The public point is checked to be on the curve before the multiplication. The secret is the
    // X coordinate of the product, written big-endian and padded with leading zeros to 32 bytes.
    if (!op.loaded || !op.read_private(p_private_key) || !op.read_public(&op.point, p_public_key) ||
        mbedtls_ecp_mul(&op.group, &op.result, &op.scalar, &op.point, blinding_rng(), nullptr) !=
            0 ||
        mbedtls_mpi_write_binary(&op.result.X, p_secret, kScalarBytes) != 0) {
        return TC_CRYPTO_FAIL;
    }
    return TC_CRYPTO_SUCCESS;
}

int uECC_sign(const uint8_t* p_private_key, const uint8_t* p_message_hash, unsigned p_hash_size,
              uint8_t* p_signature, uECC_Curve curve) {
    if (p_private_key == nullptr || p_message_hash == nullptr || p_signature == nullptr ||
        !is_p256(curve) || rng_function == nullptr) {
        return TC_CRYPTO_FAIL;
    }
    Operation op;
    // rng_adapter is passed directly rather than through blinding_rng because the signature nonce
    // must be random, and the null check above already guarantees a hook. r and s are each padded
    // to 32 bytes, with r first.
    if (!op.loaded || !op.read_private(p_private_key) ||
        mbedtls_ecdsa_sign(&op.group, &op.r, &op.s, &op.scalar, p_message_hash, p_hash_size,
                           rng_adapter, nullptr) != 0 ||
        mbedtls_mpi_write_binary(&op.r, p_signature, kScalarBytes) != 0 ||
        mbedtls_mpi_write_binary(&op.s, p_signature + kScalarBytes, kScalarBytes) != 0) {
        return TC_CRYPTO_FAIL;
    }
    return TC_CRYPTO_SUCCESS;
}

int uECC_verify(const uint8_t* p_public_key, const uint8_t* p_message_hash, unsigned p_hash_size,
                const uint8_t* p_signature, uECC_Curve curve) {
    if (p_public_key == nullptr || p_message_hash == nullptr || p_signature == nullptr ||
        !is_p256(curve)) {
        return 0;
    }
    Operation op;
    // Any null argument, unreadable key or group load failure yields 0, the same as an invalid
    // signature. mbedtls_ecdsa_verify itself rejects r or s outside 1..n-1.
    if (!op.loaded || !op.read_public(&op.point, p_public_key) ||
        mbedtls_mpi_read_binary(&op.r, p_signature, kScalarBytes) != 0 ||
        mbedtls_mpi_read_binary(&op.s, p_signature + kScalarBytes, kScalarBytes) != 0) {
        return 0;
    }
    return mbedtls_ecdsa_verify(&op.group, p_message_hash, p_hash_size, &op.point, &op.r, &op.s) ==
                   0
               ? 1
               : 0;
}

}  // extern "C"
