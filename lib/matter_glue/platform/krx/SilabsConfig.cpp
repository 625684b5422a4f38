/*
 * Stores the Matter configuration in NVM records reached through the "nvm" record handle, with one
 * record per key. Scalars are stored as their raw bytes and must be read back at exactly the same
 * size. Strings are stored without a terminator, except that an empty string is stored as a single
 * zero byte so that it still exists. Binary values can be read from an offset, and counters use
 * the NVM counter calls. Init must run before any other call, because every call passes the shared
 * handle.
 */
#include "krx/SilabsConfig.h"

#include <cstring>

#include "matter/support/CodeUtils.h"
#include "nvm/nvm.h"
#include "teko/core/record.h"

namespace chip::DeviceLayer::Internal {
namespace {

// Null until Init; in simulation ResetForBoot clears it so that the next boot's Init opens the
// record again.
Nvm* g_nvm = nullptr;

// Example: a record written as uint32_t and read as uint16_t fails with invalid argument because
// its length is 4, not 2. Reading into a temporary leaves `value` unchanged on every failure.
template <typename T>
CHIP_ERROR read_scalar(SilabsConfig::Key key, T& value) {
    size_t length = 0;
    if (!SilabsConfig::ValidConfigKey(key) || !nvm_exists(g_nvm, key, &length)) {
        return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    }
    if (length != sizeof(T)) {
        return CHIP_ERROR_INVALID_ARGUMENT;
    }
    T stored{};
    if (!nvm_read(g_nvm, key, &stored, sizeof(T))) {
        return CHIP_ERROR_INTERNAL;
    }
    value = stored;
    return CHIP_NO_ERROR;
}

// Writes sizeof(T) raw bytes, for example 1 for bool and 8 for uint64_t.
template <typename T>
CHIP_ERROR write_scalar(SilabsConfig::Key key, T value) {
    if (!SilabsConfig::ValidConfigKey(key)) {
        return CHIP_ERROR_INVALID_ARGUMENT;
    }
    return nvm_write(g_nvm, key, &value, sizeof(T)) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

}  // namespace

// Opens the store only once and returns no error even if the lookup yields null.
CHIP_ERROR SilabsConfig::Init() {
    if (g_nvm == nullptr) {
        g_nvm = static_cast<Nvm*>(teko_record_open("nvm"));
    }
    return CHIP_NO_ERROR;
}

#if OSTREL_TARGET_SIM
void SilabsConfig::ResetForBoot() {
    g_nvm = nullptr;
}
#endif

Nvm* SilabsConfig::Store() {
    return g_nvm;
}

// Example: 0xFFFF and 0x87200 pass, while 0x10000 and 0x87700 fail.
bool SilabsConfig::ValidConfigKey(Key key) {
    return (key >= 0x87200 && key <= 0x876FF) || key < 0x10000;
}

CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, bool& value) {
    return read_scalar(key, value);
}

CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint16_t& value) {
    return read_scalar(key, value);
}

CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint32_t& value) {
    return read_scalar(key, value);
}

CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint64_t& value) {
    return read_scalar(key, value);
}

// With a null buffer this is a size query: outLen is the record length, except that a one-byte
// record holding 0 reports 0. With a buffer, the length must be strictly less than bufSize to
// leave room for the terminator, so a 5-byte string needs bufSize 6 or more.
CHIP_ERROR SilabsConfig::ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen) {
    size_t length = 0;
    if (!ValidConfigKey(key) || !nvm_exists(g_nvm, key, &length)) {
        return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    }
    if (length == 0) {
        return CHIP_ERROR_INVALID_STRING_LENGTH;
    }
    if (buf == nullptr) {
        // An empty string is stored as its terminator alone.
        if (length == 1) {
            uint8_t first = 0;
            if (!nvm_read(g_nvm, key, &first, 1)) {
                return CHIP_ERROR_INTERNAL;
            }
            length = first == 0 ? 0 : 1;
        }
        outLen = length;
        return CHIP_NO_ERROR;
    }
    if (length >= bufSize) {
        return CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    if (!nvm_read(g_nvm, key, buf, length)) {
        return CHIP_ERROR_INTERNAL;
    }
    if (length == 1 && buf[0] == '\0') {
        length = 0;
    }
    buf[length] = '\0';
    outLen = length;
    return CHIP_NO_ERROR;
}

// A null buffer reports 0 rather than the record length. The copy is min(length - offset,
// bufSize). Example: with a 10-byte record, offset 4 and bufSize 4, four bytes are copied, outLen
// is 4 and buffer-too-small is returned.
CHIP_ERROR SilabsConfig::ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize, size_t& outLen,
                                            size_t offset) {
    size_t length = 0;
    if (!ValidConfigKey(key) || !nvm_exists(g_nvm, key, &length)) {
        return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    }
    if (buf == nullptr) {
        outLen = 0;
        return CHIP_NO_ERROR;
    }
    if (offset > length) {
        return CHIP_ERROR_INVALID_ARGUMENT;
    }
    const size_t available = length - offset;
    const size_t to_read = available < bufSize ? available : bufSize;
    if (to_read > 0 && !nvm_read_partial(g_nvm, key, buf, offset, to_read)) {
        return CHIP_ERROR_INTERNAL;
    }
    outLen = to_read;
    return available > bufSize ? CHIP_ERROR_BUFFER_TOO_SMALL : CHIP_NO_ERROR;
}

// The key is kConfigKey_CounterBase plus the index and is not checked by ValidConfigKey, either
// here or in WriteConfigValueCounter.
CHIP_ERROR SilabsConfig::ReadConfigValueCounter(uint8_t counterIdx, uint32_t& value) {
    const Key key = kConfigKey_CounterBase + counterIdx;
    if (!nvm_exists(g_nvm, key, nullptr)) {
        return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    }
    return nvm_read_counter(g_nvm, key, &value) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, bool value) {
    return write_scalar(key, value);
}

CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint16_t value) {
    return write_scalar(key, value);
}

CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint32_t value) {
    return write_scalar(key, value);
}

CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint64_t value) {
    return write_scalar(key, value);
}

// A null str writes nothing and still succeeds. A strLen of 0 means the length is measured with
// strlen, so an empty string ends up stored as one zero byte.
CHIP_ERROR SilabsConfig::WriteConfigValueStr(Key key, const char* str, size_t strLen) {
    if (!ValidConfigKey(key)) {
        return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    }
    if (str == nullptr) {
        return CHIP_NO_ERROR;
    }
    size_t length = strLen == 0 ? std::strlen(str) : strLen;
    // An empty string keeps its terminator, so that it exists and reads back empty.
    const char* data = length == 0 ? "" : str;
    if (length == 0) {
        length = 1;
    }
    return nvm_write(g_nvm, key, data, length) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR SilabsConfig::WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen) {
    if (!ValidConfigKey(key)) {
        return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
    }
    // A null pointer is accepted only with zero length; it is then pointed at a static byte so
    // that nvm_write receives a non-null pointer.
    if (data == nullptr) {
        if (dataLen != 0) {
            return CHIP_ERROR_INVALID_ARGUMENT;
        }
        static const uint8_t kNothing = 0;
        data = &kNothing;
    }
    return nvm_write(g_nvm, key, data, dataLen) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR SilabsConfig::WriteConfigValueCounter(uint8_t counterIdx, uint32_t value) {
    return nvm_write_counter(g_nvm, kConfigKey_CounterBase + counterIdx, value)
               ? CHIP_NO_ERROR
               : CHIP_ERROR_INTERNAL;
}

// A missing key counts as cleared; the key range is not checked here.
CHIP_ERROR SilabsConfig::ClearConfigValue(Key key) {
    if (!nvm_exists(g_nvm, key, nullptr)) {
        return CHIP_NO_ERROR;
    }
    return nvm_delete(g_nvm, key) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

bool SilabsConfig::ConfigValueExists(Key key) {
    return ValidConfigKey(key) && nvm_exists(g_nvm, key, nullptr);
}

bool SilabsConfig::ConfigValueExists(Key key, size_t& dataLen) {
    return ValidConfigKey(key) && nvm_exists(g_nvm, key, &dataLen);
}

// Clears the keys in ascending order and stops at the first failure, leaving the later keys in
// place.
CHIP_ERROR SilabsConfig::FactoryResetConfig() {
    for (Key key = kConfigKey_FirstConfig; key <= kConfigKey_LastConfig; ++key) {
        ReturnErrorOnFailure(ClearConfigValue(key));
    }
    return CHIP_NO_ERROR;
}

}  // namespace chip::DeviceLayer::Internal
