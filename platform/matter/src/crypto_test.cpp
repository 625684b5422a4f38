/*
 * Unit tests for the Matter crypto layer running on tinycrypt, checking results rather than
 * internals. They cover DER-to-raw ECDSA signature conversion, P-256 key pairs (signing,
 * serialization and ECDH), SPAKE2+ verifier generation and parsing, SHA-256 in one shot and
 * streamed, and AES-CCM round trips. Each test gets a fixture that swaps the ECC random source for
 * a seeded generator, so key generation and signing do not depend on the platform's entropy.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "matter/crypto/CHIPCryptoPAL.h"
#include "tinycrypt/ecc.h"

namespace {

using namespace chip::Crypto;

class CryptoTest : public ::testing::Test {
  protected:
    // Installs a capture-free lambda, which converts to the plain function pointer uECC_set_rng
    // takes. The generator is a function-local static, so it is seeded once per process and its
    // sequence carries on across tests instead of restarting in each one.
    void SetUp() override {
        uECC_set_rng([](uint8_t* dest, unsigned size) {
            static std::mt19937 generator(5);
            for (unsigned i = 0; i < size; ++i) {
                dest[i] = static_cast<uint8_t>(generator());
            }
            // A nonzero return tells the ECC library the buffer was filled.
            return 1;
        });
    }
};

TEST_F(CryptoTest, DerSignaturesBecomeRawFieldElements) {
    struct Case {
        std::vector<uint8_t> der;
        bool ok;
    };
    std::vector<uint8_t> r(32, 0x11), s(32, 0x22);
    // r with a sign byte (33 bytes), s shortened to 31 bytes.
    std::vector<uint8_t> der = {0x30, 0x00, 0x02, 33, 0x00};
    // Every byte of r is 0x81, so r's high bit is set and DER needs the 0x00 sign byte. That makes
    // r 33 bytes, and the converter must strip it back to 32.
    der.insert(der.end(), 32, 0x81);
    der.push_back(0x02);
    der.push_back(31);
    der.insert(der.end(), 31, 0x22);
    // The sequence length is patched in afterwards: 2 + 33 + 2 + 31 = 68 bytes of content.
    der[1] = static_cast<uint8_t>(der.size() - 2);
    uint8_t raw[64];
    chip::MutableByteSpan out(raw);
    ASSERT_EQ(EcdsaAsn1SignatureToRaw(32, chip::ByteSpan(der.data(), der.size()), out),
              CHIP_NO_ERROR);
    // Raw form is r then s, each padded or trimmed to exactly 32 bytes.
    ASSERT_EQ(out.size(), 64u);
    EXPECT_EQ(raw[0], 0x81);
    EXPECT_EQ(raw[31], 0x81);
    EXPECT_EQ(raw[32], 0x00);  // the short s is left-padded
    EXPECT_EQ(raw[33], 0x22);

    std::vector<uint8_t> trailing = der;
    trailing.push_back(0);
    trailing[1] = static_cast<uint8_t>(trailing.size() - 2);
    // The inputs fail for these reasons in turn: empty; tag 0x31 instead of SEQUENCE; a declared
    // length of 16 with one byte present; an extra byte inside the sequence after s; and a second
    // element tagged 0x03 instead of INTEGER.
    const std::vector<std::vector<uint8_t>> bad = {
        {},
        {0x31, 0x00},
        {0x30, 0x10, 0x02},
        trailing,
        {0x30, 0x06, 0x02, 0x01, 0x01, 0x03, 0x01, 0x01}};
    for (const auto& input : bad) {
        chip::MutableByteSpan target(raw);
        EXPECT_EQ(EcdsaAsn1SignatureToRaw(32, chip::ByteSpan(input.data(), input.size()), target),
                  CHIP_ERROR_INVALID_ARGUMENT);
    }
    // The input is valid, but the target is one byte short of 64, which must give a different
    // error from malformed input.
    chip::MutableByteSpan small(raw, 63);
    EXPECT_EQ(EcdsaAsn1SignatureToRaw(32, chip::ByteSpan(der.data(), der.size()), small),
              CHIP_ERROR_BUFFER_TOO_SMALL);
}

TEST_F(CryptoTest, KeypairSignsAndSerializesAs97Bytes) {
    P256Keypair keypair;
    ASSERT_EQ(keypair.Initialize(ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
    const uint8_t message[] = "fabric";
    P256ECDSASignature signature;
    // sizeof counts the terminating NUL, so 7 bytes are signed. The second check drops the last
    // byte and must not verify.
    ASSERT_EQ(keypair.ECDSA_sign_msg(message, sizeof(message), signature), CHIP_NO_ERROR);
    EXPECT_EQ(signature.Length(), 64u);
    EXPECT_EQ(keypair.Pubkey().ECDSA_validate_msg_signature(message, sizeof(message), signature),
              CHIP_NO_ERROR);
    EXPECT_NE(
        keypair.Pubkey().ECDSA_validate_msg_signature(message, sizeof(message) - 1, signature),
        CHIP_NO_ERROR);

    P256SerializedKeypair serialized;
    ASSERT_EQ(keypair.Serialize(serialized), CHIP_NO_ERROR);
    // A length of 97 with a leading 0x04 matches a 65-byte uncompressed public point plus a
    // 32-byte private scalar.
    ASSERT_EQ(serialized.Length(), 97u);
    EXPECT_EQ(serialized.ConstBytes()[0], 0x04);
    P256Keypair restored;
    ASSERT_EQ(restored.Deserialize(serialized), CHIP_NO_ERROR);
    EXPECT_TRUE(restored.Pubkey().Matches(keypair.Pubkey()));

    // Deserialize must reject a short buffer, and also a public key that no longer fits the
    // private key after one flipped bit.
    serialized.SetLength(96);
    EXPECT_EQ(restored.Deserialize(serialized), CHIP_ERROR_INVALID_ARGUMENT);
    serialized.SetLength(97);
    serialized.Bytes()[10] ^= 1;  // public key not of the private key
    EXPECT_EQ(restored.Deserialize(serialized), CHIP_ERROR_INVALID_ARGUMENT);
}

TEST_F(CryptoTest, EcdhAgreesBothWays) {
    P256Keypair a;
    P256Keypair b;
    ASSERT_EQ(a.Initialize(ECPKeyTarget::ECDH), CHIP_NO_ERROR);
    ASSERT_EQ(b.Initialize(ECPKeyTarget::ECDH), CHIP_NO_ERROR);
    P256ECDHDerivedSecret ab;
    P256ECDHDerivedSecret ba;
    ASSERT_EQ(a.ECDH_derive_secret(b.Pubkey(), ab), CHIP_NO_ERROR);
    ASSERT_EQ(b.ECDH_derive_secret(a.Pubkey(), ba), CHIP_NO_ERROR);
    // Each side derives the same 32-byte secret from its own private key and the other's public
    // key.
    EXPECT_EQ(std::memcmp(ab.ConstBytes(), ba.ConstBytes(), 32), 0);
}

TEST_F(CryptoTest, VerifierDependsOnPasscodeAndIsRejectedOutOfRange) {
    // The 15 characters plus the terminating NUL fill all 16 bytes.
    const uint8_t salt[16] = "0123456789abcde";
    Spake2pVerifier first;
    Spake2pVerifier again;
    Spake2pVerifier other;
    // The same iteration count, salt and passcode must give equal verifiers, while a passcode one
    // higher must not.
    ASSERT_EQ(first.Generate(1000, chip::ByteSpan(salt), 20202021), CHIP_NO_ERROR);
    ASSERT_EQ(again.Generate(1000, chip::ByteSpan(salt), 20202021), CHIP_NO_ERROR);
    ASSERT_EQ(other.Generate(1000, chip::ByteSpan(salt), 20202022), CHIP_NO_ERROR);
    EXPECT_TRUE(first.Matches(again));
    EXPECT_FALSE(first.Matches(other));
    EXPECT_EQ(first.mL[0], 0x04);
    uint8_t bytes[97];
    chip::MutableByteSpan out(bytes);
    ASSERT_EQ(first.Serialize(out), CHIP_NO_ERROR);
    Spake2pVerifier parsed;
    ASSERT_EQ(parsed.Deserialize(out), CHIP_NO_ERROR);
    EXPECT_TRUE(parsed.Matches(first));
    // Serialized verifiers are exactly 97 bytes, so one byte fewer is rejected.
    EXPECT_EQ(parsed.Deserialize(chip::ByteSpan(bytes, 96)), CHIP_ERROR_INVALID_ARGUMENT);
    // With 1000 iterations and a 16-byte salt accepted above, 999 iterations or a 15-byte salt
    // must each be rejected.
    EXPECT_EQ(other.Generate(999, chip::ByteSpan(salt), 1), CHIP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(other.Generate(1000, chip::ByteSpan(salt, 15), 1), CHIP_ERROR_INVALID_ARGUMENT);
}

TEST_F(CryptoTest, DigestsMatchKnownAnswers) {
    uint8_t digest[32];
    ASSERT_EQ(Hash_SHA256(reinterpret_cast<const uint8_t*>("abc"), 3, digest), CHIP_NO_ERROR);
    // These are the first and last bytes of the well-known SHA-256 digest of "abc".
    EXPECT_EQ(digest[0], 0xBA);
    EXPECT_EQ(digest[31], 0xAD);
    Hash_SHA256_stream stream;
    ASSERT_EQ(stream.Begin(), CHIP_NO_ERROR);
    // Splitting the input across AddData calls must give the same digest as hashing it in one
    // call.
    stream.AddData(chip::ByteSpan(reinterpret_cast<const uint8_t*>("a"), 1));
    stream.AddData(chip::ByteSpan(reinterpret_cast<const uint8_t*>("bc"), 2));
    uint8_t streamed[32];
    chip::MutableByteSpan out(streamed);
    ASSERT_EQ(stream.Finish(out), CHIP_NO_ERROR);
    EXPECT_EQ(std::memcmp(digest, streamed, 32), 0);

    uint8_t key[16] = {};
    uint8_t nonce[13] = {};
    uint8_t plain[5] = {'h', 'e', 'l', 'l', 'o'};
    uint8_t cipher[5];
    uint8_t tag[16];
    // There is no associated data (null with length 0), a 13-byte nonce and a 16-byte tag.
    ASSERT_EQ(AES_CCM_encrypt(plain, 5, nullptr, 0, key, 16, nonce, 13, cipher, tag, 16),
              CHIP_NO_ERROR);
    uint8_t back[5];
    ASSERT_EQ(AES_CCM_decrypt(cipher, 5, nullptr, 0, tag, 16, key, 16, nonce, 13, back),
              CHIP_NO_ERROR);
    EXPECT_EQ(std::memcmp(back, plain, 5), 0);
    // Flipping one tag bit must make decryption fail with an integrity error rather than return
    // plaintext.
    tag[0] ^= 1;
    EXPECT_EQ(AES_CCM_decrypt(cipher, 5, nullptr, 0, tag, 16, key, 16, nonce, 13, back),
              CHIP_ERROR_INTEGRITY_CHECK_FAILED);
}

}  // namespace
