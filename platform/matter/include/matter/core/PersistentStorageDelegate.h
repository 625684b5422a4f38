// Persistent storage as the stack's components see it, and the delegate over the platform's
// key-value store.
#pragma once

#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/platform/KeyValueStoreManager.h"

namespace chip {

class PersistentStorageDelegate {
  public:
    static constexpr uint16_t kKeyLengthMax = 32;
    virtual ~PersistentStorageDelegate() = default;
    // `size` is the buffer's size in and the value's length out. A longer value gives
    // CHIP_ERROR_BUFFER_TOO_SMALL; a missing key CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND.
    virtual CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) = 0;
    virtual CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) = 0;
    virtual CHIP_ERROR SyncDeleteKeyValue(const char* key) = 0;
    virtual bool SyncDoesKeyExist(const char* key);
};

class KvsPersistentStorageDelegate : public PersistentStorageDelegate {
  public:
    CHIP_ERROR Init(DeviceLayer::PersistedStorage::KeyValueStoreManager* kvsManager) {
        mKvsManager = kvsManager;
        return kvsManager == nullptr ? CHIP_ERROR_INVALID_ARGUMENT : CHIP_NO_ERROR;
    }
    CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override;
    CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override;
    CHIP_ERROR SyncDeleteKeyValue(const char* key) override;

  private:
    DeviceLayer::PersistedStorage::KeyValueStoreManager* mKvsManager = nullptr;
};

}  // namespace chip
