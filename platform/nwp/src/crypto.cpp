// The simulated NWP's crypto engines over Mbed TLS. Wrapped keys are AES-256-CBC blobs under a
// key-encryption key derived from the device's own secret and the wrap IV, so a blob is useless
// on any other device and never holds the plain key.
#include <mbedtls/aes.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "crypto_sim.h"
#include "nwp/crypto.h"

namespace nwp {
namespace {

// AES block size in bytes. Wrapped blobs, wrap lengths and AES message lengths are all whole
// multiples of it.
constexpr size_t kBlock = 16;
// Both unwrap paths always decrypt exactly this many bytes. A key shorter than 32 bytes that was
// wrapped without padding therefore comes back followed by zero bytes, and the AES and ECDSA
// callers choose by key size how many of the 32 bytes they use.
constexpr size_t kPlainWrapSize = 32;  // non-padded keys are wrapped into one 32-byte blob

// All crypto state of the single simulated device, shared by the whole process. Every public entry
// point takes the mutex before touching it. The helpers in the anonymous namespace run with the
// mutex already held and never lock it themselves.
struct Engines {
    std::mutex mutex;
    CryptoOptions options;
    bool trng_programmed = false;
    uint32_t trng_key[SL_SI91X_TRNG_KEY_WORDS] = {};
    // Counts TRNG requests that passed the parameter and key checks, including those answered with
    // a repetition. trng_repeat_every is measured against this count.
    uint32_t draws = 0;
    // Draws still to be answered with a repetition. These are used up before the periodic rule is
    // checked.
    uint32_t forced_repeats = 0;
    // One counter for every stream_bytes call, whatever the label. ECDSA blinding and TRNG draws
    // therefore move each other's position in the stream. crypto_reset sets it back to zero, so a
    // run replays the same bytes.
    uint64_t stream_counter = 0;
    // Mixed into every TRNG seed. crypto_reset leaves it untouched, so it has to be set for each
    // boot separately.
    uint64_t boot_number = 0;
};

// A function-local static, so the state exists on first use by any entry point, whatever order the
// static initialisers run in.
Engines& engines() {
    static Engines instance;
    return instance;
}

// A deterministic byte stream of this device: SHA-256 over the secret, a label, the key given
// and a running counter.
void stream_bytes(const char* label, const uint8_t* key, size_t key_size, uint8_t* out,
                  size_t length) {
    // Each 32-byte SHA-256 block uses up one counter step. A 40-byte request costs two steps: all
    // 32 bytes of the first block and the first 8 of the second, with the remaining 24 discarded.
    // The counter is hashed as its raw in-memory bytes.
    Engines& e = engines();
    while (length > 0) {
        uint8_t block[32];
        mbedtls_sha256_context sha;
        mbedtls_sha256_init(&sha);
        mbedtls_sha256_starts_ret(&sha, 0);
        mbedtls_sha256_update_ret(&sha, e.options.device_secret.data(),
                                  e.options.device_secret.size());
        mbedtls_sha256_update_ret(&sha, reinterpret_cast<const uint8_t*>(label),
                                  std::strlen(label));
        mbedtls_sha256_update_ret(&sha, key, key_size);
        mbedtls_sha256_update_ret(&sha, reinterpret_cast<const uint8_t*>(&e.stream_counter),
                                  sizeof(e.stream_counter));
        mbedtls_sha256_finish_ret(&sha, block);
        mbedtls_sha256_free(&sha);
        e.stream_counter++;
        size_t take = std::min(length, sizeof(block));
        std::memcpy(out, block, take);
        out += take;
        length -= take;
    }
}

// Random callback for Mbed TLS signing. It never reports failure and ignores its context. Its
// output depends only on the device secret and the shared stream counter.
int blinding_rng(void* /*context*/, unsigned char* out, size_t length) {
    stream_bytes("ecdsa blinding", nullptr, 0, out, length);
    return 0;
}

// Computes the key-encryption key as HMAC-SHA256 keyed by the device secret over the 16-byte wrap
// IV. The 32-byte result is exactly an AES-256 key. Changing either the secret or the IV gives an
// unrelated key.
void key_encryption_key(const uint8_t* iv, uint8_t kek[32]) {
    const CryptoOptions& options = engines().options;
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), options.device_secret.data(),
                    options.device_secret.size(), iv, SL_SI91X_IV_SIZE, kek);
}

// AES-256-CBC under the key-encryption key; `length` is a multiple of 16.
bool wrap_cipher(int direction, const uint8_t* iv, const uint8_t* in, size_t length, uint8_t* out) {
    uint8_t kek[32];
    key_encryption_key(iv, kek);
    // Mbed TLS CBC overwrites the IV buffer with the last ciphertext block. Working on a copy
    // leaves the caller's wrap IV unchanged.
    uint8_t chain[kBlock];
    std::memcpy(chain, iv, kBlock);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int result = direction == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&aes, kek, 256)
                                                  : mbedtls_aes_setkey_dec(&aes, kek, 256);
    if (result == 0) {
        result = mbedtls_aes_crypt_cbc(&aes, direction, length, chain, in, out);
    }
    mbedtls_aes_free(&aes);
    // The key-encryption key is wiped on both the success and the failure path.
    mbedtls_platform_zeroize(kek, sizeof(kek));
    return result == 0;
}

// The plain key behind a 32-byte wrapped blob.
bool unwrap_key(const uint8_t* blob, const uint8_t* iv, uint32_t iv_mode,
                uint8_t plain[kPlainWrapSize]) {
    // Only the CBC IV mode is accepted. Callers turn the false result into SL_STATUS_FAIL.
    if (iv_mode != SL_SI91X_WRAP_IV_CBC_MODE) {
        return false;
    }
    // Always reads 32 bytes from `blob`, whatever size the key had before wrapping.
    return wrap_cipher(MBEDTLS_AES_DECRYPT, iv, blob, kPlainWrapSize, plain);
}

sl_status_t aes_run(const sl_si91x_aes_config_t& config, const uint8_t* key, size_t key_size,
                    uint8_t* output) {
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    // CTR uses the forward key schedule in both directions, because it only ever encrypts counter
    // blocks. ECB and CBC decryption need the inverse schedule.
    bool decrypt_blocks =
        config.encrypt_decrypt == SL_SI91X_AES_DECRYPT && config.aes_mode != SL_SI91X_AES_CTR;
    int result = decrypt_blocks ? mbedtls_aes_setkey_dec(&aes, key, key_size * 8)
                                : mbedtls_aes_setkey_enc(&aes, key, key_size * 8);
    int mode = decrypt_blocks ? MBEDTLS_AES_DECRYPT : MBEDTLS_AES_ENCRYPT;
    // The IV stays all zero when none is given, which the caller allows only for ECB. Copying it
    // also keeps CBC and CTR from changing the caller's IV.
    uint8_t iv[kBlock] = {};
    if (config.iv != nullptr) {
        std::memcpy(iv, config.iv, kBlock);
    }
    if (result == 0) {
        switch (config.aes_mode) {
            case SL_SI91X_AES_ECB:
                // Mbed TLS ECB handles one 16-byte block per call, so the message is walked block
                // by block and the walk stops at the first error. A zero-length message writes
                // nothing.
                for (size_t offset = 0; offset < config.msg_length && result == 0;
                     offset += kBlock) {
                    result =
                        mbedtls_aes_crypt_ecb(&aes, mode, config.msg + offset, output + offset);
                }
                break;
            case SL_SI91X_AES_CBC:
                result =
                    mbedtls_aes_crypt_cbc(&aes, mode, config.msg_length, iv, config.msg, output);
                break;
            // Every mode other than ECB and CBC lands here as CTR. A fresh offset and keystream
            // block make each call start at the IV's counter block with no keystream left over
            // from an earlier call.
            default: {
                size_t nc_offset = 0;
                uint8_t stream_block[kBlock] = {};
                result = mbedtls_aes_crypt_ctr(&aes, config.msg_length, &nc_offset, iv,
                                               stream_block, config.msg, output);
                break;
            }
        }
    }
    mbedtls_aes_free(&aes);
    return result == 0 ? SL_STATUS_OK : SL_STATUS_FAIL;
}

// Maps the requested hash to its Mbed TLS digest. Any other value gives null, which ecdsa_sign
// reports as SL_STATUS_INVALID_PARAMETER.
const mbedtls_md_info_t* ecdsa_hash(uint8_t sha_mode) {
    switch (sha_mode) {
        case SL_SI91X_ECDSA_SHA_256:
            return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
        case SL_SI91X_ECDSA_SHA_384:
            return mbedtls_md_info_from_type(MBEDTLS_MD_SHA384);
        case SL_SI91X_ECDSA_SHA_512:
            return mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
        default:
            return nullptr;
    }
}

sl_status_t ecdsa_sign(const sl_si91x_ecdsa_config_t& config, const uint8_t* private_key,
                       size_t key_size, mbedtls_ecp_group_id curve, uint8_t* output,
                       uint8_t* signature_length) {
    const mbedtls_md_info_t* md = ecdsa_hash(config.sha_mode);
    if (md == nullptr) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // Sized for the largest digest, so SHA-256, SHA-384 and SHA-512 all fit.
    uint8_t hash[MBEDTLS_MD_MAX_SIZE];
    if (mbedtls_md(md, config.msg, config.msg_length, hash) != 0) {
        return SL_STATUS_FAIL;
    }
    mbedtls_ecdsa_context ecdsa;
    mbedtls_ecdsa_init(&ecdsa);
    uint8_t signature[MBEDTLS_ECDSA_MAX_LEN];
    size_t length = 0;
    // Each step runs only if the one before succeeded. The scalar is read big-endian from exactly
    // key_size bytes. check_privkey then rejects scalars outside 1 to n-1, for example an all-zero
    // key.
    int result = mbedtls_ecp_group_load(&ecdsa.grp, curve);
    if (result == 0) {
        result = mbedtls_mpi_read_binary(&ecdsa.d, private_key, key_size);
    }
    if (result == 0) {
        result = mbedtls_ecp_check_privkey(&ecdsa.grp, &ecdsa.d);
    }
    if (result == 0) {
        // Writes a DER-encoded signature over the 32-, 48- or 64-byte digest, using blinding_rng
        // as its random source.
        result = mbedtls_ecdsa_write_signature(&ecdsa, mbedtls_md_get_type(md), hash,
                                               mbedtls_md_get_size(md), signature, &length,
                                               blinding_rng, nullptr);
    }
    mbedtls_ecdsa_free(&ecdsa);
    // Nothing reaches the caller's buffer unless signing succeeded and the DER length fits the
    // interface's maximum.
    if (result != 0 || length > SL_SI91X_ECDSA_MAX_SIGNATURE_SIZE) {
        return SL_STATUS_FAIL;
    }
    std::memcpy(output, signature, length);
    *signature_length = static_cast<uint8_t>(length);
    return SL_STATUS_OK;
}

}  // namespace

// Starts a device over. The TRNG key is unprogrammed, the draw and forced-repeat counts are
// cleared, and the stream counter restarts at zero, so the same options replay the same streams.
// boot_number is kept.
void crypto_reset(const CryptoOptions& options) {
    Engines& e = engines();
    std::lock_guard lock(e.mutex);
    e.options = options;
    e.trng_programmed = false;
    std::fill(std::begin(e.trng_key), std::end(e.trng_key), 0u);
    e.draws = 0;
    e.forced_repeats = 0;
    e.stream_counter = 0;
}

void crypto_set_boot_number(uint64_t boot) {
    std::lock_guard lock(engines().mutex);
    engines().boot_number = boot;
}

uint64_t crypto_boot_number() {
    std::lock_guard lock(engines().mutex);
    return engines().boot_number;
}

void crypto_trng_force_repeats(uint32_t count) {
    std::lock_guard lock(engines().mutex);
    engines().forced_repeats = count;
}

uint32_t crypto_trng_draw_count() {
    std::lock_guard lock(engines().mutex);
    return engines().draws;
}

// Decrypts only the largest multiple-of-16 prefix of the blob, so a 20-byte blob yields 16 bytes
// and anything shorter yields an empty vector. Padding is not stripped: a 20-byte key wrapped with
// padding comes back as 32 bytes, the last 12 of them 0x0C.
std::vector<uint8_t> crypto_unwrap(std::span<const uint8_t> blob, std::span<const uint8_t, 16> iv) {
    std::lock_guard lock(engines().mutex);
    std::vector<uint8_t> plain(blob.size() - blob.size() % kBlock);
    if (!plain.empty()) {
        wrap_cipher(MBEDTLS_AES_DECRYPT, iv.data(), blob.data(), plain.size(), plain.data());
    }
    return plain;
}

}  // namespace nwp

sl_status_t sl_si91x_aes(sl_si91x_aes_config_t* config, uint8_t* output) {
    std::lock_guard lock(nwp::engines().mutex);
    // Every parameter is checked before any key material is touched. The length must be a whole
    // number of blocks, and only ECB may come without an IV.
    if (config == nullptr || output == nullptr || config->msg_length % nwp::kBlock != 0 ||
        config->msg_length > SL_SI91X_MAX_DATA_SIZE_IN_BYTES ||
        (config->msg == nullptr && config->msg_length > 0) || config->aes_mode < SL_SI91X_AES_CBC ||
        config->aes_mode > SL_SI91X_AES_CTR ||
        (config->aes_mode != SL_SI91X_AES_ECB && config->iv == nullptr)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    const sl_si91x_aes_key_descriptor_t& key = config->key_config;
    // The key size picks AES-128, AES-192 or AES-256.
    if (key.key_size != 16 && key.key_size != 24 && key.key_size != 32) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    uint8_t plain[nwp::kPlainWrapSize];
    const uint8_t* key_bytes = key.key_buffer;
    // A wrapped key is decrypted into a stack buffer. key_size still decides how many of its 32
    // bytes form the AES key, so with key_size 32 the zero fill of a shorter key becomes part of
    // the key.
    if (key.key_type == SL_SI91X_WRAPPED_KEY) {
        if (!nwp::unwrap_key(key.key_buffer, key.wrap_iv, key.wrap_iv_mode, plain)) {
            return SL_STATUS_FAIL;
        }
        key_bytes = plain;
    }
    sl_status_t status = nwp::aes_run(*config, key_bytes, key.key_size, output);
    // Wiped on every path that reaches the engine. For transparent keys the buffer is simply
    // unused.
    mbedtls_platform_zeroize(plain, sizeof(plain));
    return status;
}

sl_status_t sl_si91x_ecdsa(sl_si91x_ecdsa_config_t* config, uint8_t* output) {
    std::lock_guard lock(nwp::engines().mutex);
    if (config == nullptr || output == nullptr ||
        config->ecdsa_operation != SL_SI91X_GENERATE_SIGNATURE || config->private_key == nullptr ||
        (config->msg == nullptr && config->msg_length > 0)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // Each curve fixes its scalar length: 32 bytes for P-256 and 28 for P-224.
    mbedtls_ecp_group_id curve = MBEDTLS_ECP_DP_NONE;
    size_t key_size = 0;
    if (config->curve_id == SL_SI91X_ECC_SECP256R1) {
        curve = MBEDTLS_ECP_DP_SECP256R1;
        key_size = 32;
    } else if (config->curve_id == SL_SI91X_ECC_SECP224R1) {
        curve = MBEDTLS_ECP_DP_SECP224R1;
        key_size = 28;
    } else {
        return SL_STATUS_INVALID_PARAMETER;
    }
    uint8_t plain[nwp::kPlainWrapSize] = {};
    const uint8_t* key = config->private_key;
    if (config->key_config.key_type == SL_SI91X_WRAPPED_KEY) {
        // A wrapped private key must be one 32-byte blob on either curve. For P-224 the unwrapped
        // scalar is followed by 4 zero bytes, which ecdsa_sign never reads because it reads only
        // 28.
        if (config->private_key_length != nwp::kPlainWrapSize ||
            !nwp::unwrap_key(config->private_key, config->key_config.wrap_iv,
                             config->key_config.wrap_iv_mode, plain)) {
            return SL_STATUS_FAIL;
        }
        key = plain;
    } else if (config->private_key_length != key_size) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // The DER signature length is written back into the caller's config.
    sl_status_t status =
        nwp::ecdsa_sign(*config, key, key_size, curve, output, &config->signature_length);
    mbedtls_platform_zeroize(plain, sizeof(plain));
    return status;
}

sl_status_t sl_si91x_wrap(sl_si91x_wrap_config_t* config, uint8_t* output) {
    std::lock_guard lock(nwp::engines().mutex);
    // Checked before the null checks, so a device without wrapping reports
    // SL_STATUS_SI91X_WRAP_UNAVAILABLE even for a null config.
    if (!nwp::engines().options.wrapping_available) {
        return SL_STATUS_SI91X_WRAP_UNAVAILABLE;
    }
    if (config == nullptr || output == nullptr) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    sl_si91x_wrap_key_descriptor_t& key = config->key_config;
    if (key.wrap_iv_mode != SL_SI91X_WRAP_IV_CBC_MODE || key.key_size == 0) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    size_t blob_size = 0;
    // Padding always adds between 1 and 16 bytes, each holding the pad count. A 20-byte key
    // becomes 32 bytes with twelve bytes of 12. A 64-byte key becomes 80 with sixteen bytes of 16.
    if (key.padding != 0) {
        blob_size = (key.key_size / nwp::kBlock + 1) * nwp::kBlock;  // always one padding byte
    } else if (key.key_size <= nwp::kPlainWrapSize) {
        blob_size = nwp::kPlainWrapSize;
    }
    if (blob_size == 0 || blob_size > SL_SI91X_MAX_DATA_SIZE_IN_BYTES) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // Zero-initialised, so an unpadded short key is followed by zeros in the blob.
    uint8_t padded[SL_SI91X_MAX_DATA_SIZE_IN_BYTES] = {};
    std::memcpy(padded, key.key_buffer, key.key_size);
    if (key.padding != 0) {
        auto pad = static_cast<uint8_t>(blob_size - key.key_size);
        std::fill(padded + key.key_size, padded + blob_size, pad);
    }
    bool wrapped = nwp::wrap_cipher(MBEDTLS_AES_ENCRYPT, key.wrap_iv, padded, blob_size, output);
    mbedtls_platform_zeroize(padded, sizeof(padded));
    if (!wrapped) {
        return SL_STATUS_FAIL;
    }
    // key_size is overwritten with the blob length, telling the caller how many output bytes are
    // valid.
    key.key_size = static_cast<uint32_t>(blob_size);
    return SL_STATUS_OK;
}

sl_status_t sl_si91x_trng_entropy() {
    std::lock_guard lock(nwp::engines().mutex);
    // Only reports the configured self-check result. It does not gate or change the TRNG.
    return nwp::engines().options.trng_entropy_fails ? SL_STATUS_FAIL : SL_STATUS_OK;
}

sl_status_t sl_si91x_trng_program_key(const uint32_t* trng_key, uint16_t key_length) {
    std::lock_guard lock(nwp::engines().mutex);
    // The key must be exactly SL_SI91X_TRNG_KEY_WORDS words. Programming it again replaces the
    // earlier key.
    if (trng_key == nullptr || key_length != SL_SI91X_TRNG_KEY_WORDS) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    std::copy_n(trng_key, SL_SI91X_TRNG_KEY_WORDS, nwp::engines().trng_key);
    nwp::engines().trng_programmed = true;
    return SL_STATUS_OK;
}

sl_status_t sl_si91x_trng_get_random_num(uint8_t* random_number, uint16_t length) {
    nwp::Engines& e = nwp::engines();
    std::lock_guard lock(e.mutex);
    // Requests of 1 to 1024 bytes are accepted. A rejected request, or one made before the key is
    // programmed, is not counted as a draw.
    if (random_number == nullptr || length == 0 || length > 1024) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    if (!e.trng_programmed) {
        return SL_STATUS_FAIL;
    }
    // Counted before the repetition rules, so a reported repetition still uses up a draw number.
    e.draws++;
    if (e.forced_repeats > 0) {
        e.forced_repeats--;
        return SL_STATUS_SI91X_TRNG_DUPLICATE_ENTROPY;
    }
    // With trng_repeat_every 3, draws 3, 6, 9 and so on report a repetition, and their buffer is
    // left untouched.
    if (e.options.trng_repeat_every != 0 && e.draws % e.options.trng_repeat_every == 0) {
        return SL_STATUS_SI91X_TRNG_DUPLICATE_ENTROPY;
    }
    // The programmed key is the firmware's constant: the boot number keeps boots apart.
    uint8_t seed[sizeof(e.trng_key) + sizeof(e.boot_number)];
    std::memcpy(seed, e.trng_key, sizeof(e.trng_key));
    std::memcpy(seed + sizeof(e.trng_key), &e.boot_number, sizeof(e.boot_number));
    // The seed is the same for every draw of one boot. The shared stream counter is what makes
    // consecutive draws differ.
    nwp::stream_bytes("trng", seed, sizeof(seed), random_number, length);
    return SL_STATUS_OK;
}
