// The string-keyed key-value store the stack persists its data in (implemented by the platform,
// which defines `KeyValueStoreMgr()`).
#pragma once

#include <cstddef>

#include "matter/core/CHIPError.h"

namespace chip::DeviceLayer::PersistedStorage {

class KeyValueStoreManager {
  public:
    // Reads the value of `key` from byte `offset` into `value`; `read_bytes_size` receives the
    // bytes read. A value longer than the buffer gives the part that fits and
    // CHIP_ERROR_BUFFER_TOO_SMALL; a missing key CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND.
    CHIP_ERROR Get(const char* key, void* value, size_t value_size,
                   size_t* read_bytes_size = nullptr, size_t offset = 0) {
        return _Get(key, value, value_size, read_bytes_size, offset);
    }
    CHIP_ERROR Put(const char* key, const void* value, size_t value_size) {
        return _Put(key, value, value_size);
    }
    CHIP_ERROR Delete(const char* key) { return _Delete(key); }

  protected:
    KeyValueStoreManager() = default;
    virtual ~KeyValueStoreManager() = default;
    KeyValueStoreManager(const KeyValueStoreManager&) = delete;
    KeyValueStoreManager& operator=(const KeyValueStoreManager&) = delete;

    virtual CHIP_ERROR _Get(const char* key, void* value, size_t value_size,
                            size_t* read_bytes_size, size_t offset) = 0;
    virtual CHIP_ERROR _Put(const char* key, const void* value, size_t value_size) = 0;
    virtual CHIP_ERROR _Delete(const char* key) = 0;
};

// The platform's instance (defined by the platform).
KeyValueStoreManager& KeyValueStoreMgr();

}  // namespace chip::DeviceLayer::PersistedStorage
