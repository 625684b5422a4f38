// The NVM3 object store of the vendor SDK: objects (up to the instance's maximum size) and 32-bit
// counters under 20-bit keys, kept in the application core's flash.
//
// The SDK calls the system's lock hooks around every operation; the system supplies them.
#pragma once

#include <cstddef>
#include <cstdint>

using Ecode_t = uint32_t;

inline constexpr Ecode_t ECODE_NVM3_OK = 0;
inline constexpr Ecode_t ECODE_NVM3_ERR_NOT_OPENED = 0xE0002;
inline constexpr Ecode_t ECODE_NVM3_ERR_OPENED_WITH_OTHER_PARAMETERS = 0xE0003;
inline constexpr Ecode_t ECODE_NVM3_ERR_PARAMETER = 0xE0004;
inline constexpr Ecode_t ECODE_NVM3_ERR_STORAGE_FULL = 0xE0009;
inline constexpr Ecode_t ECODE_NVM3_ERR_OBJECT_SIZE_NOT_SUPPORTED = 0xE000A;
inline constexpr Ecode_t ECODE_NVM3_ERR_KEY_INVALID = 0xE000D;
inline constexpr Ecode_t ECODE_NVM3_ERR_KEY_NOT_FOUND = 0xE000E;
inline constexpr Ecode_t ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA = 0xE000F;
inline constexpr Ecode_t ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER = 0xE0010;
inline constexpr Ecode_t ECODE_NVM3_ERR_READ_DATA_SIZE = 0xE0013;
inline constexpr Ecode_t ECODE_NVM3_ERR_WRITE_DATA_SIZE = 0xE0014;

using nvm3_ObjectKey_t = uint32_t;
inline constexpr nvm3_ObjectKey_t NVM3_KEY_MIN = 0;
inline constexpr nvm3_ObjectKey_t NVM3_KEY_MAX = 0xFFFFF;

enum nvm3_ObjectType_t : uint32_t {
    NVM3_OBJECTTYPE_DATA = 0,
    NVM3_OBJECTTYPE_COUNTER = 1,
};

// Largest object any instance can be configured for.
inline constexpr size_t NVM3_MAX_OBJECT_SIZE_HIGH_LIMIT = 4096;

struct nvm3_HalHandle_t;
// The flash HAL of the vendor SDK (the only one there is).
extern const nvm3_HalHandle_t nvm3_halFlashHandle;

// An instance's parameters.
struct nvm3_Init_t {
    uint32_t nvmAdr;  // base address in the chip's flash
    size_t nvmSize;   // bytes
    size_t cacheEntryCount;
    size_t maxObjectSize;
    size_t repackHeadroom;
    const nvm3_HalHandle_t* halHandle;
};

struct nvm3_Handle_t;
// The default instance, opened by nvm3_initDefault.
extern nvm3_Handle_t* const nvm3_defaultHandle;
// The default instance's parameters: the application's configuration supplies them.
extern const nvm3_Init_t nvm3_defaultInit;

Ecode_t nvm3_open(nvm3_Handle_t* handle, const nvm3_Init_t* init);
// Opens the default instance with nvm3_defaultInit.
Ecode_t nvm3_initDefault();

Ecode_t nvm3_getObjectInfo(nvm3_Handle_t* handle, nvm3_ObjectKey_t key, uint32_t* type,
                           size_t* length);
// `length` must be the object's length.
Ecode_t nvm3_readData(nvm3_Handle_t* handle, nvm3_ObjectKey_t key, void* value, size_t length);
Ecode_t nvm3_readPartialData(nvm3_Handle_t* handle, nvm3_ObjectKey_t key, void* value,
                             size_t offset, size_t length);
// Creates or replaces a data object; `length` up to the instance's maximum object size.
Ecode_t nvm3_writeData(nvm3_Handle_t* handle, nvm3_ObjectKey_t key, const void* value,
                       size_t length);
Ecode_t nvm3_readCounter(nvm3_Handle_t* handle, nvm3_ObjectKey_t key, uint32_t* value);
Ecode_t nvm3_writeCounter(nvm3_Handle_t* handle, nvm3_ObjectKey_t key, uint32_t value);
Ecode_t nvm3_deleteObject(nvm3_Handle_t* handle, nvm3_ObjectKey_t key);

// ---- hooks the system supplies ----
void nvm3_lockBegin();
void nvm3_lockEnd();
