/*
 * Drives the simulated engines only through the sl_si91x_* entry points and the host controls, and
 * each test calls crypto_reset before relying on engine state. AES is checked against fixed known
 * answers. Wrapping is checked by what the AES engine and crypto_unwrap do with the blobs. Every
 * ECDSA signature is verified separately with Mbed TLS from the public point of the same scalar.
 * The TRNG test walks the draw counter through programmed, periodic and forced repetitions.
 */
#include <gtest/gtest.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "crypto_sim.h"
#include "nwp/crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One wrap IV shared by all helpers, so every blob is unwrapped under the IV it was wrapped with.
constexpr uint8_t kWrapIv[16] = {'7', 'E', '1', 'C', '9', '4', 'B', '0',
                                 'D', '2', 'A', '6', 'F', '3', '8', '5'};

// Builds a byte sequence of `size` values starting at `first` and rising by `step`, wrapping
// modulo 256. For example, sequence(4, 0xA0, 3) gives A0 A3 A6 A9.
Bytes sequence(size_t size, uint8_t first = 0, uint8_t step = 1) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i * step);
    }
    return bytes;
}

// Wraps a key under kWrapIv and returns the blob, trimmed to the key_size that sl_si91x_wrap
// writes back.
Bytes wrap(const Bytes& key, bool padding = false) {
    sl_si91x_wrap_config_t config{};
    config.key_config.padding = padding ? 1 : 0;
    config.key_config.key_size = static_cast<uint32_t>(key.size());
    config.key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    std::memcpy(config.key_config.wrap_iv, kWrapIv, 16);
    std::copy(key.begin(), key.end(), config.key_config.key_buffer);
    Bytes blob(SL_SI91X_MAX_DATA_SIZE_IN_BYTES);
    EXPECT_EQ(sl_si91x_wrap(&config, blob.data()), SL_STATUS_OK);
    blob.resize(config.key_config.key_size);
    return blob;
}

sl_status_t aes_ecb(const Bytes& key, bool wrapped, const Bytes& message, Bytes* out) {
    sl_si91x_aes_config_t config{};
    config.aes_mode = SL_SI91X_AES_ECB;
    config.encrypt_decrypt = SL_SI91X_AES_ENCRYPT;
    config.msg = message.data();
    config.msg_length = static_cast<uint16_t>(message.size());
    config.key_config.key_type = wrapped ? SL_SI91X_WRAPPED_KEY : SL_SI91X_TRANSPARENT_KEY;
    // A wrapped key is run with key_size 32, so all 32 unwrapped bytes, including any zero fill,
    // form an AES-256 key.
    config.key_config.key_size = wrapped ? 32 : static_cast<uint32_t>(key.size());
    config.key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    std::memcpy(config.key_config.wrap_iv, kWrapIv, 16);
    std::copy(key.begin(), key.end(), config.key_config.key_buffer);
    out->assign(message.size(), 0);
    return sl_si91x_aes(&config, out->data());
}

bool contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

TEST(NwpAes, KnownAnswers) {
    nwp::crypto_reset();
    Bytes out;
    // AES-128 with key 00..0f, then AES-256 with key 00..1f, each on the block 00 11 22 .. ff.
    ASSERT_EQ(aes_ecb(sequence(16), false, sequence(16, 0x00, 0x11), &out), SL_STATUS_OK);
    EXPECT_EQ(out, (Bytes{0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80,
                          0x70, 0xb4, 0xc5, 0x5a}));
    ASSERT_EQ(aes_ecb(sequence(32), false, sequence(16, 0x00, 0x11), &out), SL_STATUS_OK);
    EXPECT_EQ(out, (Bytes{0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf, 0xea, 0xfc, 0x49, 0x90,
                          0x4b, 0x49, 0x60, 0x89}));
    // A 17-byte message is not a whole number of blocks and is rejected.
    EXPECT_EQ(aes_ecb(sequence(16), false, sequence(17), &out), SL_STATUS_INVALID_PARAMETER);
}

TEST(NwpWrap, BlobsHideTheKeyAndWorkOnlyOnThisDevice) {
    nwp::crypto_reset();
    for (size_t size : {16, 24, 32}) {
        Bytes key = sequence(size, 0xA0, 3);
        Bytes blob = wrap(key);
        ASSERT_EQ(blob.size(), 32u);
        // Not even the first 8 bytes of the key may appear anywhere in the blob.
        EXPECT_FALSE(contains(blob, Bytes(key.begin(), key.begin() + 8)));
        Bytes plain_out;
        Bytes wrapped_out;
        ASSERT_EQ(aes_ecb(key, false, sequence(32), &plain_out), SL_STATUS_OK);
        ASSERT_EQ(aes_ecb(blob, true, sequence(32), &wrapped_out), SL_STATUS_OK);
        // Outputs match only for the 32-byte key. For 16 and 24 bytes the wrapped run uses
        // key_size 32 and so includes the zero fill.
        if (size == 32) {
            EXPECT_EQ(wrapped_out, plain_out);
        }
    }
    Bytes key = sequence(32, 7);
    Bytes blob = wrap(key);
    Bytes here;
    ASSERT_EQ(aes_ecb(blob, true, sequence(16), &here), SL_STATUS_OK);
    // Flipping one bit of the device secret changes the key-encryption key. The same blob still
    // unwraps without error, but to a different AES key, so the ciphertexts differ.
    nwp::CryptoOptions other;
    other.device_secret[0] ^= 1;
    nwp::crypto_reset(other);
    Bytes elsewhere;
    ASSERT_EQ(aes_ecb(blob, true, sequence(16), &elsewhere), SL_STATUS_OK);
    EXPECT_NE(here, elsewhere);
}

TEST(NwpWrap, PadsHmacKeysAndCanBeUnavailable) {
    nwp::crypto_reset();
    Bytes hmac = sequence(20, 1);
    Bytes blob = wrap(hmac, true);
    EXPECT_EQ(blob.size(), 32u);
    Bytes plain = nwp::crypto_unwrap(blob, std::span<const uint8_t, 16>(kWrapIv, 16));
    // Only the first 20 bytes are compared, because crypto_unwrap keeps the 12 padding bytes.
    EXPECT_TRUE(std::equal(hmac.begin(), hmac.end(), plain.begin()));
    // A 64-byte key gains a whole padding block: 64 bytes become 80.
    EXPECT_EQ(wrap(sequence(64), true).size(), 80u);

    nwp::CryptoOptions options;
    options.wrapping_available = false;
    nwp::crypto_reset(options);
    sl_si91x_wrap_config_t config{};
    // These parameters would otherwise be valid, so the status can come only from wrapping being
    // switched off.
    config.key_config.key_size = 16;
    config.key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    uint8_t out[32];
    EXPECT_EQ(sl_si91x_wrap(&config, out), SL_STATUS_SI91X_WRAP_UNAVAILABLE);
}

// Signs with the NWP and checks the DER signature against the key's public point.
void expect_signature_verifies(const Bytes& private_key, bool wrapped, uint8_t curve,
                               mbedtls_ecp_group_id group, uint8_t sha_mode) {
    Bytes message = sequence(256, 3, 7);
    // The 28-byte P-224 scalar is also wrapped into a 32-byte blob.
    Bytes key_bytes = wrapped ? wrap(private_key) : private_key;
    sl_si91x_ecdsa_config_t config{};
    config.ecdsa_operation = SL_SI91X_GENERATE_SIGNATURE;
    config.curve_id = curve;
    config.sha_mode = sha_mode;
    config.private_key = key_bytes.data();
    config.private_key_length = static_cast<uint8_t>(key_bytes.size());
    config.msg = message.data();
    config.msg_length = static_cast<uint32_t>(message.size());
    config.key_config.key_type = wrapped ? SL_SI91X_WRAPPED_KEY : SL_SI91X_TRANSPARENT_KEY;
    config.key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    std::memcpy(config.key_config.wrap_iv, kWrapIv, 16);
    // Large enough for any DER signature on P-256 or P-224.
    uint8_t signature[72];
    ASSERT_EQ(sl_si91x_ecdsa(&config, signature), SL_STATUS_OK);
    ASSERT_GT(config.signature_length, 8);
    EXPECT_EQ(signature[0], 0x30);  // a DER sequence

    mbedtls_md_type_t md = sha_mode == SL_SI91X_ECDSA_SHA_256   ? MBEDTLS_MD_SHA256
                           : sha_mode == SL_SI91X_ECDSA_SHA_384 ? MBEDTLS_MD_SHA384
                                                                : MBEDTLS_MD_SHA512;
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(md);
    uint8_t hash[64];
    mbedtls_md(info, message.data(), message.size(), hash);
    mbedtls_ecdsa_context ecdsa;
    mbedtls_ecdsa_init(&ecdsa);
    ASSERT_EQ(mbedtls_ecp_group_load(&ecdsa.grp, group), 0);
    ASSERT_EQ(mbedtls_mpi_read_binary(&ecdsa.d, private_key.data(), private_key.size()), 0);
    // Derives the public point Q = d·G from the same scalar, so the check does not rely on
    // anything the NWP computed.
    ASSERT_EQ(mbedtls_ecp_mul(&ecdsa.grp, &ecdsa.Q, &ecdsa.d, &ecdsa.grp.G, nullptr, nullptr), 0);
    EXPECT_EQ(mbedtls_ecdsa_read_signature(&ecdsa, hash, mbedtls_md_get_size(info), signature,
                                           config.signature_length),
              0);
    mbedtls_ecdsa_free(&ecdsa);
}

TEST(NwpEcdsa, SignaturesVerifyForEveryCurveHashAndKeyForm) {
    nwp::crypto_reset();
    Bytes p256 = sequence(32, 0x11, 5);
    Bytes p224 = sequence(28, 0x21, 3);
    for (uint8_t sha : {SL_SI91X_ECDSA_SHA_256, SL_SI91X_ECDSA_SHA_384, SL_SI91X_ECDSA_SHA_512}) {
        for (bool wrapped : {false, true}) {
            expect_signature_verifies(p256, wrapped, SL_SI91X_ECC_SECP256R1,
                                      MBEDTLS_ECP_DP_SECP256R1, sha);
            expect_signature_verifies(p224, wrapped, SL_SI91X_ECC_SECP224R1,
                                      MBEDTLS_ECP_DP_SECP224R1, sha);
        }
    }
}

TEST(NwpEcdsa, RefusesAKeyOutsideTheCurve) {
    nwp::crypto_reset();
    // Zero lies outside 1 to n-1, so the key check inside signing refuses it.
    Bytes zero(32, 0);
    sl_si91x_ecdsa_config_t config{};
    config.ecdsa_operation = SL_SI91X_GENERATE_SIGNATURE;
    config.curve_id = SL_SI91X_ECC_SECP256R1;
    config.sha_mode = SL_SI91X_ECDSA_SHA_256;
    config.private_key = zero.data();
    config.private_key_length = 32;
    uint8_t signature[72];
    EXPECT_NE(sl_si91x_ecdsa(&config, signature), SL_STATUS_OK);
}

TEST(NwpTrng, NeedsItsKeyAndRepeatsWhenAsked) {
    nwp::CryptoOptions options;
    options.trng_repeat_every = 3;
    nwp::crypto_reset(options);
    uint8_t buffer[64] = {};
    // Fails because the TRNG key is not programmed yet. This call is not counted as a draw.
    EXPECT_NE(sl_si91x_trng_get_random_num(buffer, sizeof(buffer)), SL_STATUS_OK);
    const uint32_t key[4] = {1, 2, 3, 4};
    ASSERT_EQ(sl_si91x_trng_entropy(), SL_STATUS_OK);
    ASSERT_EQ(sl_si91x_trng_program_key(key, 4), SL_STATUS_OK);
    // Draws 1 and 2 succeed. Draw 3 is a multiple of trng_repeat_every 3.
    EXPECT_EQ(sl_si91x_trng_get_random_num(buffer, sizeof(buffer)), SL_STATUS_OK);
    EXPECT_EQ(sl_si91x_trng_get_random_num(buffer, sizeof(buffer)), SL_STATUS_OK);
    EXPECT_EQ(sl_si91x_trng_get_random_num(buffer, sizeof(buffer)),
              SL_STATUS_SI91X_TRNG_DUPLICATE_ENTROPY);
    nwp::crypto_trng_force_repeats(2);
    // Draws 4 and 5 use up the two forced repetitions.
    EXPECT_EQ(sl_si91x_trng_get_random_num(buffer, 1), SL_STATUS_SI91X_TRNG_DUPLICATE_ENTROPY);
    EXPECT_EQ(sl_si91x_trng_get_random_num(buffer, 1), SL_STATUS_SI91X_TRNG_DUPLICATE_ENTROPY);
    // Rejected before counting, so the next call is draw 6, which the periodic rule reports as a
    // repetition.
    EXPECT_EQ(sl_si91x_trng_get_random_num(buffer, 1025), SL_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sl_si91x_trng_get_random_num(buffer, 1), SL_STATUS_SI91X_TRNG_DUPLICATE_ENTROPY);
    uint8_t a[32];
    uint8_t b[32];
    // Draws 7 and 8 succeed. They differ because each draw advances the shared stream counter.
    ASSERT_EQ(sl_si91x_trng_get_random_num(a, 32), SL_STATUS_OK);
    ASSERT_EQ(sl_si91x_trng_get_random_num(b, 32), SL_STATUS_OK);
    EXPECT_NE(0, std::memcmp(a, b, 32));
}

}  // namespace
