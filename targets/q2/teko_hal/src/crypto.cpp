// AES, ECDSA, wrapping and the TRNG on the NWP; public keys and CSRs through Mbed TLS.
#include "teko_hal/crypto.h"

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_csr.h>
#include <psa/crypto.h>

#include <cstdlib>
#include <cstring>

#include "nwp/crypto.h"
#include "teko/core/check.h"
#include "teko/core/log.h"

// Build settings (keys.cmake).
#ifndef TEKO_HAL_CRYPTO_WRAP_IV
#error "TEKO_HAL_CRYPTO_WRAP_IV must be set by the build"
#endif
#ifndef TEKO_HAL_CRYPTO_TRNG_KEY
#error "TEKO_HAL_CRYPTO_TRNG_KEY must be set by the build"
#endif

// Holds the vendor AES configuration, including a copy of the key bytes and the wrap IV. aes_init
// fills it, each encrypt call rewrites its message and IV pointers, and deinit zeroes it before
// freeing.
struct TekoHalCryptoAes {
    sl_si91x_aes_config_t config;
};

// The config's private_key pointer is set to this struct's own private_key array, so the object
// must stay alive and unmoved for as long as it signs.
struct TekoHalCryptoEcdsaSign {
    sl_si91x_ecdsa_config_t config;
    uint8_t private_key[32];  // the key's data (plain or wrapped), zeroed at the end
};

namespace {

constexpr const char* kTag = "Crypto";
constexpr char kWrapIv[] = TEKO_HAL_CRYPTO_WRAP_IV;
// Requires exactly SL_SI91X_IV_SIZE characters plus the terminator, because set_wrap_iv copies
// that many bytes without the terminator.
static_assert(sizeof(kWrapIv) == SL_SI91X_IV_SIZE + 1, "the wrap IV is 16 characters");
constexpr uint32_t kTrngKey[SL_SI91X_TRNG_KEY_WORDS] = {TEKO_HAL_CRYPTO_TRNG_KEY};
// The number of TRNG reads tried while the driver keeps reporting duplicate entropy.
constexpr uint32_t kTrngDraws = 10;
// The CSR DER is written into a scratch buffer of this size and is copied into a key record only
// if it fits there.
constexpr size_t kCsrBufferSize = 2048;
// Wrapped non-HMAC keys are one 32-byte blob.
constexpr uint16_t kWrappedKeySize = 32;

// Relies on the HMAC key types being consecutive from Sha1 to Sha512. The wrap code uses the same
// order to turn a type's offset from Sha1 into the vendor HMAC mode.
bool is_hmac(TekoHalCryptoKeyType type) {
    return type >= TekoHalCryptoKeyTypeHmacSha1 && type <= TekoHalCryptoKeyTypeHmacSha512;
}

// A result of 0 marks a type that cannot be generated from random bytes, such as a public key or a
// CSR, and gen_random_key rejects those types.
size_t random_key_length(TekoHalCryptoKeyType type) {
    switch (type) {
        case TekoHalCryptoKeyTypeAes128:
            return 16;
        case TekoHalCryptoKeyTypeAes192:
            return 24;
        case TekoHalCryptoKeyTypeAes256:
        case TekoHalCryptoKeyTypeHmacSha256:
        case TekoHalCryptoKeyTypeEcdsaPriv256:
            return 32;
        case TekoHalCryptoKeyTypeHmacSha1:
            return 20;
        case TekoHalCryptoKeyTypeHmacSha384:
            return 48;
        case TekoHalCryptoKeyTypeHmacSha512:
            return 64;
        case TekoHalCryptoKeyTypeEcdsaPriv224:
            return 28;
        default:
            return 0;
    }
}

void set_wrap_iv(uint8_t* iv) {
    std::memcpy(iv, kWrapIv, SL_SI91X_IV_SIZE);
}

// Called before every PSA use instead of once at startup. PSA allows psa_crypto_init to be called
// repeatedly.
bool psa_ready() {
    psa_status_t status = psa_crypto_init();
    if (status != PSA_SUCCESS) {
        TEKO_LOG_E(kTag, "PSA crypto library initialization failed with error: %ld",
                   static_cast<long>(status));
        return false;
    }
    TEKO_LOG_D(kTag, "PSA crypto library initialization Success");
    return true;
}

// Imports the raw private scalar as a SECP R1 key pair of 224 bits for P-224 and 256 bits
// otherwise. The attributes are reset on both outcomes. On success, the caller must release the id
// with psa_destroy.
bool psa_import_private(const TekoHalCryptoKey* key, psa_key_usage_t usage, psa_key_id_t* id) {
    psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
    psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
    psa_set_key_bits(&attributes, key->type == TekoHalCryptoKeyTypeEcdsaPriv224 ? 224 : 256);
    psa_set_key_usage_flags(&attributes, usage);
    psa_set_key_algorithm(&attributes, PSA_ALG_ECDSA(PSA_ALG_SHA_256));
    psa_status_t status = psa_import_key(&attributes, key->data, key->length, id);
    psa_reset_key_attributes(&attributes);
    if (status != PSA_SUCCESS) {
        TEKO_LOG_E(kTag, "Import Key failed with error: status %ld", static_cast<long>(status));
        return false;
    }
    TEKO_LOG_D(kTag, "Import Key success");
    return true;
}

bool psa_destroy(psa_key_id_t id) {
    psa_status_t status = psa_destroy_key(id);
    if (status != PSA_SUCCESS) {
        TEKO_LOG_E(kTag, "Destroy Key failed with error : %ld", static_cast<long>(status));
        return false;
    }
    TEKO_LOG_D(kTag, "Destroy Key Success");
    return true;
}

// Wrapped keys are refused because PSA needs the plain scalar. allow_224 lets public-key
// derivation accept P-224, while the CSR path takes P-256 only.
bool unwrapped_ecdsa_private(const TekoHalCryptoKey* key, bool allow_224) {
    if (teko_hal_crypto_key_is_wrapped(key)) {
        return false;
    }
    return key->type == TekoHalCryptoKeyTypeEcdsaPriv256 ||
           (allow_224 && key->type == TekoHalCryptoKeyTypeEcdsaPriv224);
}

// The Mbed TLS build of this platform cannot wrap a PSA key in a PK context, so the CSR writer
// gets an EC key context holding the private scalar and the public point that PSA exported.
int setup_csr_key(mbedtls_pk_context* pk, const TekoHalCryptoKey* key, psa_key_id_t psa_key) {
    // Sized for an uncompressed P-256 point: one format byte plus two 32-byte coordinates.
    uint8_t public_point[65];
    size_t public_length = 0;
    if (psa_export_public_key(psa_key, public_point, sizeof(public_point), &public_length) !=
        PSA_SUCCESS) {
        return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    }
    int result = mbedtls_pk_setup(pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    if (result != 0) {
        return result;
    }
    mbedtls_ecp_keypair* pair = mbedtls_pk_ec(*pk);
    // The group is fixed to P-256, which matches the only key type that the CSR caller lets
    // through.
    result = mbedtls_ecp_group_load(&pair->grp, MBEDTLS_ECP_DP_SECP256R1);
    if (result == 0) {
        result = mbedtls_mpi_read_binary(&pair->d, key->data, key->length);
    }
    if (result == 0) {
        result = mbedtls_ecp_point_read_binary(&pair->grp, &pair->Q, public_point, public_length);
    }
    return result;
}

TekoHalCryptoStatus write_csr(mbedtls_x509write_csr* writer, uint8_t* buffer,
                              TekoHalCryptoKey** csr_out) {
    // Called without an RNG callback, so any randomness the signature needs must come from the key
    // setup. The return value is the DER length, or a negative Mbed TLS error.
    int length = mbedtls_x509write_csr_der(writer, buffer, kCsrBufferSize, nullptr, nullptr);
    if (length < 0) {
        TEKO_LOG_E(kTag, "Failed to generate CSR DER: %d", length);
        return TekoHalCryptoStatusDriverError;
    }
    if (static_cast<size_t>(length) > kTekoHalCryptoKeyDataSize) {
        // The record holds at most 996 bytes; a longer subject cannot be stored.
        TEKO_LOG_E(kTag, "CSR DER does not fit a key record: %d", length);
        return TekoHalCryptoStatusInvalidParameter;
    }
    TEKO_LOG_D(kTag, "CSR DER generated successfully");
    // The caller of gen_csr_der_ecdsa256 receives this record and owns it.
    TekoHalCryptoKey* csr = teko_hal_crypto_key_alloc(TekoHalCryptoKeyTypeCsrDerEcdsa256);
    csr->length = static_cast<uint16_t>(length);
    // Mbed TLS writes DER at the end of the buffer.
    std::memcpy(csr->data, buffer + kCsrBufferSize - length, csr->length);
    *csr_out = csr;
    return TekoHalCryptoStatusOk;
}

}  // namespace

// A type with a fixed length demands exactly that length. For example, if the fixed length is 16,
// a length of 24 is rejected while 16 passes. A type whose fixed length is 0 takes any length up
// to kTekoHalCryptoKeyDataSize.
TekoHalCryptoStatus teko_hal_crypto_key_init_raw(TekoHalCryptoKey** key_out,
                                                 TekoHalCryptoKeyType type, const uint8_t* data,
                                                 uint16_t length) {
    teko_check(key_out != nullptr);
    teko_check(data != nullptr || length == 0);
    size_t fixed = teko_hal_crypto_key_type_fixed_length(type);
    if ((fixed != 0 && fixed != length) || length > kTekoHalCryptoKeyDataSize) {
        return TekoHalCryptoStatusInvalidParameter;
    }
    TekoHalCryptoKey* key = teko_hal_crypto_key_alloc(type);
    std::memcpy(key->data, data, length);
    key->length = length;
    *key_out = key;
    return TekoHalCryptoStatusOk;
}

TekoHalCryptoStatus teko_hal_crypto_aes_init(TekoHalCryptoAes** aes_out, TekoHalCryptoAesMode mode,
                                             const TekoHalCryptoKey* key) {
    teko_check(aes_out != nullptr && key != nullptr);
    // These bounds keep key->type small enough to index kKeySizes and mode small enough to index
    // kVendorModes. Both tables must follow the enum order.
    if (key->type > TekoHalCryptoKeyTypeAes256 || mode > TekoHalCryptoAesModeCTR) {
        return TekoHalCryptoStatusInvalidParameter;
    }
    static constexpr uint8_t kVendorModes[] = {SL_SI91X_AES_CBC, SL_SI91X_AES_ECB,
                                               SL_SI91X_AES_CTR};
    static constexpr uint32_t kKeySizes[] = {16, 24, 32};
    auto* aes = static_cast<TekoHalCryptoAes*>(calloc(1, sizeof(TekoHalCryptoAes)));
    aes->config.aes_mode = kVendorModes[mode];
    aes->config.encrypt_decrypt = SL_SI91X_AES_ENCRYPT;
    sl_si91x_aes_key_descriptor_t& descriptor = aes->config.key_config;
    // A wrapped key is handed over as its blob with the fixed wrap IV, so the NWP unwraps it
    // itself. A plain key is passed as is.
    descriptor.key_type =
        teko_hal_crypto_key_is_wrapped(key) ? SL_SI91X_WRAPPED_KEY : SL_SI91X_TRANSPARENT_KEY;
    descriptor.key_size = kKeySizes[key->type];
    descriptor.key_slot = 0;
    descriptor.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    set_wrap_iv(descriptor.wrap_iv);
    // The copy is clamped to the descriptor's buffer, so a longer key record cannot overrun it.
    size_t copy =
        key->length < sizeof(descriptor.key_buffer) ? key->length : sizeof(descriptor.key_buffer);
    std::memcpy(descriptor.key_buffer, key->data, copy);
    *aes_out = aes;
    return TekoHalCryptoStatusOk;
}

TekoHalCryptoStatus teko_hal_crypto_aes_encrypt(TekoHalCryptoAes* aes, const uint8_t* iv,
                                                const uint8_t* input, uint16_t length,
                                                uint8_t* output) {
    teko_check(aes != nullptr && output != nullptr);
    teko_check(input != nullptr || length == 0);
    // The length must be a whole number of 16-byte AES blocks within the NWP's limit. For example,
    // 20 bytes is rejected and 32 passes. Only ECB may be given a null IV.
    if (length % 16 != 0 || length > SL_SI91X_MAX_DATA_SIZE_IN_BYTES ||
        (iv == nullptr && aes->config.aes_mode != SL_SI91X_AES_ECB)) {
        return TekoHalCryptoStatusInvalidParameter;
    }
    aes->config.encrypt_decrypt = SL_SI91X_AES_ENCRYPT;
    // These pointers stay in the config after the call returns, and the next call overwrites them.
    aes->config.msg = input;
    aes->config.msg_length = length;
    aes->config.iv = iv;
    sl_status_t status = sl_si91x_aes(&aes->config, output);
    if (status != SL_STATUS_OK) {
        TEKO_LOG_E(kTag, "AES encryption failed, Error Code : 0x%08lX",
                   static_cast<unsigned long>(status));
        return TekoHalCryptoStatusDriverError;
    }
    return TekoHalCryptoStatusOk;
}

void teko_hal_crypto_aes_deinit(TekoHalCryptoAes* aes) {
    teko_check(aes != nullptr);
    // Clears the copied key bytes and IV before the memory goes back to the heap.
    teko_hal_crypto_zero(aes, sizeof(*aes));
    free(aes);
}

TekoHalCryptoStatus teko_hal_crypto_ecdsa_sign_init(TekoHalCryptoEcdsaSign** sign_out,
                                                    TekoHalCryptoEcdsaMode mode,
                                                    const TekoHalCryptoKey* key) {
    teko_check(sign_out != nullptr && key != nullptr);
    // A key longer than 32 bytes is refused because it would not fit the private_key array in the
    // sign object.
    if ((key->type != TekoHalCryptoKeyTypeEcdsaPriv224 &&
         key->type != TekoHalCryptoKeyTypeEcdsaPriv256) ||
        mode > TekoHalCryptoEcdsaModeSha512 || key->length > 32) {
        return TekoHalCryptoStatusInvalidParameter;
    }
    static constexpr uint8_t kVendorSha[] = {SL_SI91X_ECDSA_SHA_256, SL_SI91X_ECDSA_SHA_384,
                                             SL_SI91X_ECDSA_SHA_512};
    const bool wrapped = teko_hal_crypto_key_is_wrapped(key);
    // calloc zeroes every config field that the code below does not set.
    auto* sign = static_cast<TekoHalCryptoEcdsaSign*>(calloc(1, sizeof(TekoHalCryptoEcdsaSign)));
    std::memcpy(sign->private_key, key->data, key->length);
    sl_si91x_ecdsa_config_t& config = sign->config;
    config.ecdsa_operation = SL_SI91X_GENERATE_SIGNATURE;
    config.curve_id = key->type == TekoHalCryptoKeyTypeEcdsaPriv224 ? SL_SI91X_ECC_SECP224R1
                                                                    : SL_SI91X_ECC_SECP256R1;
    config.sha_mode = kVendorSha[mode];
    config.private_key = sign->private_key;
    // A wrapped key is always passed as its 32-byte blob. A plain key is passed at its own length,
    // for example 28 bytes for P-224.
    config.private_key_length = wrapped ? kWrappedKeySize : static_cast<uint8_t>(key->length);
    config.key_config.key_type = wrapped ? SL_SI91X_WRAPPED_KEY : SL_SI91X_TRANSPARENT_KEY;
    if (wrapped) {
        config.key_config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
        set_wrap_iv(config.key_config.wrap_iv);
    }
    *sign_out = sign;
    return TekoHalCryptoStatusOk;
}

TekoHalCryptoStatus teko_hal_crypto_ecdsa_sign(TekoHalCryptoEcdsaSign* sign, const uint8_t* input,
                                               uint16_t length, uint8_t* output,
                                               size_t* output_length) {
    teko_check(sign != nullptr && output != nullptr && output_length != nullptr);
    teko_check(input != nullptr || length == 0);
    teko_check(sign->config.private_key != nullptr && sign->config.private_key_length != 0);
    // The output buffer must hold the largest signature. On success, output_length is replaced
    // with the driver's actual signature length.
    teko_check(*output_length >= kTekoHalCryptoEcdsaSignatureMaxSize);
    sign->config.msg = input;
    sign->config.msg_length = length;
    // The driver gets the message itself together with the hash mode chosen at init.
    sl_status_t status = sl_si91x_ecdsa(&sign->config, output);
    if (status != SL_STATUS_OK) {
        TEKO_LOG_E(kTag, "Failed to sign data, Error Code : 0x%08lX",
                   static_cast<unsigned long>(status));
        return TekoHalCryptoStatusDriverError;
    }
    *output_length = sign->config.signature_length;
    return TekoHalCryptoStatusOk;
}

void teko_hal_crypto_ecdsa_sign_deinit(TekoHalCryptoEcdsaSign* sign) {
    teko_check(sign != nullptr);
    teko_hal_crypto_zero(sign, sizeof(*sign));
    free(sign);
}

TekoHalCryptoStatus teko_hal_crypto_wrap_key(const TekoHalCryptoKey* key,
                                             TekoHalCryptoKey** wrapped_out) {
    teko_check(key != nullptr && wrapped_out != nullptr);
    const bool hmac = is_hmac(key->type);
    // A non-HMAC key is wrapped into one 32-byte blob; a longer one would not survive.
    if (key->length > SL_SI91X_MAX_DATA_SIZE_IN_BYTES || teko_hal_crypto_key_is_wrapped(key) ||
        (!hmac && key->length > kWrappedKeySize)) {
        return TekoHalCryptoStatusInvalidParameter;
    }
    auto* request = static_cast<sl_si91x_wrap_config_t*>(calloc(1, sizeof(sl_si91x_wrap_config_t)));
    sl_si91x_wrap_key_descriptor_t& descriptor = request->key_config;
    // HMAC keys get padding, and the wrapped blob may be longer than the plain key.
    descriptor.key_type = 0;
    descriptor.padding = hmac ? 1 : 0;
    if (hmac) {
        // The vendor HMAC modes are taken to follow the same order as the HmacSha1..HmacSha512
        // types. For example, Sha384 maps to SL_SI91X_HMAC_SHA_1 plus its offset from Sha1.
        descriptor.hmac_sha_mode =
            static_cast<uint8_t>(SL_SI91X_HMAC_SHA_1 + (key->type - TekoHalCryptoKeyTypeHmacSha1));
    }
    descriptor.key_size = key->length;
    descriptor.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    set_wrap_iv(descriptor.wrap_iv);
    std::memcpy(descriptor.key_buffer, key->data, key->length);
    // The blob can be longer than the key (padding): it goes to a buffer of the NWP's limit first.
    auto* blob = static_cast<uint8_t*>(calloc(1, SL_SI91X_MAX_DATA_SIZE_IN_BYTES + 16));
    sl_status_t status = sl_si91x_wrap(request, blob);
    // For HMAC, the blob size is read from descriptor.key_size after the wrap call. Every other
    // key type yields the fixed 32 bytes.
    uint32_t blob_size = hmac ? descriptor.key_size : kWrappedKeySize;
    TekoHalCryptoStatus result = TekoHalCryptoStatusOk;
    // An unavailable wrap service is reported separately from other driver failures, so the caller
    // can tell the two apart.
    if (status == SL_STATUS_SI91X_WRAP_UNAVAILABLE) {
        result = TekoHalCryptoStatusUnavailable;
    } else if (status != SL_STATUS_OK) {
        TEKO_LOG_E(kTag, "Failed to wrap key: 0x%08lX", static_cast<unsigned long>(status));
        result = TekoHalCryptoStatusDriverError;
    } else if (blob_size > kTekoHalCryptoKeyDataSize) {
        result = TekoHalCryptoStatusInvalidParameter;
    } else {
        TekoHalCryptoKey* wrapped = teko_hal_crypto_key_alloc(key->type);
        // The wrapped key keeps the input's type and flags and adds the wrap flag.
        wrapped->flags = static_cast<TekoHalCryptoKeyFlag>(key->flags | TekoHalCryptoKeyFlagWrap);
        wrapped->length = static_cast<uint16_t>(blob_size);
        std::memcpy(wrapped->data, blob, blob_size);
        *wrapped_out = wrapped;
    }
    // Both scratch buffers held plain key material, so they are zeroed and freed on every outcome,
    // including the error paths.
    teko_hal_crypto_zero(blob, SL_SI91X_MAX_DATA_SIZE_IN_BYTES + 16);
    free(blob);
    teko_hal_crypto_zero(request, sizeof(*request));
    free(request);
    return result;
}

TekoHalCryptoStatus teko_hal_crypto_gen_random_buf(uint8_t* buffer, size_t size) {
    teko_check(buffer != nullptr);
    // Requests are limited to 1..1024 bytes. The cast to uint16_t below relies on this limit.
    teko_check(size > 0 && size <= 1024);
    // Each call checks entropy and reprograms the TRNG key with kTrngKey before drawing.
    sl_status_t status = sl_si91x_trng_entropy();
    if (status != SL_STATUS_OK) {
        TEKO_LOG_E(kTag, "Failed to check TRNG entropy: 0x%08lx\r\n",
                   static_cast<unsigned long>(status));
        return TekoHalCryptoStatusDriverError;
    }
    status = sl_si91x_trng_program_key(kTrngKey, SL_SI91X_TRNG_KEY_WORDS);
    if (status != SL_STATUS_OK) {
        TEKO_LOG_E(kTag, "Failed to program TRNG key: 0x%08lx\r\n",
                   static_cast<unsigned long>(status));
        return TekoHalCryptoStatusDriverError;
    }
    // Only the duplicate-entropy status leads to another draw. Success or any other error ends the
    // loop. If all ten draws report duplicates, that status is returned as a driver error.
    for (uint32_t draw = 0; draw < kTrngDraws; ++draw) {
        status = sl_si91x_trng_get_random_num(buffer, static_cast<uint16_t>(size));
        if (status != SL_STATUS_SI91X_TRNG_DUPLICATE_ENTROPY) {
            break;
        }
    }
    if (status != SL_STATUS_OK) {
        TEKO_LOG_E(kTag, "Failed to get random numbers: 0x%08lx\r\n",
                   static_cast<unsigned long>(status));
        return TekoHalCryptoStatusDriverError;
    }
    return TekoHalCryptoStatusOk;
}

TekoHalCryptoStatus teko_hal_crypto_gen_random_key(TekoHalCryptoKey** key_out,
                                                   TekoHalCryptoKeyType type) {
    teko_check(key_out != nullptr);
    size_t length = random_key_length(type);
    if (length == 0) {
        return TekoHalCryptoStatusInvalidParameter;
    }
    TekoHalCryptoKey* key = teko_hal_crypto_key_alloc(type);
    key->length = static_cast<uint16_t>(length);
    // On failure the half-filled key is freed, so the caller receives nothing.
    TekoHalCryptoStatus status = teko_hal_crypto_gen_random_buf(key->data, length);
    if (status != TekoHalCryptoStatusOk) {
        teko_hal_crypto_key_free(key);
        return status;
    }
    *key_out = key;
    return TekoHalCryptoStatusOk;
}

TekoHalCryptoStatus teko_hal_crypto_gen_asymmetric_pub_key(const TekoHalCryptoKey* private_key,
                                                           TekoHalCryptoKey** public_key_out) {
    teko_check(private_key != nullptr && public_key_out != nullptr);
    // The key must be a plain P-224 or P-256 private key.
    if (!unwrapped_ecdsa_private(private_key, true)) {
        return TekoHalCryptoStatusInvalidParameter;
    }
    psa_key_id_t id = 0;
    if (!psa_ready() ||
        !psa_import_private(private_key, PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE,
                            &id)) {
        return TekoHalCryptoStatusDriverError;
    }
    const bool p224 = private_key->type == TekoHalCryptoKeyTypeEcdsaPriv224;
    TekoHalCryptoKey* public_key = teko_hal_crypto_key_alloc(
        p224 ? TekoHalCryptoKeyTypeEcdsaPub224 : TekoHalCryptoKeyTypeEcdsaPub256);
    size_t length = 0;
    // Capacity is 65 bytes. An uncompressed point is 57 bytes for P-224 (1 + 28 + 28) and 65 bytes
    // for P-256, and any other length counts as a failure.
    psa_status_t status = psa_export_public_key(id, public_key->data, 65, &length);
    bool exported = status == PSA_SUCCESS && length == (p224 ? 57u : 65u);
    if (!exported) {
        TEKO_LOG_E(kTag, "Exporting a Public Key from Private key Failed with error: %ld",
                   static_cast<long>(status));
    } else {
        TEKO_LOG_D(kTag, "Export Public Key from Private Key Success");
    }
    // The imported PSA key is destroyed whether or not the export succeeded. A failure to destroy
    // it also fails the call.
    bool destroyed = psa_destroy(id);
    if (!exported || !destroyed) {
        teko_hal_crypto_key_free(public_key);
        return TekoHalCryptoStatusDriverError;
    }
    public_key->length = static_cast<uint16_t>(length);
    *public_key_out = public_key;
    return TekoHalCryptoStatusOk;
}

TekoHalCryptoStatus teko_hal_crypto_gen_csr_der_ecdsa256(const TekoHalCryptoKey* private_key,
                                                         TekoHalCryptoKey** csr_out,
                                                         const char* subject_name) {
    teko_check(private_key != nullptr && csr_out != nullptr && subject_name != nullptr);
    if (!unwrapped_ecdsa_private(private_key, false)) {
        return TekoHalCryptoStatusInvalidParameter;
    }
    // This scratch buffer receives the DER, which Mbed TLS writes backwards from the end.
    auto* buffer = static_cast<uint8_t*>(calloc(1, kCsrBufferSize));
    psa_key_id_t id = 0;
    if (!psa_ready() ||
        !psa_import_private(private_key,
                            PSA_KEY_USAGE_SIGN_HASH | PSA_KEY_USAGE_VERIFY_HASH |
                                PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE,
                            &id)) {
        free(buffer);
        return TekoHalCryptoStatusDriverError;
    }
    mbedtls_x509write_csr writer;
    mbedtls_pk_context pk;
    // Both contexts are initialised before any step can fail, so the frees below are valid on
    // every path.
    mbedtls_x509write_csr_init(&writer);
    mbedtls_pk_init(&pk);
    TekoHalCryptoStatus status = TekoHalCryptoStatusDriverError;
    int result = mbedtls_x509write_csr_set_subject_name(&writer, subject_name);
    if (result != 0) {
        TEKO_LOG_E(kTag, "Failed to set subject name for CSR: %d", result);
    } else {
        TEKO_LOG_D(kTag, "Subject name set for CSR: %s", subject_name);
        mbedtls_x509write_csr_set_md_alg(&writer, MBEDTLS_MD_SHA256);
        result = setup_csr_key(&pk, private_key, id);
        if (result != 0) {
            TEKO_LOG_E(kTag, "Failed to setup key context for CSR: %d", result);
        } else {
            TEKO_LOG_D(kTag, "Key context setup for CSR");
            mbedtls_x509write_csr_set_key(&writer, &pk);
            status = write_csr(&writer, buffer, csr_out);
        }
    }
    mbedtls_x509write_csr_free(&writer);
    mbedtls_pk_free(&pk);
    // A failed destroy turns a successful CSR into a driver error and frees the CSR. An earlier
    // failure keeps its own status.
    if (!psa_destroy(id) && status == TekoHalCryptoStatusOk) {
        teko_hal_crypto_key_free(*csr_out);
        *csr_out = nullptr;
        status = TekoHalCryptoStatusDriverError;
    }
    // The buffer is zeroed before it is freed because it held the signed CSR.
    teko_hal_crypto_zero(buffer, kCsrBufferSize);
    free(buffer);
    return status;
}
