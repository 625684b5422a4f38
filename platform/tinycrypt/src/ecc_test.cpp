/*
 * Cross-checks TinyCrypt's P-256 ECDSA and ECDH against Mbed TLS: keys, signatures and shared
 * secrets made by one library are verified or recomputed by the other. One Mersenne Twister feeds
 * both libraries, through test_rng for TinyCrypt and mbedtls_rng for Mbed TLS, and the fixture
 * reseeds it before each test so the runs repeat. The fixture also installs test_rng before each
 * test and clears it afterwards. MbedKey makes an Mbed TLS key pair and exports it as TinyCrypt
 * expects, a 64-byte X||Y public key and a 32-byte private scalar. The last test checks that
 * invalid keys and absent or failing randomness are refused.
 */
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/sha256.h>

#include <array>
#include <cstring>
#include <random>

#include "tinycrypt/ecc.h"
#include "tinycrypt/ecc_dh.h"
#include "tinycrypt/ecc_dsa.h"

namespace {

// Shared by test_rng and mbedtls_rng and reseeded in SetUp, so a test that makes the same calls in
// the same order draws the same bytes.
std::mt19937 generator;

// Keeps the low 8 bits of each 32-bit draw. Returning 1 signals success to TinyCrypt; failing_rng
// returns 0 and uECC_make_key then fails.
int test_rng(uint8_t* dest, unsigned int size) {
    for (unsigned int i = 0; i < size; ++i) {
        dest[i] = static_cast<uint8_t>(generator());
    }
    return 1;
}

// Writes nothing and reports failure, so key generation has to give up.
int failing_rng(uint8_t*, unsigned int) {
    return 0;
}

// Adapts test_rng to the Mbed TLS callback, where 0 means success; the context pointer is ignored.
int mbedtls_rng(void*, unsigned char* out, size_t size) {
    return test_rng(out, static_cast<unsigned int>(size)) == 1 ? 0 : -1;
}

using Public = std::array<uint8_t, 64>;
using Private = std::array<uint8_t, 32>;
using Hash = std::array<uint8_t, 32>;

// Hashes the string without its terminator; the final 0 selects SHA-256 rather than SHA-224.
Hash sha256(const char* text) {
    Hash hash{};
    mbedtls_sha256_ret(reinterpret_cast<const uint8_t*>(text), std::strlen(text), hash.data(), 0);
    return hash;
}

// An Mbed TLS key pair of P-256 with its keys in TinyCrypt's byte layout.
struct MbedKey {
    // The uncompressed point is 0x04 followed by 32-byte X and 32-byte Y, 65 bytes in all, so
    // copying from encoded + 1 drops the prefix. The scalar d is written big-endian and
    // zero-padded to 32 bytes.
    MbedKey() {
        mbedtls_ecp_keypair_init(&pair);
        mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, &pair, mbedtls_rng, nullptr);
        uint8_t encoded[65];
        size_t length = 0;
        mbedtls_ecp_point_write_binary(&pair.grp, &pair.Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &length,
                                       encoded, sizeof(encoded));
        std::memcpy(public_key.data(), encoded + 1, 64);
        mbedtls_mpi_write_binary(&pair.d, private_key.data(), 32);
    }
    ~MbedKey() { mbedtls_ecp_keypair_free(&pair); }
    mbedtls_ecp_keypair pair;
    Public public_key{};
    Private private_key{};
};

class TinyCryptTest : public ::testing::Test {
  protected:
    // Runs before each test. Reseeding restarts the same byte stream, and uECC_make_key and
    // uECC_sign need an installed RNG to draw from.
    void SetUp() override {
        generator.seed(7);
        uECC_set_rng(test_rng);
    }
    // Clears the RNG so that no test leaves its source, such as failing_rng, in place for the next
    // one.
    void TearDown() override { uECC_set_rng(nullptr); }
    uECC_Curve curve = uECC_secp256r1();
};

// TinyCrypt signs and Mbed TLS verifies; the 64-byte signature is r then s, 32 big-endian bytes
// each.
TEST_F(TinyCryptTest, SignatureVerifiesWithMbedTls) {
    Public public_key{};
    Private private_key{};
    ASSERT_EQ(uECC_make_key(public_key.data(), private_key.data(), curve), TC_CRYPTO_SUCCESS);
    Hash hash = sha256("turn the light on");
    std::array<uint8_t, 64> signature{};
    ASSERT_EQ(uECC_sign(private_key.data(), hash.data(), 32, signature.data(), curve),
              TC_CRYPTO_SUCCESS);

    mbedtls_ecp_group group;
    mbedtls_ecp_point q;
    mbedtls_mpi r, s;
    mbedtls_ecp_group_init(&group);
    mbedtls_ecp_point_init(&q);
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1);
    // Puts back the 0x04 uncompressed-point prefix that TinyCrypt's 64-byte key lacks.
    uint8_t encoded[65] = {0x04};
    std::memcpy(encoded + 1, public_key.data(), 64);
    ASSERT_EQ(mbedtls_ecp_point_read_binary(&group, &q, encoded, sizeof(encoded)), 0);
    mbedtls_mpi_read_binary(&r, signature.data(), 32);
    mbedtls_mpi_read_binary(&s, signature.data() + 32, 32);
    EXPECT_EQ(mbedtls_ecdsa_verify(&group, hash.data(), 32, &q, &r, &s), 0);
    // Flipping one bit of the hash must make the same signature fail.
    hash[0] ^= 1;
    EXPECT_NE(mbedtls_ecdsa_verify(&group, hash.data(), 32, &q, &r, &s), 0);
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_group_free(&group);
}

TEST_F(TinyCryptTest, VerifiesMbedTlsSignaturesAndRejectsAlteredOnes) {
    MbedKey key;
    Hash hash = sha256("attestation");
    mbedtls_mpi r, s;
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    ASSERT_EQ(mbedtls_ecdsa_sign(&key.pair.grp, &r, &s, &key.pair.d, hash.data(), 32, mbedtls_rng,
                                 nullptr),
              0);
    std::array<uint8_t, 64> signature{};
    // Mbed TLS pads r and s to 32 bytes each, so they fall into TinyCrypt's r||s layout.
    mbedtls_mpi_write_binary(&r, signature.data(), 32);
    mbedtls_mpi_write_binary(&s, signature.data() + 32, 32);
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);

    EXPECT_EQ(uECC_verify(key.public_key.data(), hash.data(), 32, signature.data(), curve), 1);
    // Flips the top bit of s's ninth byte, because byte 40 is 32 + 8.
    signature[40] ^= 0x80;
    EXPECT_EQ(uECC_verify(key.public_key.data(), hash.data(), 32, signature.data(), curve), 0);
}

// Each side combines its own private key with the other's public key, and both must arrive at the
// same 32-byte secret.
TEST_F(TinyCryptTest, SharedSecretMatchesMbedTlsEcdh) {
    MbedKey peer;
    Public public_key{};
    Private private_key{};
    ASSERT_EQ(uECC_make_key(public_key.data(), private_key.data(), curve), TC_CRYPTO_SUCCESS);
    std::array<uint8_t, 32> ours{};
    ASSERT_EQ(uECC_shared_secret(peer.public_key.data(), private_key.data(), ours.data(), curve),
              TC_CRYPTO_SUCCESS);

    mbedtls_ecp_point q;
    mbedtls_mpi z;
    mbedtls_ecp_point_init(&q);
    mbedtls_mpi_init(&z);
    uint8_t encoded[65] = {0x04};
    std::memcpy(encoded + 1, public_key.data(), 64);
    ASSERT_EQ(mbedtls_ecp_point_read_binary(&peer.pair.grp, &q, encoded, sizeof(encoded)), 0);
    ASSERT_EQ(
        mbedtls_ecdh_compute_shared(&peer.pair.grp, &z, &q, &peer.pair.d, mbedtls_rng, nullptr), 0);
    std::array<uint8_t, 32> theirs{};
    mbedtls_mpi_write_binary(&z, theirs.data(), 32);
    EXPECT_EQ(ours, theirs);
    mbedtls_mpi_free(&z);
    mbedtls_ecp_point_free(&q);
}

TEST_F(TinyCryptTest, ComputedPublicKeyMatchesMbedTls) {
    MbedKey key;
    uECC_set_rng(nullptr);  // no random source is needed for it
    Public computed{};
    ASSERT_EQ(uECC_compute_public_key(key.private_key.data(), computed.data(), curve),
              TC_CRYPTO_SUCCESS);
    EXPECT_EQ(computed, key.public_key);
    // A result of 0 means valid; the rejection test below expects a negative value.
    EXPECT_EQ(uECC_valid_public_key(computed.data(), curve), 0);
}

TEST_F(TinyCryptTest, RejectsInvalidKeysAndMissingRandomness) {
    Public off_curve{};
    // X is all zeros and Y is 1, which the validator must reject.
    off_curve[63] = 1;
    EXPECT_LT(uECC_valid_public_key(off_curve.data(), curve), 0);
    Private zero{};
    std::array<uint8_t, 32> secret{};
    MbedKey peer;
    // A zero private scalar must yield no secret.
    EXPECT_EQ(uECC_shared_secret(peer.public_key.data(), zero.data(), secret.data(), curve),
              TC_CRYPTO_FAIL);
    EXPECT_EQ(uECC_shared_secret(off_curve.data(), peer.private_key.data(), secret.data(), curve),
              TC_CRYPTO_FAIL);

    Public public_key{};
    Private private_key{};
    // Key generation fails both when the RNG reports failure and when no RNG is installed.
    uECC_set_rng(failing_rng);
    EXPECT_EQ(uECC_make_key(public_key.data(), private_key.data(), curve), TC_CRYPTO_FAIL);
    uECC_set_rng(nullptr);
    EXPECT_EQ(uECC_make_key(public_key.data(), private_key.data(), curve), TC_CRYPTO_FAIL);
    Hash hash = sha256("x");
    std::array<uint8_t, 64> signature{};
    // Signing draws randomness too, so with no RNG it fails even with a valid key.
    EXPECT_EQ(uECC_sign(peer.private_key.data(), hash.data(), 32, signature.data(), curve),
              TC_CRYPTO_FAIL);
}

}  // namespace
