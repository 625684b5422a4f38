/*
 * Checks that a provisioned device's main crypto partition is complete and that its AES keys work.
 * The inventory check walks every stored slot once and tallies it against a fixed table of
 * required type and id pairs. It then reports each table entry that is absent or present more than
 * once. The AES check encrypts one fixed block under each known-answer key and compares the result
 * with a stored ciphertext. crypto_backup_verify_enclave runs the inventory first and the AES
 * check only after it passes.
 */
#include <cstring>

#include "system/crypto_backup.h"
#include "teko/core/log.h"
#include "teko_hal/crypto.h"
#include "teko_hal/key_storage.h"

namespace {

constexpr const char* kTag = "CryptoBackupVerify";

// One type and id pair that must appear exactly once in the main partition.
struct RequiredKey {
    TekoHalCryptoKeyType type;
    uint32_t id;
};

// Partition Main of a provisioned device, in the order the check reports.
constexpr RequiredKey kRequiredKeys[] = {
    {TekoHalCryptoKeyTypeAes256, 0x05},
    {TekoHalCryptoKeyTypeAes256, 0x06},
    {TekoHalCryptoKeyTypeEcdsaPriv256, 0x00},
    {TekoHalCryptoKeyTypeEcdsaPriv256, 0x01},
    {TekoHalCryptoKeyTypeEcdsaPriv256, 0x02},
    {TekoHalCryptoKeyTypeEcdsaPriv256, 0x11},
    {TekoHalCryptoKeyTypeEcdsaPub256, 0x11},
    {TekoHalCryptoKeyTypeCsrDerEcdsa256, 0x11},
    {TekoHalCryptoKeyTypeCrtDerEcdsa256, 0x00},
    {TekoHalCryptoKeyTypeCrtDerEcdsa256, 0x01},
    {TekoHalCryptoKeyTypeCrtDerEcdsa256, 0x02},
    {TekoHalCryptoKeyTypeCrtDerEcdsa256, 0x03},
    {TekoHalCryptoKeyTypeCrtDerEcdsa256, 0x04},
    {TekoHalCryptoKeyTypeCrtDerEcdsa256, 0x10},
    {TekoHalCryptoKeyTypeCrtDerEcdsa256, 0x11},
    {TekoHalCryptoKeyTypeCrtDerEcdsa256, 0x14},
    {TekoHalCryptoKeyTypeCrtDerEcdsa256, 0x15},
    {TekoHalCryptoKeyTypeCrtDerEcdsa256, 0x16},
    {TekoHalCryptoKeyTypeCrtDerEcdsa256, 0x17},
    {TekoHalCryptoKeyTypeMatterAttestation, 0x00},
    {TekoHalCryptoKeyTypeMatterAttestation, 0x01},
    {TekoHalCryptoKeyTypeMatterAttestation, 0x02},
    {TekoHalCryptoKeyTypeMatterSetup, 0x00},
    {TekoHalCryptoKeyTypeMatterSetup, 0x01},
    {TekoHalCryptoKeyTypeMatterSetup, 0x02},
    {TekoHalCryptoKeyTypeMatterSetup, 0x03},
    {TekoHalCryptoKeyTypeMatterSetup, 0x04},
    {TekoHalCryptoKeyTypeMatterDeviceInfo, 0x00},
    {TekoHalCryptoKeyTypeMatterDeviceInfo, 0x01},
    {TekoHalCryptoKeyTypeMatterDeviceInfo, 0x02},
    {TekoHalCryptoKeyTypeMatterDeviceInfo, 0x03},
    {TekoHalCryptoKeyTypeMatterDeviceInfo, 0x04},
    {TekoHalCryptoKeyTypeMatterDeviceInfo, 0x05},
    {TekoHalCryptoKeyTypeMatterDeviceInfo, 0x06},
    {TekoHalCryptoKeyTypeMatterDeviceInfo, 0x07},
    {TekoHalCryptoKeyTypeMatterDeviceInfo, 0x08},
};
// Sizes the tally array in crypto_backup_verify_keys, so the table and the tally cannot disagree;
// the assertion fails the build if an entry is added or dropped without updating it.
constexpr size_t kRequiredKeyCount = sizeof(kRequiredKeys) / sizeof(kRequiredKeys[0]);
static_assert(kRequiredKeyCount == 36);

// Expected 16-byte output of one AES-256 key, looked up by id, on the single block kAesPlaintext.
struct AesKnownAnswer {
    uint32_t id;
    uint8_t ciphertext[16];
};

// What the provisioned AES-256 keys 0x00-0x04 make of the check block.
constexpr uint8_t kAesPlaintext[16] = {'O', 's', 't', 'r', 'e', 'l', 'K', 'e',
                                       'y', 'C', 'h', 'e', 'c', 'k', '0', '1'};
// These ids are read directly by check_aes_key, so a missing one is reported there as a read
// failure rather than by the inventory check.
constexpr AesKnownAnswer kAesKnownAnswers[] = {
    {0x00,
     {0x76, 0xe3, 0x03, 0x02, 0x8f, 0x10, 0x5b, 0xd5, 0x2b, 0xd3, 0xff, 0x59, 0xf5, 0xce, 0x8a,
      0x72}},
    {0x01,
     {0x53, 0x3f, 0x1a, 0x17, 0x88, 0x04, 0x3f, 0x29, 0x9b, 0x76, 0x13, 0x3b, 0xc4, 0x15, 0x8a,
      0xe5}},
    {0x02,
     {0x3d, 0x40, 0x3f, 0x79, 0x7d, 0x0e, 0x33, 0x5a, 0x0a, 0xf4, 0x32, 0xa2, 0x86, 0x95, 0x4d,
      0x03}},
    {0x03,
     {0x97, 0x70, 0x87, 0xb8, 0x77, 0xae, 0x8c, 0xa9, 0x58, 0xa6, 0xf4, 0xb0, 0x8f, 0xb4, 0xf0,
      0x5c}},
    {0x04,
     {0x0b, 0x21, 0x07, 0x33, 0x94, 0x6d, 0x63, 0x6f, 0x7a, 0xbe, 0xd2, 0x25, 0xf7, 0x55, 0x62,
      0xb0}},
};

}  // namespace

// True only when every required pair occurs exactly once; slots whose pair is not in the table are
// ignored, so extra keys never fail the check.
bool crypto_backup_verify_keys() {
    // One tally per table entry, indexed like kRequiredKeys; zero means not seen.
    uint8_t counts[kRequiredKeyCount] = {};
    TekoHalCryptoKeyIter iter = teko_hal_crypto_key_iter_init(TekoHalCryptoPartitionMain);
    TekoHalCryptoKey* key = nullptr;
    TekoHalCryptoKeySlot slot;
    // Any status other than Ok ends the walk, so the end of the partition and an iteration error
    // are treated alike here.
    while (teko_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot) == TekoHalCryptoStatusOk) {
        for (size_t i = 0; i < kRequiredKeyCount; ++i) {
            // Entries are unique, so the first match is the only one, and the break saves the rest
            // of the scan.
            if (kRequiredKeys[i].type == slot.header.type &&
                kRequiredKeys[i].id == slot.header.id) {
                counts[i]++;
                break;
            }
        }
        // Each key handed out by the iterator is freed whether or not it matched, since only the
        // slot header is used.
        teko_hal_crypto_key_free(key);
    }
    // Every entry is checked and logged rather than stopping at the first problem, so one run
    // lists all missing and duplicated keys in table order.
    bool valid = true;
    for (size_t i = 0; i < kRequiredKeyCount; ++i) {
        const RequiredKey& required = kRequiredKeys[i];
        if (counts[i] == 0) {
            TEKO_LOG_E(kTag, "Key 0x%02lX of type 0x%02X is missing.",
                       static_cast<unsigned long>(required.id),
                       static_cast<unsigned>(required.type));
            valid = false;
        } else if (counts[i] > 1) {
            // Logs the surplus rather than the total: a pair seen 3 times is reported as having 2
            // duplicates.
            TEKO_LOG_E(kTag, "Key 0x%02lX of type 0x%02X has %hhu duplicates.",
                       static_cast<unsigned long>(required.id),
                       static_cast<unsigned>(required.type),
                       static_cast<unsigned char>(counts[i] - 1));
            valid = false;
        }
    }
    return valid;
}

namespace {

// False, with the reason logged, when the key does not give the expected ciphertext.
bool check_aes_key(const AesKnownAnswer& entry) {
    // Widened once so the %lX log format matches on every path.
    const unsigned long id = entry.id;
    TekoHalCryptoKey* key = nullptr;
    // The key is read from the main partition as an AES-256 key, whatever the inventory found.
    if (teko_hal_crypto_storage_read(&key, TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeAes256,
                                     entry.id) != TekoHalCryptoStatusOk) {
        TEKO_LOG_E(kTag, "AES key 0x%02lX read failed.", id);
        return false;
    }
    TekoHalCryptoAes* aes = nullptr;
    TekoHalCryptoStatus status = teko_hal_crypto_aes_init(&aes, TekoHalCryptoAesModeECB, key);
    // Freed as soon as the context exists, so every later return path only has to release the
    // context.
    teko_hal_crypto_key_free(key);
    if (status != TekoHalCryptoStatusOk) {
        TEKO_LOG_E(kTag, "AES key 0x%02lX init failed.", id);
        return false;
    }
    uint8_t ciphertext[16];
    // One 16-byte block in ECB mode, so no IV is passed and the output is exactly one block.
    status =
        teko_hal_crypto_aes_encrypt(aes, nullptr, kAesPlaintext, sizeof(kAesPlaintext), ciphertext);
    teko_hal_crypto_aes_deinit(aes);
    if (status != TekoHalCryptoStatusOk) {
        TEKO_LOG_E(kTag, "AES key 0x%02lX encrypt failed.", id);
        return false;
    }
    // All 16 bytes must match; a wrong or corrupted key gives a different block.
    if (std::memcmp(ciphertext, entry.ciphertext, sizeof(ciphertext)) != 0) {
        TEKO_LOG_E(kTag, "AES key 0x%02lX ciphertext mismatch.", id);
        return false;
    }
    return true;
}

}  // namespace

// Stops at the first failing key, so later keys are neither checked nor logged.
bool crypto_backup_verify_aes() {
    for (const AesKnownAnswer& entry : kAesKnownAnswers) {
        if (!check_aes_key(entry)) {
            return false;
        }
    }
    return true;
}

bool crypto_backup_verify_enclave() {
    // Short-circuits, so the AES keys are only exercised once the inventory is complete.
    return crypto_backup_verify_keys() && crypto_backup_verify_aes();
}
