// The crypto layer: P-256 over TinyCrypt's micro-ECC, digests, MACs, key derivation and AES-CCM
// over Mbed TLS.
#include <mbedtls/bignum.h>
#include <mbedtls/ccm.h>
#include <mbedtls/ecp.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <cstring>

#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/support/CodeUtils.h"
#include "tinycrypt/ecc.h"
#include "tinycrypt/ecc_dh.h"
#include "tinycrypt/ecc_dsa.h"

namespace chip::Crypto {
namespace {

// Implements the crypto layer: P-256 keys, ECDSA and ECDH with micro-ECC, and SHA-256, HMAC, HKDF,
// PBKDF2 and AES-CCM with Mbed TLS. The SHA-256 stream keeps its Mbed TLS context inside the
// object's own raw storage, and this assertion checks at compile time that the context fits.
// P256Keypair gates signing, key agreement and serialization on mInitialized, which Initialize or
// Deserialize set and Clear drops. Spake2pVerifier::Generate derives w0 and L through PBKDF2,
// reduce_mod_order and micro-ECC; Serialize, Deserialize and Matches then work on those two
// fields. Points are stored with a leading 0x04 byte, while micro-ECC takes the 64 bytes after it.
static_assert(sizeof(mbedtls_sha256_context) <= 128, "stream context does not fit");

// The storage is reinterpreted in place, and every stream method reaches the context through here.
mbedtls_sha256_context* sha_context(uint8_t* storage) {
    return reinterpret_cast<mbedtls_sha256_context*>(storage);
}

// Reads one DER length; false when malformed or beyond `end`.
bool read_der_length(const uint8_t*& cursor, const uint8_t* end, size_t& length) {
    if (cursor >= end) {
        return false;
    }
    const uint8_t first = *cursor++;
    // Accepts the short form (below 0x80) or 0x81 followed by one length byte; 81 90, for example,
    // gives 144. Longer forms are rejected.
    if (first < 0x80) {
        length = first;
    } else if (first == 0x81) {
        if (cursor >= end) {
            return false;
        }
        length = *cursor++;
    } else {
        return false;  // signatures are short
    }
    // The length must also fit in the bytes left after it, so callers can advance by it without
    // further bounds checks.
    return length <= static_cast<size_t>(end - cursor);
}

// Copies a DER INTEGER into a big-endian field element of `fe_length` bytes.
bool read_der_integer(const uint8_t*& cursor, const uint8_t* end, uint8_t* out, size_t fe_length) {
    // The tag must be INTEGER (0x02), and the length below must be non-zero.
    if (cursor >= end || *cursor++ != 0x02) {
        return false;
    }
    size_t length = 0;
    if (!read_der_length(cursor, end, length) || length == 0) {
        return false;
    }
    const uint8_t* value = cursor;
    // The cursor passes the whole encoded integer before padding is stripped, so it ends just
    // after this element.
    cursor += length;
    // A 33-byte r starting with 00, for example, becomes 32 bytes. An all-zero integer strips to
    // length 0 and writes only zeros.
    while (length > 0 && *value == 0) {  // sign padding
        ++value;
        --length;
    }
    if (length > fe_length) {
        return false;
    }
    // Left-pads with zeros to fe_length so that r and s each fill a fixed-size big-endian slot.
    std::memset(out, 0, fe_length - length);
    std::memcpy(out + (fe_length - length), value, length);
    return true;
}

// value mod n of P-256 for a big-endian number.
CHIP_ERROR reduce_mod_order(const uint8_t* value, size_t length, uint8_t* out) {
    mbedtls_ecp_group group;
    mbedtls_mpi number;
    mbedtls_mpi reduced;
    mbedtls_ecp_group_init(&group);
    mbedtls_mpi_init(&number);
    mbedtls_mpi_init(&reduced);
    // The chain stops at the first failing step, and the three objects are freed either way. The
    // output is always kP256_FE_Length bytes, zero-padded on the left.
    const bool ok = mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
                    mbedtls_mpi_read_binary(&number, value, length) == 0 &&
                    mbedtls_mpi_mod_mpi(&reduced, &number, &group.N) == 0 &&
                    mbedtls_mpi_write_binary(&reduced, out, kP256_FE_Length) == 0;
    mbedtls_mpi_free(&reduced);
    mbedtls_mpi_free(&number);
    mbedtls_ecp_group_free(&group);
    return ok ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

}  // namespace

bool IsBufferContentEqualConstantTime(const void* a, const void* b, size_t length) {
    const auto* left = static_cast<const uint8_t*>(a);
    const auto* right = static_cast<const uint8_t*>(b);
    uint8_t difference = 0;
    // There is no early exit, so every byte is visited and the time depends only on length. Length
    // 0 returns true.
    for (size_t i = 0; i < length; ++i) {
        difference = static_cast<uint8_t>(difference | (left[i] ^ right[i]));
    }
    return difference == 0;
}

// Turns a DER SEQUENCE of INTEGER r and INTEGER s into r||s of 2 × fe_length bytes.
CHIP_ERROR EcdsaAsn1SignatureToRaw(size_t fe_length, const ByteSpan& asn1_sig,
                                   MutableByteSpan& out_raw_sig) {
    VerifyOrReturnError(fe_length > 0 && out_raw_sig.size() >= 2 * fe_length,
                        CHIP_ERROR_BUFFER_TOO_SMALL);
    const uint8_t* cursor = asn1_sig.data();
    const uint8_t* end = asn1_sig.data() + asn1_sig.size();
    VerifyOrReturnError(cursor != nullptr && cursor < end && *cursor++ == 0x30,
                        CHIP_ERROR_INVALID_ARGUMENT);
    size_t sequence = 0;
    // The SEQUENCE length must cover exactly the rest of the input, so trailing bytes are
    // rejected.
    VerifyOrReturnError(
        read_der_length(cursor, end, sequence) && sequence == static_cast<size_t>(end - cursor),
        CHIP_ERROR_INVALID_ARGUMENT);
    // Room for two 66-byte field elements, the largest fe_length accepted.
    uint8_t raw[2 * 66];
    VerifyOrReturnError(fe_length <= 66, CHIP_ERROR_INVALID_ARGUMENT);
    // The two integers must consume the sequence exactly.
    VerifyOrReturnError(read_der_integer(cursor, end, raw, fe_length) &&
                            read_der_integer(cursor, end, raw + fe_length, fe_length) &&
                            cursor == end,
                        CHIP_ERROR_INVALID_ARGUMENT);
    // out_raw_sig is written only after both integers have parsed.
    std::memcpy(out_raw_sig.data(), raw, 2 * fe_length);
    out_raw_sig.reduce_size(2 * fe_length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Hash_SHA256(const uint8_t* data, size_t data_length, uint8_t* out_buffer) {
    VerifyOrReturnError(out_buffer != nullptr && (data != nullptr || data_length == 0),
                        CHIP_ERROR_INVALID_ARGUMENT);
    // Null data is allowed only with zero length. The final 0 selects SHA-256 rather than SHA-224.
    return mbedtls_sha256_ret(data, data_length, out_buffer, 0) == 0 ? CHIP_NO_ERROR
                                                                     : CHIP_ERROR_INTERNAL;
}

Hash_SHA256_stream::Hash_SHA256_stream() {
    // Initialized here so that Clear from the destructor is valid even if Begin never ran.
    mbedtls_sha256_init(sha_context(mContext));
}

Hash_SHA256_stream::~Hash_SHA256_stream() {
    Clear();
}

CHIP_ERROR Hash_SHA256_stream::Begin() {
    // Re-initializes so a stream can be reused after Finish or Clear. Begin must precede AddData.
    mbedtls_sha256_init(sha_context(mContext));
    return mbedtls_sha256_starts_ret(sha_context(mContext), 0) == 0 ? CHIP_NO_ERROR
                                                                    : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR Hash_SHA256_stream::AddData(const ByteSpan data) {
    return mbedtls_sha256_update_ret(sha_context(mContext), data.data(), data.size()) == 0
               ? CHIP_NO_ERROR
               : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR Hash_SHA256_stream::Finish(MutableByteSpan& out_buffer) {
    // Writes 32 bytes and trims out_buffer to them.
    VerifyOrReturnError(out_buffer.size() >= kSHA256_Hash_Length, CHIP_ERROR_BUFFER_TOO_SMALL);
    VerifyOrReturnError(mbedtls_sha256_finish_ret(sha_context(mContext), out_buffer.data()) == 0,
                        CHIP_ERROR_INTERNAL);
    out_buffer.reduce_size(kSHA256_Hash_Length);
    return CHIP_NO_ERROR;
}

void Hash_SHA256_stream::Clear() {
    // Frees and then zeroizes the storage so no hash state remains; Begin must be called again
    // before reuse.
    mbedtls_sha256_free(sha_context(mContext));
    mbedtls_platform_zeroize(mContext, sizeof(mContext));
}

CHIP_ERROR HMAC_sha::HMAC_SHA256(const uint8_t* key, size_t key_length, const uint8_t* message,
                                 size_t message_length, uint8_t* out_buffer, size_t out_length) {
    // The key must be non-empty, and the output must be exactly one SHA-256 digest.
    VerifyOrReturnError(key != nullptr && key_length > 0 && out_buffer != nullptr &&
                            out_length == kSHA256_Hash_Length,
                        CHIP_ERROR_INVALID_ARGUMENT);
    return mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, key_length, message,
                           message_length, out_buffer) == 0
               ? CHIP_NO_ERROR
               : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR HKDF_sha::HKDF_SHA256(const uint8_t* secret, size_t secret_length, const uint8_t* salt,
                                 size_t salt_length, const uint8_t* info, size_t info_length,
                                 uint8_t* out_buffer, size_t out_length) {
    VerifyOrReturnError(
        secret != nullptr && secret_length > 0 && out_buffer != nullptr && out_length > 0,
        CHIP_ERROR_INVALID_ARGUMENT);
    // Mbed TLS takes the salt before the input key material, so the arguments are reordered
    // against this method's parameters. Salt and info may be empty.
    return mbedtls_hkdf(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), salt, salt_length, secret,
                        secret_length, info, info_length, out_buffer, out_length) == 0
               ? CHIP_NO_ERROR
               : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR PBKDF2_sha256::pbkdf2_sha256(const uint8_t* password, size_t plen, const uint8_t* salt,
                                        size_t slen, unsigned int iteration_count,
                                        uint32_t key_length, uint8_t* output) {
    VerifyOrReturnError(password != nullptr && salt != nullptr && output != nullptr &&
                            iteration_count > 0 && key_length > 0,
                        CHIP_ERROR_INVALID_ARGUMENT);
    mbedtls_md_context_t context;
    mbedtls_md_init(&context);
    // The final argument 1 enables HMAC in the context, which PBKDF2 needs.
    int result = mbedtls_md_setup(&context, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
    if (result == 0) {
        result = mbedtls_pkcs5_pbkdf2_hmac(&context, password, plen, salt, slen, iteration_count,
                                           key_length, output);
    }
    // The context is freed on every path, including a setup failure.
    mbedtls_md_free(&context);
    return result == 0 ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR AES_CCM_encrypt(const uint8_t* plaintext, size_t plaintext_length, const uint8_t* aad,
                           size_t aad_length, const uint8_t* key, size_t key_length,
                           const uint8_t* nonce, size_t nonce_length, uint8_t* ciphertext,
                           uint8_t* tag, size_t tag_length) {
    // Only 128-bit keys pass, matching the 128 given to setkey below.
    VerifyOrReturnError(key != nullptr && key_length == kAES_CCM128_Key_Length &&
                            nonce != nullptr && tag != nullptr &&
                            (plaintext != nullptr || plaintext_length == 0),
                        CHIP_ERROR_INVALID_ARGUMENT);
    mbedtls_ccm_context context;
    mbedtls_ccm_init(&context);
    int result = mbedtls_ccm_setkey(&context, MBEDTLS_CIPHER_ID_AES, key, 128);
    if (result == 0) {
        result = mbedtls_ccm_encrypt_and_tag(&context, plaintext_length, nonce, nonce_length, aad,
                                             aad_length, plaintext, ciphertext, tag, tag_length);
    }
    mbedtls_ccm_free(&context);
    return result == 0 ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR AES_CCM_decrypt(const uint8_t* ciphertext, size_t ciphertext_length, const uint8_t* aad,
                           size_t aad_length, const uint8_t* tag, size_t tag_length,
                           const uint8_t* key, size_t key_length, const uint8_t* nonce,
                           size_t nonce_length, uint8_t* plaintext) {
    VerifyOrReturnError(key != nullptr && key_length == kAES_CCM128_Key_Length &&
                            nonce != nullptr && tag != nullptr &&
                            (ciphertext != nullptr || ciphertext_length == 0),
                        CHIP_ERROR_INVALID_ARGUMENT);
    mbedtls_ccm_context context;
    mbedtls_ccm_init(&context);
    int result = mbedtls_ccm_setkey(&context, MBEDTLS_CIPHER_ID_AES, key, 128);
    if (result == 0) {
        result = mbedtls_ccm_auth_decrypt(&context, ciphertext_length, nonce, nonce_length, aad,
                                          aad_length, ciphertext, plaintext, tag, tag_length);
    }
    mbedtls_ccm_free(&context);
    // A tag mismatch is reported separately from other errors, so callers can tell rejected data
    // from setup failures.
    if (result == MBEDTLS_ERR_CCM_AUTH_FAILED) {
        return CHIP_ERROR_INTEGRITY_CHECK_FAILED;
    }
    return result == 0 ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR P256PublicKey::ECDSA_validate_msg_signature(const uint8_t* message,
                                                       size_t message_length,
                                                       const P256ECDSASignature& signature) const {
    uint8_t hash[kSHA256_Hash_Length];
    ReturnErrorOnFailure(Hash_SHA256(message, message_length, hash));
    // Hashes the message with SHA-256, then checks the digest.
    return ECDSA_validate_hash_signature(hash, sizeof(hash), signature);
}

CHIP_ERROR P256PublicKey::ECDSA_validate_hash_signature(const uint8_t* hash, size_t hash_length,
                                                        const P256ECDSASignature& signature) const {
    // The signature must be raw r||s and the key uncompressed.
    VerifyOrReturnError(hash != nullptr && hash_length == kSHA256_Hash_Length &&
                            signature.Length() == kP256_ECDSA_Signature_Length_Raw &&
                            IsUncompressed(),
                        CHIP_ERROR_INVALID_ARGUMENT);
    // mBytes + 1 skips the 0x04 prefix. A failed check returns CHIP_ERROR_INVALID_ARGUMENT, not a
    // separate signature error.
    return uECC_verify(mBytes + 1, hash, static_cast<unsigned>(hash_length), signature.ConstBytes(),
                       uECC_secp256r1()) == 1
               ? CHIP_NO_ERROR
               : CHIP_ERROR_INVALID_ARGUMENT;
}

CHIP_ERROR P256Keypair::Initialize(ECPKeyTarget /*key_target*/) {
    // Clear runs first so that a failed generation leaves the keypair uninitialized.
    Clear();
    uint8_t* publicKey = mPublicKey.Bytes();
    // micro-ECC writes X||Y after this prefix byte.
    publicKey[0] = 0x04;
    VerifyOrReturnError(
        uECC_make_key(publicKey + 1, mPrivateKey, uECC_secp256r1()) == TC_CRYPTO_SUCCESS,
        CHIP_ERROR_INTERNAL);
    mInitialized = true;
    return CHIP_NO_ERROR;
}

CHIP_ERROR P256Keypair::Serialize(P256SerializedKeypair& output) const {
    VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
    std::memcpy(output.Bytes(), mPublicKey.ConstBytes(), kP256_PublicKey_Length);
    // The layout is the 65-byte public key followed by the 32-byte private key.
    std::memcpy(output.Bytes() + kP256_PublicKey_Length, mPrivateKey, kP256_PrivateKey_Length);
    return output.SetLength(kP256_SerializedKeypair_Length);
}

CHIP_ERROR P256Keypair::Deserialize(P256SerializedKeypair& input) {
    VerifyOrReturnError(input.Length() == kP256_SerializedKeypair_Length,
                        CHIP_ERROR_INVALID_ARGUMENT);
    const uint8_t* bytes = input.ConstBytes();
    VerifyOrReturnError(bytes[0] == 0x04, CHIP_ERROR_INVALID_ARGUMENT);
    // The public key must be the one of the private key.
    uint8_t computed[2 * kP256_FE_Length];
    // The public key is recomputed from the private key and compared before Clear, so a mismatched
    // input leaves the current key in place.
    VerifyOrReturnError(uECC_compute_public_key(bytes + kP256_PublicKey_Length, computed,
                                                uECC_secp256r1()) == TC_CRYPTO_SUCCESS &&
                            std::memcmp(computed, bytes + 1, sizeof(computed)) == 0,
                        CHIP_ERROR_INVALID_ARGUMENT);
    Clear();
    std::memcpy(mPublicKey.Bytes(), bytes, kP256_PublicKey_Length);
    std::memcpy(mPrivateKey, bytes + kP256_PublicKey_Length, kP256_PrivateKey_Length);
    mInitialized = true;
    return CHIP_NO_ERROR;
}

CHIP_ERROR P256Keypair::ECDSA_sign_msg(const uint8_t* message, size_t message_length,
                                       P256ECDSASignature& out_signature) const {
    VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
    uint8_t hash[kSHA256_Hash_Length];
    ReturnErrorOnFailure(Hash_SHA256(message, message_length, hash));
    // Signs the SHA-256 digest; the result is raw r||s of kP256_ECDSA_Signature_Length_Raw bytes.
    VerifyOrReturnError(uECC_sign(mPrivateKey, hash, sizeof(hash), out_signature.Bytes(),
                                  uECC_secp256r1()) == TC_CRYPTO_SUCCESS,
                        CHIP_ERROR_INTERNAL);
    return out_signature.SetLength(kP256_ECDSA_Signature_Length_Raw);
}

CHIP_ERROR P256Keypair::ECDH_derive_secret(const P256PublicKey& remote_public_key,
                                           P256ECDHDerivedSecret& out_secret) const {
    VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(remote_public_key.IsUncompressed(), CHIP_ERROR_INVALID_ARGUMENT);
    // A remote point that micro-ECC refuses gives CHIP_ERROR_INVALID_ARGUMENT.
    VerifyOrReturnError(
        uECC_shared_secret(remote_public_key.ConstBytes() + 1, mPrivateKey, out_secret.Bytes(),
                           uECC_secp256r1()) == TC_CRYPTO_SUCCESS,
        CHIP_ERROR_INVALID_ARGUMENT);
    return out_secret.SetLength(kP256_ECDH_Secret_Length);
}

void P256Keypair::Clear() {
    // Only the private key is wiped; the public key bytes remain.
    mbedtls_platform_zeroize(mPrivateKey, sizeof(mPrivateKey));
    mInitialized = false;
}

CHIP_ERROR Spake2pVerifier::Generate(uint32_t pbkdf2IterCount, const ByteSpan& salt,
                                     uint32_t setupPin) {
    VerifyOrReturnError(salt.size() >= kSpake2p_Min_PBKDF_Salt_Length &&
                            salt.size() <= kSpake2p_Max_PBKDF_Salt_Length &&
                            pbkdf2IterCount >= kSpake2p_Min_PBKDF_Iterations &&
                            pbkdf2IterCount <= kSpake2p_Max_PBKDF_Iterations,
                        CHIP_ERROR_INVALID_ARGUMENT);
    // The pin enters PBKDF2 as 4 little-endian bytes; 0x01020304, for example, gives 04 03 02 01.
    const uint8_t pin[4] = {static_cast<uint8_t>(setupPin), static_cast<uint8_t>(setupPin >> 8),
                            static_cast<uint8_t>(setupPin >> 16),
                            static_cast<uint8_t>(setupPin >> 24)};
    // One PBKDF2 output split into two halves: the first for w0 and the second for w1.
    uint8_t ws[2 * kSpake2p_WS_Length];
    PBKDF2_sha256 pbkdf2;
    ReturnErrorOnFailure(pbkdf2.pbkdf2_sha256(pin, sizeof(pin), salt.data(), salt.size(),
                                              pbkdf2IterCount, sizeof(ws), ws));
    uint8_t w1[kP256_FE_Length];
    // Each half is reduced modulo the P-256 group order to a kP256_FE_Length scalar. The second
    // reduction runs only if the first succeeded.
    CHIP_ERROR err = reduce_mod_order(ws, kSpake2p_WS_Length, mW0);
    if (err == CHIP_NO_ERROR) {
        err = reduce_mod_order(ws + kSpake2p_WS_Length, kSpake2p_WS_Length, w1);
    }
    if (err == CHIP_NO_ERROR) {
        mL[0] = 0x04;
        // L is w1 times the generator, stored uncompressed.
        err = uECC_compute_public_key(w1, mL + 1, uECC_secp256r1()) == TC_CRYPTO_SUCCESS
                  ? CHIP_NO_ERROR
                  : CHIP_ERROR_INTERNAL;
    }
    // The intermediate secrets are wiped on success and failure alike.
    mbedtls_platform_zeroize(ws, sizeof(ws));
    mbedtls_platform_zeroize(w1, sizeof(w1));
    return err;
}

CHIP_ERROR Spake2pVerifier::Serialize(MutableByteSpan& outSerialized) const {
    VerifyOrReturnError(outSerialized.size() >= kSpake2p_VerifierSerialized_Length,
                        CHIP_ERROR_BUFFER_TOO_SMALL);
    // The serialized form is w0 followed by L.
    std::memcpy(outSerialized.data(), mW0, sizeof(mW0));
    std::memcpy(outSerialized.data() + sizeof(mW0), mL, sizeof(mL));
    outSerialized.reduce_size(kSpake2p_VerifierSerialized_Length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2pVerifier::Deserialize(const ByteSpan& inSerialized) {
    // Only the exact serialized length is accepted.
    VerifyOrReturnError(inSerialized.size() == kSpake2p_VerifierSerialized_Length,
                        CHIP_ERROR_INVALID_ARGUMENT);
    std::memcpy(mW0, inSerialized.data(), sizeof(mW0));
    std::memcpy(mL, inSerialized.data() + sizeof(mW0), sizeof(mL));
    return CHIP_NO_ERROR;
}

bool Spake2pVerifier::Matches(const Spake2pVerifier& other) const {
    // Each field is compared in constant time.
    return IsBufferContentEqualConstantTime(mW0, other.mW0, sizeof(mW0)) &&
           IsBufferContentEqualConstantTime(mL, other.mL, sizeof(mL));
}

}  // namespace chip::Crypto
