#include "krx/KeyValueStoreManagerImpl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "krx/SilabsConfig.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/platform/PlatformManager.h"
#include "matter/support/CodeUtils.h"
#include "matter/support/logging/CHIPLogging.h"
#include "nvm/nvm.h"
#include "teko/core/check.h"
#include "teko/core/thread.h"

namespace chip::DeviceLayer::PersistedStorage {
namespace {

using Internal::SilabsConfig;

constexpr size_t kKeyMapBytes = KeyValueStoreManagerImpl::kMaxEntries * sizeof(uint16_t);
constexpr size_t kCleanupStackSize = 2048;
constexpr uint8_t kUnknownKeyLength = 0;

// The old map: 120 records of a NUL-terminated key string of up to 32 characters.
constexpr size_t kOldKeyRecordSize = 33;
constexpr size_t kOldKeyRecords = 120;
constexpr size_t kOldKeyMapBytes = kOldKeyRecordSize * kOldKeyRecords;

KeyValueStoreManagerImpl sInstance;

Nvm* store() {
    return SilabsConfig::Store();
}

uint32_t slot_key(size_t slot) {
    return SilabsConfig::kConfigKey_KvsFirstSlot + static_cast<uint32_t>(slot);
}

// A map that could not be saved is written again at the next change or at the next start's
// clean-up; nothing else can be done about it here. A length saved without its map (a power loss
// between the two writes) is one that does not fit the map's entry, and lookups ignore those.
void save_map(const uint16_t* map, const uint8_t* lengths) {
    if (!nvm_write(store(), SilabsConfig::kConfigKey_KvsKeyLengths, lengths,
                   KeyValueStoreManagerImpl::kMaxEntries)) {
        ChipLogError(DeviceLayer, "Failed to save the KVS key lengths");
    }
    if (!nvm_write(store(), SilabsConfig::kConfigKey_KvsKeyMap, map, kKeyMapBytes)) {
        ChipLogError(DeviceLayer, "Failed to save the KVS key map");
    }
}

// Slots saved before lengths were kept, or whose lengths were lost, have none.
void load_lengths(uint8_t* lengths) {
    std::memset(lengths, kUnknownKeyLength, KeyValueStoreManagerImpl::kMaxEntries);
    size_t length = 0;
    if (nvm_exists(store(), SilabsConfig::kConfigKey_KvsKeyLengths, &length) &&
        length == KeyValueStoreManagerImpl::kMaxEntries &&
        !nvm_read(store(), SilabsConfig::kConfigKey_KvsKeyLengths, lengths, length)) {
        std::memset(lengths, kUnknownKeyLength, KeyValueStoreManagerImpl::kMaxEntries);
    }
}

// The hash of a slot's first `length` bytes, or 0 when they cannot be a key (missing, or holding
// a NUL).
uint16_t hash_of_slot_prefix(size_t slot, size_t length) {
    auto* bytes = static_cast<char*>(calloc(1, length + 1));
    uint16_t hash = 0;
    if (nvm_read_partial(store(), slot_key(slot), bytes, 0, length) &&
        std::strlen(bytes) == length) {
        hash = KeyValueStoreManagerImpl::HashKvsKey(bytes);
    }
    free(bytes);
    return hash;
}

// Writes key string + value as the slot's one object.
bool write_entry(uint32_t nvm_key, const char* key, const void* value, size_t value_size) {
    const size_t key_length = std::strlen(key);
    auto* buffer = static_cast<uint8_t*>(malloc(key_length + value_size));
    std::memcpy(buffer, key, key_length);
    if (value_size > 0) {
        std::memcpy(buffer + key_length, value, value_size);
    }
    const bool ok = nvm_write(store(), nvm_key, buffer, key_length + value_size);
    free(buffer);
    return ok;
}

}  // namespace

KeyValueStoreManager& KeyValueStoreMgr() {
    return sInstance;
}

KeyValueStoreManagerImpl& KeyValueStoreMgrImpl() {
    return sInstance;
}

uint16_t KeyValueStoreManagerImpl::HashKvsKey(const char* key) {
    uint8_t digest[Crypto::kSHA256_Hash_Length] = {};
    Crypto::Hash_SHA256(reinterpret_cast<const uint8_t*>(key), std::strlen(key), digest);
    for (size_t i = 0; i + 1 < sizeof(digest); ++i) {
        const uint16_t hash = static_cast<uint16_t>(digest[i] | (digest[i + 1] << 8));
        if (hash != 0) {
            return hash;
        }
    }
    return 0;
}

size_t KeyValueStoreManagerImpl::UsedSlots() const {
    size_t used = 0;
    for (uint16_t entry : mKvsKeyMap) {
        used += entry != 0 ? 1 : 0;
    }
    return used;
}

CHIP_ERROR KeyValueStoreManagerImpl::Init() {
    ReturnErrorOnFailure(SilabsConfig::Init());
    Silabs::MigrationManager::GetMigrationInstance().applyMigrations();

    std::memset(mKvsKeyMap, 0, sizeof(mKvsKeyMap));
    size_t length = 0;
    if (nvm_exists(store(), SilabsConfig::kConfigKey_KvsKeyMap, &length)) {
        const size_t to_read = length < kKeyMapBytes ? length : kKeyMapBytes;
        if (to_read > 0 && !nvm_read_partial(store(), SilabsConfig::kConfigKey_KvsKeyMap,
                                             mKvsKeyMap, 0, to_read)) {
            return CHIP_ERROR_INTERNAL;
        }
    }
    load_lengths(mKvsKeyLengths);

    TekoThread* cleanup =
        teko_thread_alloc_ex("KvsKeyMapCleanupTask", kCleanupStackSize, KvsKeyMapCleanup, this);
    teko_thread_set_priority(cleanup, TekoThreadPriorityLowest);
    teko_thread_set_state_callback(
        cleanup,
        [](TekoThread* thread, TekoThreadState state, void* /*context*/) {
            if (state == TekoThreadStateStopped) {
                teko_thread_free(thread);
            }
        },
        nullptr);
    teko_thread_start(cleanup);
    return CHIP_NO_ERROR;
}

// Repairs map entries whose slot vanished (a power loss between the value's delete and the map's
// save). The map is the stack's: a Put or Delete may fill or empty a slot at any moment, so each
// entry is judged and changed only under the stack lock, like every other use of the map.
int32_t KeyValueStoreManagerImpl::KvsKeyMapCleanup(void* context) {
    auto* self = static_cast<KeyValueStoreManagerImpl*>(context);
    PlatformMgr().LockChipStack();
    bool changed = false;
    for (size_t slot = 0; slot < kMaxEntries; ++slot) {
        if (self->mKvsKeyMap[slot] != 0 && !nvm_exists(store(), slot_key(slot), nullptr)) {
            self->SetSlot(slot, 0, kUnknownKeyLength);
            changed = true;
        }
    }
    if (changed) {
        self->ForceKeyMapSave();
    }
    PlatformMgr().UnlockChipStack();
    return 0;
}

CHIP_ERROR KeyValueStoreManagerImpl::MapKvsKeyToNvm3(const char* key, uint16_t hash,
                                                     uint32_t& nvmKey, bool slotNeeded) const {
    const size_t key_length = std::strlen(key);
    auto* stored_key = static_cast<char*>(calloc(1, key_length + 1));
    size_t free_slot = kMaxEntries;
    for (size_t slot = 0; slot < kMaxEntries; ++slot) {
        if (mKvsKeyMap[slot] == hash) {
            std::memset(stored_key, 0, key_length + 1);
            if (!nvm_read_partial(store(), slot_key(slot), stored_key, 0, key_length) &&
                !nvm_exists(store(), slot_key(slot), nullptr)) {
                ChipLogDetail(DeviceLayer,
                              "Key Hash with no associated NVM3 entry - potential Shadow key "
                              "detected");
            }
            if (std::memcmp(stored_key, key, key_length) == 0 &&
                SlotKeyHasLength(slot, key_length)) {
                free(stored_key);
                nvmKey = slot_key(slot);
                return CHIP_NO_ERROR;
            }
        }
        if (slotNeeded && free_slot == kMaxEntries && mKvsKeyMap[slot] == 0) {
            free_slot = slot;
        }
    }
    free(stored_key);
    if (!slotNeeded) {
        return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }
    if (free_slot == kMaxEntries) {
        return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
    }
    nvmKey = slot_key(free_slot);
    return CHIP_NO_ERROR;
}

// The slot's bytes start with the key; whether its key ends there is the recorded length's to say.
// An unknown length, or one that no key of the slot's hash has (a stale record), leaves the bytes
// alone to decide, as before lengths were kept.
bool KeyValueStoreManagerImpl::SlotKeyHasLength(size_t slot, size_t keyLength) const {
    const uint8_t recorded = mKvsKeyLengths[slot];
    if (recorded == kUnknownKeyLength || recorded == keyLength) {
        return true;
    }
    return hash_of_slot_prefix(slot, recorded) != mKvsKeyMap[slot];
}

// Lengths beyond a byte are not recorded (the stack's keys are far shorter).
void KeyValueStoreManagerImpl::SetSlot(size_t slot, uint16_t hash, size_t keyLength) {
    mKvsKeyMap[slot] = hash;
    mKvsKeyLengths[slot] =
        keyLength <= UINT8_MAX ? static_cast<uint8_t>(keyLength) : kUnknownKeyLength;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Get(const char* key, void* value, size_t value_size,
                                          size_t* read_bytes_size, size_t offset) {
    VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    uint32_t nvm_key = 0;
    ReturnErrorOnFailure(MapKvsKeyToNvm3(key, HashKvsKey(key), nvm_key, false));
    size_t length = 0;
    if (!nvm_exists(store(), nvm_key, &length)) {
        return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }
    const size_t start = std::strlen(key) + offset;
    if (start > length) {
        return CHIP_ERROR_INVALID_ARGUMENT;
    }
    const size_t available = length - start;
    const size_t to_read = available < value_size ? available : value_size;
    if (to_read > 0) {
        VerifyOrReturnError(value != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
        if (!nvm_read_partial(store(), nvm_key, value, start, to_read)) {
            return CHIP_ERROR_INTERNAL;
        }
    }
    if (read_bytes_size != nullptr) {
        *read_bytes_size = to_read;
    }
    return available > value_size ? CHIP_ERROR_BUFFER_TOO_SMALL : CHIP_NO_ERROR;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Put(const char* key, const void* value, size_t value_size) {
    VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(value != nullptr || value_size == 0, CHIP_ERROR_INVALID_ARGUMENT);
    const uint16_t hash = HashKvsKey(key);
    uint32_t nvm_key = 0;
    ReturnErrorOnFailure(MapKvsKeyToNvm3(key, hash, nvm_key, true));
    if (!write_entry(nvm_key, key, value, value_size)) {
        return CHIP_ERROR_INTERNAL;
    }
    SetSlot(nvm_key - SilabsConfig::kConfigKey_KvsFirstSlot, hash, std::strlen(key));
    ScheduleKeyMapSave();
    return CHIP_NO_ERROR;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Delete(const char* key) {
    VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    uint32_t nvm_key = 0;
    ReturnErrorOnFailure(MapKvsKeyToNvm3(key, HashKvsKey(key), nvm_key, false));
    ReturnErrorOnFailure(SilabsConfig::ClearConfigValue(nvm_key));
    SetSlot(nvm_key - SilabsConfig::kConfigKey_KvsFirstSlot, 0, kUnknownKeyLength);
    ScheduleKeyMapSave();
    return CHIP_NO_ERROR;
}

void KeyValueStoreManagerImpl::ScheduleKeyMapSave() {
    const CHIP_ERROR err = SystemLayer().StartTimer(System::Clock::Timeout(kKeyMapSaveDelayMs),
                                                    OnScheduledKeyMapSave, this);
    if (err != CHIP_NO_ERROR) {
        // No timer left: save now rather than lose the change.
        ForceKeyMapSave();
    }
}

void KeyValueStoreManagerImpl::OnScheduledKeyMapSave(System::Layer* /*layer*/, void* appState) {
    static_cast<KeyValueStoreManagerImpl*>(appState)->ForceKeyMapSave();
}

void KeyValueStoreManagerImpl::ForceKeyMapSave() {
    save_map(mKvsKeyMap, mKvsKeyLengths);
}

CHIP_ERROR KeyValueStoreManagerImpl::ErasePartition() {
    for (uint32_t key = SilabsConfig::kConfigKey_KvsKeyMap;
         key <= SilabsConfig::kConfigKey_KvsLastKey; ++key) {
        ReturnErrorOnFailure(SilabsConfig::ClearConfigValue(key));
    }
    ReturnErrorOnFailure(SilabsConfig::ClearConfigValue(SilabsConfig::kConfigKey_KvsKeyLengths));
    std::memset(mKvsKeyMap, 0, sizeof(mKvsKeyMap));
    std::memset(mKvsKeyLengths, kUnknownKeyLength, sizeof(mKvsKeyLengths));
    return CHIP_NO_ERROR;
}

void KeyValueStoreManagerImpl::KvsMapMigration() {
    size_t length = 0;
    if (!nvm_exists(store(), SilabsConfig::kConfigKey_KvsKeyMap, &length)) {
        return;
    }
    // Old maps are whole 33-byte records, which 510 bytes never are: a map of the current size is
    // already current, and reading it as an old one (after the migration number was lost) would
    // rewrite every slot under a key made of hash bytes.
    if (length == kKeyMapBytes) {
        ChipLogProgress(DeviceLayer, "Kvs Key map already in the current format");
        return;
    }
    auto* old_map = static_cast<char*>(calloc(1, kOldKeyMapBytes));
    const size_t to_read = length < kOldKeyMapBytes ? length : kOldKeyMapBytes;
    if (!nvm_read_partial(store(), SilabsConfig::kConfigKey_KvsKeyMap, old_map, 0, to_read)) {
        ChipLogError(DeviceLayer, "Migration failed ! Kvs Key map could not be recovered %lx",
                     static_cast<unsigned long>(CHIP_ERROR_INTERNAL.AsInteger()));
        free(old_map);
        ErasePartition();
        return;
    }
    std::memset(mKvsKeyMap, 0, sizeof(mKvsKeyMap));
    std::memset(mKvsKeyLengths, kUnknownKeyLength, sizeof(mKvsKeyLengths));
    for (size_t record = 0; record < kOldKeyRecords; ++record) {
        char* key = old_map + record * kOldKeyRecordSize;
        key[kOldKeyRecordSize - 1] = '\0';
        size_t value_length = 0;
        if (key[0] == '\0' || !nvm_exists(store(), slot_key(record), &value_length)) {
            continue;
        }
        auto* value = static_cast<uint8_t*>(malloc(value_length + 1));
        if (nvm_read(store(), slot_key(record), value, value_length) &&
            write_entry(slot_key(record), key, value, value_length)) {
            SetSlot(record, HashKvsKey(key), std::strlen(key));
        }
        free(value);
    }
    free(old_map);
    ForceKeyMapSave();
}

}  // namespace chip::DeviceLayer::PersistedStorage

namespace chip::DeviceLayer::Silabs {
namespace {

using Internal::SilabsConfig;

struct Migration {
    uint32_t number;
    void (*migrate)();
};

constexpr Migration kMigrationTable[] = {
    {1, MigrateKvsMap},
    {2, MigrateDacProvider},
    {3, MigrateCounterConfigs},
    {4, MigrateHardwareVersion},
};

Nvm* store_of_config() {
    return SilabsConfig::Store();
}

constexpr uint32_t kDacProviderValues = 8;

template <typename T>
CHIP_ERROR move_value(uint32_t oldKey, uint32_t newKey) {
    if (!SilabsConfig::ConfigValueExists(oldKey)) {
        return CHIP_NO_ERROR;
    }
    // A value under the new key is data already in the new layout (a lost migration number runs
    // a migration again): neither it nor the old key's value is touched.
    if (SilabsConfig::ConfigValueExists(newKey)) {
        ChipLogProgress(DeviceLayer, "Migration: 0x%lx already holds a value, 0x%lx stays",
                        static_cast<unsigned long>(newKey), static_cast<unsigned long>(oldKey));
        return CHIP_NO_ERROR;
    }
    T value{};
    if (SilabsConfig::ReadConfigValue(oldKey, value) != CHIP_NO_ERROR) {
        // Older firmware kept some of these as object-store counters.
        uint32_t counter = 0;
        if (sizeof(T) != sizeof(uint32_t) ||
            !nvm_read_counter(store_of_config(), oldKey, &counter)) {
            return CHIP_ERROR_INTERNAL;
        }
        value = static_cast<T>(counter);
    }
    ReturnErrorOnFailure(SilabsConfig::WriteConfigValue(newKey, value));
    return SilabsConfig::ClearConfigValue(oldKey);
}

// Before migration 2 the DAC provider kept its eight values where the boot count and operating
// hours live now. Its layout shows in values beyond those two keys, or in the boot count and hours
// still in their old counters (migration 3 moves them later); without either, the keys hold live
// counts.
bool dac_values_in_old_layout() {
    for (uint32_t i = 2; i < kDacProviderValues; ++i) {
        if (SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_RebootCount + i)) {
            return true;
        }
    }
    return SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_CounterBase) ||
           SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_CounterBase + 1);
}

}  // namespace

MigrationManager& MigrationManager::GetMigrationInstance() {
    static MigrationManager instance;
    return instance;
}

CHIP_ERROR MigrationManager::MigrateUint16(uint32_t oldKey, uint32_t newKey) {
    return move_value<uint16_t>(oldKey, newKey);
}

CHIP_ERROR MigrationManager::MigrateUint32(uint32_t oldKey, uint32_t newKey) {
    return move_value<uint32_t>(oldKey, newKey);
}

void MigrationManager::applyMigrations() {
    uint32_t last = 0;
    if (SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_MigrationCounter, last) !=
        CHIP_NO_ERROR) {
        last = 0;
    }
    uint32_t highest = last;
    for (const Migration& migration : kMigrationTable) {
        if (migration.number > last) {
            migration.migrate();
            highest = migration.number > highest ? migration.number : highest;
        }
    }
    SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_MigrationCounter, highest);
}

void MigrateKvsMap() {
    PersistedStorage::KeyValueStoreMgrImpl().KvsMapMigration();
}

void MigrateDacProvider() {
    if (!dac_values_in_old_layout()) {
        ChipLogProgress(DeviceLayer, "DAC provider values already in the current layout");
        return;
    }
    for (uint32_t i = 0; i < kDacProviderValues; ++i) {
        MigrationManager::MigrateUint32(SilabsConfig::kConfigKey_RebootCount + i,
                                        SilabsConfig::kConfigKey_DacProviderBase + i);
    }
}

void MigrateCounterConfigs() {
    MigrationManager::MigrateUint32(SilabsConfig::kConfigKey_CounterBase,
                                    SilabsConfig::kConfigKey_RebootCount);
    MigrationManager::MigrateUint32(SilabsConfig::kConfigKey_CounterBase + 1,
                                    SilabsConfig::kConfigKey_TotalOperationalHours);
}

void MigrateHardwareVersion() {
    MigrationManager::MigrateUint16(SilabsConfig::kConfigKey_HardwareVersion_Old,
                                    SilabsConfig::kConfigKey_HardwareVersion);
}

}  // namespace chip::DeviceLayer::Silabs
