// Cryptography of the Matter stack: P-256 keys, ECDSA and ECDH over TinyCrypt's micro-ECC; SHA-256,
// HMAC, HKDF, PBKDF2 and AES-CCM over Mbed TLS; random bytes from the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "matter/core/CHIPError.h"
#include "matter/support/Span.h"

namespace chip::Crypto {

inline constexpr size_t kSHA256_Hash_Length = 32;
inline constexpr size_t kP256_FE_Length = 32;
inline constexpr size_t kP256_PrivateKey_Length = 32;
inline constexpr size_t kP256_PublicKey_Length = 65;  // 0x04, X, Y
inline constexpr size_t kP256_ECDSA_Signature_Length_Raw = 64;
inline constexpr size_t kMax_ECDSA_Signature_Length_Der = 72;
inline constexpr size_t kP256_ECDH_Secret_Length = 32;
inline constexpr size_t kP256_SerializedKeypair_Length =
    kP256_PublicKey_Length + kP256_PrivateKey_Length;
inline constexpr size_t kAES_CCM128_Key_Length = 16;
inline constexpr size_t kSpake2p_WS_Length = kP256_FE_Length + 8;
inline constexpr size_t kSpake2p_VerifierSerialized_Length =
    kP256_FE_Length + kP256_PublicKey_Length;
inline constexpr size_t kSpake2p_Min_PBKDF_Salt_Length = 16;
inline constexpr size_t kSpake2p_Max_PBKDF_Salt_Length = 32;
inline constexpr uint32_t kSpake2p_Min_PBKDF_Iterations = 1000;
inline constexpr uint32_t kSpake2p_Max_PBKDF_Iterations = 100000;

// The platform's random source. Null buffer or zero length: CHIP_ERROR_INVALID_ARGUMENT.
CHIP_ERROR DRBG_get_bytes(uint8_t* out_buffer, size_t out_length);

// DER ECDSA signature (SEQUENCE of two INTEGERs) to raw r||s with `fe_length`-byte elements.
CHIP_ERROR EcdsaAsn1SignatureToRaw(size_t fe_length, const ByteSpan& asn1_sig,
                                   MutableByteSpan& out_raw_sig);

CHIP_ERROR Hash_SHA256(const uint8_t* data, size_t data_length, uint8_t* out_buffer);

class Hash_SHA256_stream {
  public:
    Hash_SHA256_stream();
    ~Hash_SHA256_stream();
    Hash_SHA256_stream(const Hash_SHA256_stream&) = delete;
    Hash_SHA256_stream& operator=(const Hash_SHA256_stream&) = delete;
    CHIP_ERROR Begin();
    CHIP_ERROR AddData(const ByteSpan data);
    // `out_buffer` must hold 32 bytes; it shrinks to 32.
    CHIP_ERROR Finish(MutableByteSpan& out_buffer);
    void Clear();

  private:
    alignas(8) uint8_t mContext[128];
};

class HMAC_sha {
  public:
    CHIP_ERROR HMAC_SHA256(const uint8_t* key, size_t key_length, const uint8_t* message,
                           size_t message_length, uint8_t* out_buffer, size_t out_length);
};

class HKDF_sha {
  public:
    CHIP_ERROR HKDF_SHA256(const uint8_t* secret, size_t secret_length, const uint8_t* salt,
                           size_t salt_length, const uint8_t* info, size_t info_length,
                           uint8_t* out_buffer, size_t out_length);
};

class PBKDF2_sha256 {
  public:
    CHIP_ERROR pbkdf2_sha256(const uint8_t* password, size_t plen, const uint8_t* salt, size_t slen,
                             unsigned int iteration_count, uint32_t key_length, uint8_t* output);
};

// AES-CCM with a 128-bit key.
CHIP_ERROR AES_CCM_encrypt(const uint8_t* plaintext, size_t plaintext_length, const uint8_t* aad,
                           size_t aad_length, const uint8_t* key, size_t key_length,
                           const uint8_t* nonce, size_t nonce_length, uint8_t* ciphertext,
                           uint8_t* tag, size_t tag_length);
CHIP_ERROR AES_CCM_decrypt(const uint8_t* ciphertext, size_t ciphertext_length, const uint8_t* aad,
                           size_t aad_length, const uint8_t* tag, size_t tag_length,
                           const uint8_t* key, size_t key_length, const uint8_t* nonce,
                           size_t nonce_length, uint8_t* plaintext);

// A fixed-capacity byte buffer with a current length.
template <size_t Capacity>
class SensitiveDataFixedBuffer {
  public:
    ~SensitiveDataFixedBuffer() { std::memset(mBytes, 0, sizeof(mBytes)); }
    uint8_t* Bytes() { return mBytes; }
    const uint8_t* ConstBytes() const { return mBytes; }
    size_t Length() const { return mLength; }
    CHIP_ERROR SetLength(size_t length) {
        if (length > Capacity) {
            return CHIP_ERROR_INVALID_ARGUMENT;
        }
        mLength = length;
        return CHIP_NO_ERROR;
    }

  private:
    uint8_t mBytes[Capacity] = {};
    size_t mLength = 0;
};

class P256ECDSASignature : public SensitiveDataFixedBuffer<kP256_ECDSA_Signature_Length_Raw> {};
class P256ECDHDerivedSecret : public SensitiveDataFixedBuffer<kP256_ECDH_Secret_Length> {};
class P256SerializedKeypair : public SensitiveDataFixedBuffer<kP256_SerializedKeypair_Length> {};

class P256PublicKey {
  public:
    P256PublicKey() = default;
    explicit P256PublicKey(const uint8_t (&bytes)[kP256_PublicKey_Length]) {
        std::memcpy(mBytes, bytes, sizeof(mBytes));
    }
    explicit P256PublicKey(ByteSpan bytes) {
        if (bytes.size() == kP256_PublicKey_Length) {
            std::memcpy(mBytes, bytes.data(), sizeof(mBytes));
        }
    }
    static constexpr size_t Length() { return kP256_PublicKey_Length; }
    uint8_t* Bytes() { return mBytes; }
    const uint8_t* ConstBytes() const { return mBytes; }
    bool IsUncompressed() const { return mBytes[0] == 0x04; }
    bool Matches(const P256PublicKey& other) const {
        return std::memcmp(mBytes, other.mBytes, sizeof(mBytes)) == 0;
    }
    // SHA-256 of `message`, then ECDSA verification of the raw r||s signature.
    CHIP_ERROR ECDSA_validate_msg_signature(const uint8_t* message, size_t message_length,
                                            const P256ECDSASignature& signature) const;
    CHIP_ERROR ECDSA_validate_hash_signature(const uint8_t* hash, size_t hash_length,
                                             const P256ECDSASignature& signature) const;

  private:
    uint8_t mBytes[kP256_PublicKey_Length] = {};
};

enum class ECPKeyTarget : uint8_t { ECDH = 0, ECDSA = 1 };

// A software P-256 key pair (operational keys of fabrics).
class P256Keypair {
  public:
    P256Keypair() = default;
    ~P256Keypair() { Clear(); }
    P256Keypair(const P256Keypair&) = delete;
    P256Keypair& operator=(const P256Keypair&) = delete;

    // Generates a new key pair from the random source.
    CHIP_ERROR Initialize(ECPKeyTarget key_target);
    // 97 bytes: the 65-byte public key, then the 32-byte private key.
    CHIP_ERROR Serialize(P256SerializedKeypair& output) const;
    // Any other length than 97 bytes: CHIP_ERROR_INVALID_ARGUMENT.
    CHIP_ERROR Deserialize(P256SerializedKeypair& input);
    // SHA-256 of the message, then a raw r||s signature.
    CHIP_ERROR ECDSA_sign_msg(const uint8_t* message, size_t message_length,
                              P256ECDSASignature& out_signature) const;
    CHIP_ERROR ECDH_derive_secret(const P256PublicKey& remote_public_key,
                                  P256ECDHDerivedSecret& out_secret) const;
    const P256PublicKey& Pubkey() const { return mPublicKey; }
    bool IsInitialized() const { return mInitialized; }
    void Clear();

  private:
    P256PublicKey mPublicKey;
    uint8_t mPrivateKey[kP256_PrivateKey_Length] = {};
    bool mInitialized = false;
};

// The SPAKE2+ verifier of a passcode: w0 (32 bytes) and L = w1*G (65 bytes).
class Spake2pVerifier {
  public:
    // w0s||w1s = PBKDF2-SHA256(passcode as 4 little-endian bytes, salt, iterations, 80 bytes);
    // w0 = w0s mod n, w1 = w1s mod n.
    CHIP_ERROR Generate(uint32_t pbkdf2IterCount, const ByteSpan& salt, uint32_t setupPin);
    // 97 bytes: w0 then L.
    CHIP_ERROR Serialize(MutableByteSpan& outSerialized) const;
    CHIP_ERROR Deserialize(const ByteSpan& inSerialized);
    bool Matches(const Spake2pVerifier& other) const;

    uint8_t mW0[kP256_FE_Length] = {};
    uint8_t mL[kP256_PublicKey_Length] = {};
};

// Constant-time comparison.
bool IsBufferContentEqualConstantTime(const void* a, const void* b, size_t length);

}  // namespace chip::Crypto
