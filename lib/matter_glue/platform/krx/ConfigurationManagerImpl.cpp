/*
 * Implements the Matter configuration manager on top of SilabsConfig storage. It covers boot
 * counting, fixed version and name answers, operational hours, factory reset, and counters keyed
 * by a one-byte index. Init runs the generic configuration manager's Init and then raises the
 * stored reboot count, so each successful Init adds one. Factory reset is queued as platform work:
 * it wipes the config, runs the generic Init again, erases the key-value partition and reloads
 * data-model attributes if the server is up. The remaining Read and Write methods pass straight
 * through to SilabsConfig.
 */
#include "krx/ConfigurationManagerImpl.h"

#include <cstdio>
#include <cstring>

#include "krx/KeyValueStoreManagerImpl.h"
#include "matter/app/server/Server.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/platform/PlatformManager.h"

namespace chip::DeviceLayer {
namespace {

using Internal::SilabsConfig;

// Returned by GetCommissionableDeviceName; its 12 characters plus a NUL set the smallest buffer
// that method accepts.
constexpr const char kCommissionableDeviceName[] = "Riru Rovizir";

}  // namespace

// Function-local static whose storage the boot reset rebuilds in place for each simulated boot.
ConfigurationManagerImpl& ConfigurationManagerImpl::GetDefaultInstance() {
    static ConfigurationManagerImpl instance;
    return instance;
}

ConfigurationManager& ConfigurationMgr() {
    return ConfigurationManagerImpl::GetDefaultInstance();
}

CHIP_ERROR ConfigurationManagerImpl::Init() {
    // If the generic Init fails, the method returns before the boot count is touched.
    ReturnErrorOnFailure(Internal::GenericConfigurationManagerImpl<SilabsConfig>::Init());
    return IncreaseBootCount();
}

// A missing key counts as 0, so the first boot stores 1; a stored 41 becomes 42.
CHIP_ERROR ConfigurationManagerImpl::IncreaseBootCount() {
    uint32_t count = 0;
    if (SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_RebootCount)) {
        const CHIP_ERROR err = GetRebootCount(count);
        if (err != CHIP_NO_ERROR) {
            // A damaged count must not keep the stack from starting at every boot: count anew,
            // and the write below replaces it.
            ChipLogError(DeviceLayer, "Boot count unreadable (%s); counting from 0", ErrorStr(err));
            count = 0;
        }
    }
    // An error from this write becomes the result of Init.
    return StoreRebootCount(count + 1);
}

CHIP_ERROR ConfigurationManagerImpl::GetSoftwareVersion(uint32_t& version) {
    version = kSoftwareVersion;
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetSoftwareVersionString(char* buffer, size_t size) {
    // snprintf returns the length it would have needed, so a result equal to or above size means
    // the text and its NUL did not fit; for example, version 12345 needs a size of at least 6.
    const int written = std::snprintf(buffer, size, "%zu", static_cast<size_t>(kSoftwareVersion));
    if (written < 0 || static_cast<size_t>(written) >= size) {
        return CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetPrimaryWiFiMACAddress(uint8_t* /*buffer*/) {
    // No MAC address is offered, and the buffer is never written.
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR ConfigurationManagerImpl::GetRebootCount(uint32_t& count) {
    return SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_RebootCount, count);
}

CHIP_ERROR ConfigurationManagerImpl::GetTotalOperationalHours(uint32_t& hours) {
    // An absent key reads as zero hours rather than as an error; a key that is present but
    // unreadable returns the read error.
    if (!SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_TotalOperationalHours)) {
        hours = 0;
        return CHIP_NO_ERROR;
    }
    return SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_TotalOperationalHours, hours);
}

CHIP_ERROR ConfigurationManagerImpl::StoreTotalOperationalHours(uint32_t hours) {
    return SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_TotalOperationalHours, hours);
}

CHIP_ERROR ConfigurationManagerImpl::GetBootReason(uint32_t& reason) {
    // Always reports reason 0, whatever caused the restart.
    reason = 0;
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetCommissionableDeviceName(char* buffer, size_t size) {
    // size must leave room for the terminating NUL, so the 12-character name needs at least 13
    // bytes; a null buffer gets the same error.
    if (buffer == nullptr || size <= std::strlen(kCommissionableDeviceName)) {
        return CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    std::strcpy(buffer, kCommissionableDeviceName);
    return CHIP_NO_ERROR;
}

void ConfigurationManagerImpl::InitiateFactoryReset() {
    // The reset does not run inside the caller; it runs later, as work on the Matter platform
    // queue.
    PlatformMgr().ScheduleWork(DoFactoryReset);
}

void ConfigurationManagerImpl::DoFactoryReset(intptr_t /*arg*/) {
    ChipLogProgress(DeviceLayer, "Performing factory reset");
    // Wipes the SilabsConfig store first; the generic Init only runs again if that wipe succeeded.
    CHIP_ERROR err = SilabsConfig::FactoryResetConfig();
    if (err == CHIP_NO_ERROR) {
        // The device is a new one from now on, with the unique id a first start would give it.
        err = GetDefaultInstance().Internal::GenericConfigurationManagerImpl<SilabsConfig>::Init();
    }
    // Failures are only logged: the partition erase and the attribute reload below run either way.
    if (err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Factory reset failed: %s", ErrorStr(err));
    }
    // Clears the key-value store separately from the SilabsConfig keys wiped above.
    PersistedStorage::KeyValueStoreMgrImpl().ErasePartition();
    // The data model keeps RAM copies of its non-volatile attributes; reloaded over the erased
    // store they read as after a restart (their defaults) instead of the values just wiped.
    if (Server::GetInstance().IsInitialized()) {
        // Skipped before the server is initialized, when no attribute copies exist yet to reload.
        emberAfInit();
    }
}

CHIP_ERROR ConfigurationManagerImpl::ReadPersistedStorageValue(Key key, uint32_t& value) {
    // The stack's counter keys are short names; the low byte picks the object-store counter.
    const auto index = static_cast<uint8_t>(key == nullptr ? 0 : key[0]);
    return SilabsConfig::ReadConfigValueCounter(index, value);
}

CHIP_ERROR ConfigurationManagerImpl::WritePersistedStorageValue(Key key, uint32_t value) {
    // Uses the same first-byte index as the read, so a write and a later read of the same key
    // reach the same counter.
    const auto index = static_cast<uint8_t>(key == nullptr ? 0 : key[0]);
    return SilabsConfig::WriteConfigValueCounter(index, value);
}

CHIP_ERROR ConfigurationManagerImpl::ReadConfigValue(SilabsConfig::Key key, bool& value) {
    // This and the following overloads forward unchanged to the matching SilabsConfig call, for
    // use by the generic configuration manager.
    return SilabsConfig::ReadConfigValue(key, value);
}

CHIP_ERROR ConfigurationManagerImpl::ReadConfigValue(SilabsConfig::Key key, uint32_t& value) {
    return SilabsConfig::ReadConfigValue(key, value);
}

CHIP_ERROR ConfigurationManagerImpl::ReadConfigValue(SilabsConfig::Key key, uint64_t& value) {
    return SilabsConfig::ReadConfigValue(key, value);
}

CHIP_ERROR ConfigurationManagerImpl::ReadConfigValueStr(SilabsConfig::Key key, char* buf,
                                                        size_t bufSize, size_t& outLen) {
    return SilabsConfig::ReadConfigValueStr(key, buf, bufSize, outLen);
}

CHIP_ERROR ConfigurationManagerImpl::ReadConfigValueBin(SilabsConfig::Key key, uint8_t* buf,
                                                        size_t bufSize, size_t& outLen) {
    return SilabsConfig::ReadConfigValueBin(key, buf, bufSize, outLen);
}

CHIP_ERROR ConfigurationManagerImpl::WriteConfigValue(SilabsConfig::Key key, bool value) {
    return SilabsConfig::WriteConfigValue(key, value);
}

CHIP_ERROR ConfigurationManagerImpl::WriteConfigValue(SilabsConfig::Key key, uint32_t value) {
    return SilabsConfig::WriteConfigValue(key, value);
}

CHIP_ERROR ConfigurationManagerImpl::WriteConfigValue(SilabsConfig::Key key, uint64_t value) {
    return SilabsConfig::WriteConfigValue(key, value);
}

CHIP_ERROR ConfigurationManagerImpl::WriteConfigValueStr(SilabsConfig::Key key, const char* str,
                                                         size_t strLen) {
    return SilabsConfig::WriteConfigValueStr(key, str, strLen);
}

CHIP_ERROR ConfigurationManagerImpl::WriteConfigValueBin(SilabsConfig::Key key, const uint8_t* data,
                                                         size_t dataLen) {
    return SilabsConfig::WriteConfigValueBin(key, data, dataLen);
}

}  // namespace chip::DeviceLayer
