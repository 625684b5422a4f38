/*
 * Exercises the HAL crypto API on a simulated fresh device. It covers raw key length rules, AES
 * argument checks with one known-answer block, key wrapping, the random generator's retry limit,
 * ECDSA signing checked with Mbed TLS, public-key derivation and CSR generation. Each test passes
 * its body to run_on_fresh_device and then checks the halt message or log captured by that run. An
 * empty halt message means no check or crash fired inside the body. Keys made in a body are
 * released with teko_hal_crypto_key_free before it returns.
 */
#include "teko_hal/crypto.h"

#include <gtest/gtest.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_csr.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "keys_test_support.h"

namespace {

using keys_test::run_on_fresh_device;

// Builds a key through teko_hal_crypto_key_init_raw and records a test failure unless it returns
// Ok. The size is cast to uint16_t, so a vector longer than 65535 bytes would be passed with a
// wrapped length.
TekoHalCryptoKey* raw(TekoHalCryptoKeyType type, std::vector<uint8_t> data) {
    TekoHalCryptoKey* key = nullptr;
    EXPECT_EQ(
        teko_hal_crypto_key_init_raw(&key, type, data.data(), static_cast<uint16_t>(data.size())),
        TekoHalCryptoStatusOk);
    return key;
}

// Byte i is first + i modulo 256, so sequence(3, 0xFE) gives FE FF 00.
std::vector<uint8_t> sequence(size_t size, uint8_t first = 0) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

// Fixed-length types must match their length exactly: 15 bytes for Aes128 is refused and 16 is
// accepted, 64 for EcdsaPub256 is refused, and 57 for EcdsaPub224 is accepted. HmacSha256 accepts
// 7 bytes. CrtDerEcdsa256 accepts 996 bytes, while MatterSetup with 997 is refused.
TEST(Crypto, RawKeysKeepTheTypesLength) {
    auto run = run_on_fresh_device([] {
        struct Case {
            TekoHalCryptoKeyType type;
            uint16_t length;
            TekoHalCryptoStatus expected;
        };
        const Case cases[] = {
            {TekoHalCryptoKeyTypeAes128, 15, TekoHalCryptoStatusInvalidParameter},
            {TekoHalCryptoKeyTypeAes128, 16, TekoHalCryptoStatusOk},
            {TekoHalCryptoKeyTypeEcdsaPub256, 64, TekoHalCryptoStatusInvalidParameter},
            {TekoHalCryptoKeyTypeEcdsaPub224, 57, TekoHalCryptoStatusOk},
            {TekoHalCryptoKeyTypeHmacSha256, 7, TekoHalCryptoStatusOk},
            {TekoHalCryptoKeyTypeCrtDerEcdsa256, 996, TekoHalCryptoStatusOk},
            {TekoHalCryptoKeyTypeMatterSetup, 997, TekoHalCryptoStatusInvalidParameter},
        };
        // 997 bytes covers the longest case, so every call reads inside the buffer.
        std::vector<uint8_t> data(997, 0xAA);
        for (const Case& c : cases) {
            TekoHalCryptoKey* key = nullptr;
            EXPECT_EQ(teko_hal_crypto_key_init_raw(&key, c.type, data.data(), c.length), c.expected)
                << c.type << " " << c.length;
            // Fields are checked only when init_raw handed back a key. Refused cases are expected
            // to leave the pointer null.
            if (key != nullptr) {
                EXPECT_EQ(key->flags, TekoHalCryptoKeyFlagNone);
                EXPECT_EQ(key->length, c.length);
                teko_hal_crypto_key_free(key);
            }
        }
    });
    EXPECT_EQ(run.halt_message, "");
}

// One AES-256 key with bytes 00..1F backs an ECB and a CBC context. The test checks length rules,
// then encrypts one block and compares it with a stored answer.
TEST(Crypto, AesArgumentsAndKnownAnswer) {
    auto run = run_on_fresh_device([] {
        TekoHalCryptoKey* key = raw(TekoHalCryptoKeyTypeAes256, sequence(32));
        TekoHalCryptoAes* ecb = nullptr;
        TekoHalCryptoAes* cbc = nullptr;
        ASSERT_EQ(teko_hal_crypto_aes_init(&ecb, TekoHalCryptoAesModeECB, key),
                  TekoHalCryptoStatusOk);
        ASSERT_EQ(teko_hal_crypto_aes_init(&cbc, TekoHalCryptoAesModeCBC, key),
                  TekoHalCryptoStatusOk);
        // Both buffers are 1401 bytes, so the over-long call below still points at real memory.
        std::vector<uint8_t> input(1401, 0);
        std::vector<uint8_t> output(1401, 0);
        // Only the first block is filled: byte i is i * 0x11, giving 00 11 22 ... FF.
        for (size_t i = 0; i < 16; ++i) {
            input[i] = static_cast<uint8_t>(i * 0x11);
        }
        // ECB accepts a zero length. It refuses 17 bytes, which is not a whole number of 16-byte
        // blocks, and refuses 1401 bytes.
        EXPECT_EQ(teko_hal_crypto_aes_encrypt(ecb, nullptr, input.data(), 0, output.data()),
                  TekoHalCryptoStatusOk);
        EXPECT_EQ(teko_hal_crypto_aes_encrypt(ecb, nullptr, input.data(), 17, output.data()),
                  TekoHalCryptoStatusInvalidParameter);
        EXPECT_EQ(teko_hal_crypto_aes_encrypt(ecb, nullptr, input.data(), 1401, output.data()),
                  TekoHalCryptoStatusInvalidParameter);
        // CBC refuses the null second argument that ECB accepts with the same key and data.
        EXPECT_EQ(teko_hal_crypto_aes_encrypt(cbc, nullptr, input.data(), 16, output.data()),
                  TekoHalCryptoStatusInvalidParameter);
        ASSERT_EQ(teko_hal_crypto_aes_encrypt(ecb, nullptr, input.data(), 16, output.data()),
                  TekoHalCryptoStatusOk);
        const uint8_t expected[16] = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                                      0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};
        EXPECT_EQ(std::memcmp(output.data(), expected, 16), 0);
        teko_hal_crypto_aes_deinit(ecb);
        teko_hal_crypto_aes_deinit(cbc);

        // A CTR context also refuses the null second argument for a single block.
        TekoHalCryptoAes* ctr = nullptr;
        ASSERT_EQ(teko_hal_crypto_aes_init(&ctr, TekoHalCryptoAesModeCTR, key),
                  TekoHalCryptoStatusOk);
        EXPECT_EQ(teko_hal_crypto_aes_encrypt(ctr, nullptr, input.data(), 16, output.data()),
                  TekoHalCryptoStatusInvalidParameter);
        teko_hal_crypto_aes_deinit(ctr);
        teko_hal_crypto_key_free(key);

        // aes_init rejects a key whose type is not an AES type.
        TekoHalCryptoKey* hmac = raw(TekoHalCryptoKeyTypeHmacSha256, sequence(32));
        TekoHalCryptoAes* none = nullptr;
        EXPECT_EQ(teko_hal_crypto_aes_init(&none, TekoHalCryptoAesModeECB, hmac),
                  TekoHalCryptoStatusInvalidParameter);
        teko_hal_crypto_key_free(hmac);
    });
    EXPECT_EQ(run.halt_message, "");
}

// Wrapping turns a 16-byte AES-128 key into a 32-byte record of the same type, marked as wrapped.
// The wrapped key must still produce the same ECB ciphertext as the plain key.
TEST(Crypto, WrappedKeysHideTheKeyAndStillEncrypt) {
    auto run = run_on_fresh_device([] {
        std::vector<uint8_t> plain = sequence(16, 0x40);
        TekoHalCryptoKey* key = raw(TekoHalCryptoKeyTypeAes128, plain);
        TekoHalCryptoKey* wrapped = nullptr;
        ASSERT_EQ(teko_hal_crypto_wrap_key(key, &wrapped), TekoHalCryptoStatusOk);
        EXPECT_EQ(wrapped->length, 32);
        EXPECT_EQ(wrapped->type, TekoHalCryptoKeyTypeAes128);
        EXPECT_TRUE(teko_hal_crypto_key_is_wrapped(wrapped));
        // std::search returns the end pointer when the 16 plain key bytes never appear as a run
        // inside the wrapped data.
        EXPECT_EQ(std::search(wrapped->data, wrapped->data + 32, plain.begin(), plain.end()),
                  wrapped->data + 32);

        std::vector<uint8_t> block = sequence(32, 1);
        uint8_t with_plain[32];
        uint8_t with_wrapped[32];
        // Each pair holds a key and the output array it encrypts into. Both keys encrypt the same
        // two blocks, and the results are compared below.
        for (auto [k, out] : {std::pair{key, with_plain}, std::pair{wrapped, with_wrapped}}) {
            TekoHalCryptoAes* aes = nullptr;
            ASSERT_EQ(teko_hal_crypto_aes_init(&aes, TekoHalCryptoAesModeECB, k),
                      TekoHalCryptoStatusOk);
            ASSERT_EQ(teko_hal_crypto_aes_encrypt(aes, nullptr, block.data(), 32, out),
                      TekoHalCryptoStatusOk);
            teko_hal_crypto_aes_deinit(aes);
        }
        EXPECT_EQ(std::memcmp(with_plain, with_wrapped, 32), 0);

        TekoHalCryptoKey* again = nullptr;
        // Wrapping an already wrapped key is refused, and so is wrapping a certificate record.
        EXPECT_EQ(teko_hal_crypto_wrap_key(wrapped, &again), TekoHalCryptoStatusInvalidParameter);
        TekoHalCryptoKey* certificate = raw(TekoHalCryptoKeyTypeCrtDerEcdsa256, sequence(300));
        EXPECT_EQ(teko_hal_crypto_wrap_key(certificate, &again),
                  TekoHalCryptoStatusInvalidParameter);
        // A 20-byte HMAC-SHA1 key wraps to a 32-byte record, the same length as the wrapped
        // 16-byte AES key.
        TekoHalCryptoKey* hmac = raw(TekoHalCryptoKeyTypeHmacSha1, sequence(20));
        ASSERT_EQ(teko_hal_crypto_wrap_key(hmac, &again), TekoHalCryptoStatusOk);
        EXPECT_EQ(again->length, 32);
        for (TekoHalCryptoKey* k : {key, wrapped, certificate, hmac, again}) {
            teko_hal_crypto_key_free(k);
        }
    });
    EXPECT_EQ(run.halt_message, "");
}

// With wrapping turned off in the device options, wrap_key returns Unavailable and leaves the
// output pointer null.
TEST(Crypto, WrappingUnavailable) {
    nwp::CryptoOptions options;
    options.wrapping_available = false;
    auto run = run_on_fresh_device(
        [] {
            TekoHalCryptoKey* key = raw(TekoHalCryptoKeyTypeAes256, sequence(32));
            TekoHalCryptoKey* wrapped = nullptr;
            EXPECT_EQ(teko_hal_crypto_wrap_key(key, &wrapped), TekoHalCryptoStatusUnavailable);
            EXPECT_EQ(wrapped, nullptr);
            teko_hal_crypto_key_free(key);
        },
        options);
    // This unavailable case must not write the "Failed to wrap key" line to the log.
    EXPECT_EQ(run.log.find("Failed to wrap key"), std::string::npos);
}

// With 9 forced repeats the generator still succeeds, and the draw count reaches 10. With 10
// forced repeats it fails with DriverError, and the count reaches 20. The count therefore adds up
// across calls rather than starting again per call.
TEST(Crypto, TrngGivesUpAfterTenRepeats) {
    auto run = run_on_fresh_device([] {
        uint8_t buffer[16];
        nwp::crypto_trng_force_repeats(9);
        EXPECT_EQ(teko_hal_crypto_gen_random_buf(buffer, sizeof(buffer)), TekoHalCryptoStatusOk);
        EXPECT_EQ(nwp::crypto_trng_draw_count(), 10u);
        nwp::crypto_trng_force_repeats(10);
        EXPECT_EQ(teko_hal_crypto_gen_random_buf(buffer, sizeof(buffer)),
                  TekoHalCryptoStatusDriverError);
        EXPECT_EQ(nwp::crypto_trng_draw_count(), 20u);
        TekoHalCryptoKey* key = nullptr;
        // gen_random_key refuses a public-key type, and gives a 48-byte record for HmacSha384.
        EXPECT_EQ(teko_hal_crypto_gen_random_key(&key, TekoHalCryptoKeyTypeEcdsaPub256),
                  TekoHalCryptoStatusInvalidParameter);
        ASSERT_EQ(teko_hal_crypto_gen_random_key(&key, TekoHalCryptoKeyTypeHmacSha384),
                  TekoHalCryptoStatusOk);
        EXPECT_EQ(key->length, 48);
        teko_hal_crypto_key_free(key);
    });
    // The failed draw must leave its status line in the log.
    EXPECT_NE(run.log.find("Failed to get random numbers: 0x00000b62"), std::string::npos);
}

// The signature verifies with the public key the HAL derived.
void expect_signature_verifies(const TekoHalCryptoKey* signing_key,
                               const TekoHalCryptoKey* public_key) {
    // Signs 256 bytes of a known pattern with the HAL. It then checks the signature independently
    // with Mbed TLS over a SHA-256 hash of the same bytes.
    std::vector<uint8_t> message = sequence(256, 9);
    TekoHalCryptoEcdsaSign* sign = nullptr;
    ASSERT_EQ(teko_hal_crypto_ecdsa_sign_init(&sign, TekoHalCryptoEcdsaModeSha256, signing_key),
              TekoHalCryptoStatusOk);
    // 72 bytes is the largest DER-encoded P-256 ECDSA signature. length goes in as the buffer size
    // and comes back as the bytes written.
    uint8_t signature[72];
    size_t length = sizeof(signature);
    ASSERT_EQ(teko_hal_crypto_ecdsa_sign(sign, message.data(), 256, signature, &length),
              TekoHalCryptoStatusOk);
    teko_hal_crypto_ecdsa_sign_deinit(sign);
    // The final 0 selects SHA-256 rather than SHA-224, matching TekoHalCryptoEcdsaModeSha256.
    uint8_t hash[32];
    mbedtls_sha256_ret(message.data(), message.size(), hash, 0);
    mbedtls_ecdsa_context ecdsa;
    mbedtls_ecdsa_init(&ecdsa);
    // The group is always P-256, so this helper only suits P-256 key pairs.
    mbedtls_ecp_group_load(&ecdsa.grp, MBEDTLS_ECP_DP_SECP256R1);
    // The public key record must hold an encoded point that Mbed TLS can read directly.
    ASSERT_EQ(
        mbedtls_ecp_point_read_binary(&ecdsa.grp, &ecdsa.Q, public_key->data, public_key->length),
        0);
    EXPECT_EQ(mbedtls_ecdsa_read_signature(&ecdsa, hash, 32, signature, length), 0);
    mbedtls_ecdsa_free(&ecdsa);
}

// Derives a P-256 public key from a random private key. It signs with both the plain key and its
// wrapped form, then builds a CSR and checks its subject and public point with Mbed TLS.
TEST(Crypto, SigningPublicKeysAndCsrs) {
    auto run = run_on_fresh_device([] {
        TekoHalCryptoKey* private_key = nullptr;
        ASSERT_EQ(teko_hal_crypto_gen_random_key(&private_key, TekoHalCryptoKeyTypeEcdsaPriv256),
                  TekoHalCryptoStatusOk);
        TekoHalCryptoKey* public_key = nullptr;
        ASSERT_EQ(teko_hal_crypto_gen_asymmetric_pub_key(private_key, &public_key),
                  TekoHalCryptoStatusOk);
        EXPECT_EQ(public_key->type, TekoHalCryptoKeyTypeEcdsaPub256);
        EXPECT_EQ(public_key->length, 65);
        // 65 bytes is the 0x04 uncompressed-point prefix plus two 32-byte coordinates.
        EXPECT_EQ(public_key->data[0], 0x04);
        expect_signature_verifies(private_key, public_key);
        TekoHalCryptoKey* wrapped = nullptr;
        ASSERT_EQ(teko_hal_crypto_wrap_key(private_key, &wrapped), TekoHalCryptoStatusOk);
        // The wrapped key signs a signature that the same derived public key verifies.
        expect_signature_verifies(wrapped, public_key);

        // Wrapped keys cannot be read by Mbed TLS.
        TekoHalCryptoKey* refused = nullptr;
        EXPECT_EQ(teko_hal_crypto_gen_asymmetric_pub_key(wrapped, &refused),
                  TekoHalCryptoStatusInvalidParameter);
        EXPECT_EQ(teko_hal_crypto_gen_csr_der_ecdsa256(wrapped, &refused, "CN=x"),
                  TekoHalCryptoStatusInvalidParameter);

        TekoHalCryptoKey* csr = nullptr;
        // The CSR must carry the subject given here exactly, and the same public point that
        // gen_asymmetric_pub_key produced.
        ASSERT_EQ(teko_hal_crypto_gen_csr_der_ecdsa256(private_key, &csr, "CN=device, O=Ostrel"),
                  TekoHalCryptoStatusOk);
        EXPECT_EQ(csr->type, TekoHalCryptoKeyTypeCsrDerEcdsa256);
        mbedtls_x509_csr parsed;
        mbedtls_x509_csr_init(&parsed);
        ASSERT_EQ(mbedtls_x509_csr_parse_der(&parsed, csr->data, csr->length), 0);
        char subject[128];
        mbedtls_x509_dn_gets(subject, sizeof(subject), &parsed.subject);
        EXPECT_STREQ(subject, "CN=device, O=Ostrel");
        const mbedtls_ecp_keypair* pair = mbedtls_pk_ec(parsed.pk);
        uint8_t point[65];
        size_t point_length = 0;
        mbedtls_ecp_point_write_binary(&pair->grp, &pair->Q, MBEDTLS_ECP_PF_UNCOMPRESSED,
                                       &point_length, point, sizeof(point));
        EXPECT_EQ(std::memcmp(point, public_key->data, 65), 0);
        mbedtls_x509_csr_free(&parsed);

        // A subject too long for a key record is refused, not cut.
        std::string value(200, 'a');
        // Five 200-character values plus their labels come to 1021 characters. The call must
        // return InvalidParameter and leave the output pointer null.
        std::string long_subject =
            "CN=" + value + ", O=" + value + ", OU=" + value + ", L=" + value + ", ST=" + value;
        TekoHalCryptoKey* too_long = nullptr;
        EXPECT_EQ(
            teko_hal_crypto_gen_csr_der_ecdsa256(private_key, &too_long, long_subject.c_str()),
            TekoHalCryptoStatusInvalidParameter);
        EXPECT_EQ(too_long, nullptr);
        // An attribute name that is not recognised fails as DriverError, which also logs "Failed
        // to set subject name for CSR".
        EXPECT_EQ(teko_hal_crypto_gen_csr_der_ecdsa256(private_key, &too_long, "XYZ=bogus"),
                  TekoHalCryptoStatusDriverError);
        for (TekoHalCryptoKey* k : {private_key, public_key, wrapped, csr}) {
            teko_hal_crypto_key_free(k);
        }
    });
    EXPECT_EQ(run.halt_message, "");
    EXPECT_NE(run.log.find("CSR DER generated successfully"), std::string::npos);
    EXPECT_NE(run.log.find("Failed to set subject name for CSR"), std::string::npos);
}

// For P-224 the public key is 57 bytes: one prefix byte plus two 28-byte coordinates. The CSR
// generator, which is P-256 only, refuses the P-224 private key.
TEST(Crypto, P224PublicKey) {
    auto run = run_on_fresh_device([] {
        TekoHalCryptoKey* private_key = nullptr;
        ASSERT_EQ(teko_hal_crypto_gen_random_key(&private_key, TekoHalCryptoKeyTypeEcdsaPriv224),
                  TekoHalCryptoStatusOk);
        TekoHalCryptoKey* public_key = nullptr;
        ASSERT_EQ(teko_hal_crypto_gen_asymmetric_pub_key(private_key, &public_key),
                  TekoHalCryptoStatusOk);
        EXPECT_EQ(public_key->type, TekoHalCryptoKeyTypeEcdsaPub224);
        EXPECT_EQ(public_key->length, 57);
        TekoHalCryptoKey* csr = nullptr;
        EXPECT_EQ(teko_hal_crypto_gen_csr_der_ecdsa256(private_key, &csr, "CN=x"),
                  TekoHalCryptoStatusInvalidParameter);
        teko_hal_crypto_key_free(private_key);
        teko_hal_crypto_key_free(public_key);
    });
    EXPECT_EQ(run.halt_message, "");
}

}  // namespace
