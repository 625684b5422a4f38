// The key-value store of the Matter stack over the object store: 255 slots, each holding the key
// string followed by the value, found through a RAM map of 16-bit key hashes that is saved lazily
// (two seconds after the last change) under its own object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/platform/KeyValueStoreManager.h"
#include "matter/system/SystemLayer.h"

namespace chip::DeviceLayer::PersistedStorage {

class KeyValueStoreManagerImpl final : public KeyValueStoreManager {
  public:
    static constexpr size_t kMaxEntries = 255;
    static constexpr uint32_t kKeyMapSaveDelayMs = 2000;

    CHIP_ERROR Init();
    CHIP_ERROR ErasePartition();
    void ForceKeyMapSave();
    // Rewrites the slots of the old key-map format (records of 33 bytes holding the key string).
    void KvsMapMigration();

    // The 16-bit key of the map: the first non-zero little-endian window of SHA-256(key).
    static uint16_t HashKvsKey(const char* key);
    // The number of slots in use (for tests and diagnostics).
    size_t UsedSlots() const;

  protected:
    CHIP_ERROR _Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size,
                    size_t offset) override;
    CHIP_ERROR _Put(const char* key, const void* value, size_t value_size) override;
    CHIP_ERROR _Delete(const char* key) override;

  private:
    friend KeyValueStoreManagerImpl& KeyValueStoreMgrImpl();
    CHIP_ERROR MapKvsKeyToNvm3(const char* key, uint16_t hash, uint32_t& nvmKey,
                               bool slotNeeded) const;
    bool SlotKeyHasLength(size_t slot, size_t keyLength) const;
    void SetSlot(size_t slot, uint16_t hash, size_t keyLength);
    void ScheduleKeyMapSave();
    static void OnScheduledKeyMapSave(System::Layer* layer, void* appState);
    static int32_t KvsKeyMapCleanup(void* context);

    uint16_t mKvsKeyMap[kMaxEntries] = {};
    // A slot's bytes do not say where its key ends: two keys of one hash where one starts with
    // the other are told apart by the length recorded here.
    uint8_t mKvsKeyLengths[kMaxEntries] = {};
};

KeyValueStoreManagerImpl& KeyValueStoreMgrImpl();

}  // namespace chip::DeviceLayer::PersistedStorage

namespace chip::DeviceLayer::Silabs {

// One-time upgrades of stored data, applied in table order at start.
class MigrationManager {
  public:
    static MigrationManager& GetMigrationInstance();
    void applyMigrations();

    static CHIP_ERROR MigrateUint16(uint32_t oldKey, uint32_t newKey);
    static CHIP_ERROR MigrateUint32(uint32_t oldKey, uint32_t newKey);

  private:
    MigrationManager() = default;
};

void MigrateKvsMap();
void MigrateDacProvider();
void MigrateCounterConfigs();
void MigrateHardwareVersion();

}  // namespace chip::DeviceLayer::Silabs
