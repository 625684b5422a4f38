// Device configuration the Matter stack asks the platform for. The platform's
// `ConfigurationManagerImpl` derives from `GenericConfigurationManagerImpl<ConfigClass>` (below),
// which implements the generic operations over a numeric-keyed configuration store `ConfigClass`,
// and defines `ConfigurationMgr()`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "matter/core/CHIPError.h"
#include "matter/support/CodeUtils.h"
#include "matter/support/Span.h"
#include "matter/support/logging/CHIPLogging.h"
#include "matter/system/SystemClock.h"

namespace chip::DeviceLayer {

// The generic class below implements most of these. A platform class still has to supply eight:
// the software version and its string, the Wi-Fi MAC, the device name, factory reset, both
// persisted-counter methods and the unit test.
class ConfigurationManager {
  public:
    // Keys of the stack's persisted 32-bit counters.
    using Key = const char*;

    // The lengths count characters only. Init adds one byte for the terminator when it builds its
    // unique-id buffer.
    static constexpr size_t kMaxSerialNumberLength = 32;
    static constexpr size_t kMaxUniqueIDLength = 32;
    static constexpr size_t kMaxSoftwareVersionStringLength = 64;
    // GetPrimaryMACAddress accepts a span of exactly this size and no other.
    static constexpr size_t kPrimaryMACAddressLength = 6;

    virtual ~ConfigurationManager() = default;

    virtual CHIP_ERROR Init() = 0;
    virtual CHIP_ERROR GetSoftwareVersion(uint32_t& version) = 0;
    virtual CHIP_ERROR GetSoftwareVersionString(char* buffer, size_t size) = 0;
    // Writes through a raw pointer with no size. GetPrimaryMACAddress calls it with a zeroed
    // 6-byte buffer.
    virtual CHIP_ERROR GetPrimaryWiFiMACAddress(uint8_t* buffer) = 0;
    virtual CHIP_ERROR GetPrimaryMACAddress(MutableByteSpan buffer) = 0;
    virtual CHIP_ERROR GetRebootCount(uint32_t& count) = 0;
    virtual CHIP_ERROR StoreRebootCount(uint32_t count) = 0;
    virtual CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) = 0;
    virtual CHIP_ERROR StoreTotalOperationalHours(uint32_t hours) = 0;
    virtual CHIP_ERROR GetBootReason(uint32_t& reason) = 0;
    virtual CHIP_ERROR StoreBootReason(uint32_t reason) = 0;
    virtual CHIP_ERROR GetUniqueId(char* buffer, size_t size) = 0;
    virtual CHIP_ERROR StoreUniqueId(const char* uniqueId, size_t length) = 0;
    virtual CHIP_ERROR GenerateUniqueId(char* buffer, size_t size) = 0;
    virtual CHIP_ERROR GetRegulatoryLocation(uint8_t& location) = 0;
    virtual CHIP_ERROR StoreRegulatoryLocation(uint8_t location) = 0;
    virtual CHIP_ERROR GetLocationCapability(uint8_t& capability) = 0;
    virtual CHIP_ERROR GetCountryCode(char* buffer, size_t size, size_t& length) = 0;
    virtual CHIP_ERROR StoreCountryCode(const char* code, size_t length) = 0;
    virtual CHIP_ERROR GetFailSafeArmed(bool& armed) = 0;
    virtual CHIP_ERROR SetFailSafeArmed(bool armed) = 0;
    virtual CHIP_ERROR GetCommissionableDeviceName(char* buffer, size_t size) = 0;
    virtual CHIP_ERROR GetDeviceTypeId(uint32_t& deviceType) = 0;
    virtual bool IsCommissionableDeviceTypeEnabled() = 0;
    virtual bool IsCommissionableDeviceNameEnabled() = 0;
    virtual CHIP_ERROR GetInitialPairingHint(uint16_t& hint) = 0;
    virtual CHIP_ERROR GetInitialPairingInstruction(char* buffer, size_t size) = 0;
    virtual CHIP_ERROR GetSecondaryPairingHint(uint16_t& hint) = 0;
    virtual CHIP_ERROR GetSecondaryPairingInstruction(char* buffer, size_t size) = 0;
    virtual CHIP_ERROR GetFirmwareBuildChipEpochTime(System::Clock::Seconds32& buildTime) = 0;
    virtual CHIP_ERROR SetFirmwareBuildChipEpochTime(System::Clock::Seconds32 buildTime) = 0;
    virtual bool IsFullyProvisioned() = 0;
    virtual bool CanFactoryReset() = 0;
    // Clears the Matter configuration and data (scheduled on the Matter thread).
    virtual void InitiateFactoryReset() = 0;
    // Uses the string Key, not the numeric keys of ConfigClass. The generic class leaves both
    // methods to the platform.
    virtual CHIP_ERROR ReadPersistedStorageValue(Key key, uint32_t& value) = 0;
    virtual CHIP_ERROR WritePersistedStorageValue(Key key, uint32_t value) = 0;
    virtual void RunConfigUnitTest() = 0;
};

// The platform's instance (defined by the platform).
ConfigurationManager& ConfigurationMgr();

namespace Internal {

// Generic operations over a configuration store `ConfigClass`, which provides static
// ReadConfigValue / WriteConfigValue (bool, uint16_t, uint32_t, uint64_t), ReadConfigValueStr,
// WriteConfigValueStr, ClearConfigValue, ConfigValueExists and the keys kConfigKey_UniqueId,
// kConfigKey_RegulatoryLocation, kConfigKey_CountryCode, kConfigKey_FailSafeArmed,
// kConfigKey_BootReason, kConfigKey_RebootCount, kConfigKey_TotalOperationalHours.
template <class ConfigClass>
class GenericConfigurationManagerImpl : public ConfigurationManager {
  public:
    // Generates and stores a unique id when none can be read.
    CHIP_ERROR Init() override {
        // 32 characters plus the terminator.
        char uniqueId[kMaxUniqueIDLength + 1];
        // Any read failure counts as "no id", whether the key is missing, the buffer is too small
        // or something else. When the read succeeds, the stored id is kept and nothing is written.
        if (GetUniqueId(uniqueId, sizeof(uniqueId)) != CHIP_NO_ERROR) {
            // A generation error returns at once, and nothing is stored.
            CHIP_ERROR err = GenerateUniqueId(uniqueId, sizeof(uniqueId));
            if (err != CHIP_NO_ERROR) {
                return err;
            }
            // A storage error makes Init fail. The stored length comes from the generated text, 16
            // characters for the hex form.
            return StoreUniqueId(uniqueId, std::strlen(uniqueId));
        }
        return CHIP_NO_ERROR;
    }
    // The generic lookup of the primary MAC address: the Wi-Fi one.
    CHIP_ERROR GetPrimaryMACAddress(MutableByteSpan buffer) override {
        // The size must be exact. An 8-byte span gets CHIP_ERROR_INVALID_ARGUMENT even though 6
        // bytes would fit.
        if (buffer.size() != kPrimaryMACAddressLength) {
            return CHIP_ERROR_INVALID_ARGUMENT;
        }
        // The buffer is zeroed before the Wi-Fi lookup writes into it.
        std::memset(buffer.data(), 0, buffer.size());
        if (GetPrimaryWiFiMACAddress(buffer.data()) == CHIP_NO_ERROR) {
            return CHIP_NO_ERROR;
        }
        // Every failure of the Wi-Fi lookup comes back as CHIP_ERROR_NOT_FOUND, and the original
        // code is lost.
        return CHIP_ERROR_NOT_FOUND;
    }
    // This and the counter methods below pass straight through to ConfigClass. Store errors come
    // back unchanged.
    CHIP_ERROR GetRebootCount(uint32_t& count) override {
        return ConfigClass::ReadConfigValue(ConfigClass::kConfigKey_RebootCount, count);
    }
    CHIP_ERROR StoreRebootCount(uint32_t count) override {
        return ConfigClass::WriteConfigValue(ConfigClass::kConfigKey_RebootCount, count);
    }
    CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) override {
        return ConfigClass::ReadConfigValue(ConfigClass::kConfigKey_TotalOperationalHours, hours);
    }
    CHIP_ERROR StoreTotalOperationalHours(uint32_t hours) override {
        return ConfigClass::WriteConfigValue(ConfigClass::kConfigKey_TotalOperationalHours, hours);
    }
    CHIP_ERROR GetBootReason(uint32_t& reason) override {
        return ConfigClass::ReadConfigValue(ConfigClass::kConfigKey_BootReason, reason);
    }
    CHIP_ERROR StoreBootReason(uint32_t reason) override {
        return ConfigClass::WriteConfigValue(ConfigClass::kConfigKey_BootReason, reason);
    }
    CHIP_ERROR GetUniqueId(char* buffer, size_t size) override {
        size_t length = 0;
        // The length reported by the store is dropped; the caller gets only the buffer contents.
        return ConfigClass::ReadConfigValueStr(ConfigClass::kConfigKey_UniqueId, buffer, size,
                                               length);
    }
    CHIP_ERROR StoreUniqueId(const char* uniqueId, size_t length) override {
        return ConfigClass::WriteConfigValueStr(ConfigClass::kConfigKey_UniqueId, uniqueId, length);
    }
    // 8 random bytes as 16 upper-case hexadecimal characters.
    CHIP_ERROR GenerateUniqueId(char* buffer, size_t size) override;
    CHIP_ERROR GetRegulatoryLocation(uint8_t& location) override {
        // Read as 32 bits and narrowed to 8, so a stored 2 comes back as 2 and a stored 258 also
        // as 2.
        uint32_t value = 0;
        if (ConfigClass::ReadConfigValue(ConfigClass::kConfigKey_RegulatoryLocation, value) ==
            CHIP_NO_ERROR) {
            location = static_cast<uint8_t>(value);
            return CHIP_NO_ERROR;
        }
        // Nothing stored yet: the location capability is used instead, 0 by default, and then
        // persisted so the next call reads it from the store. A failing store is only logged, and
        // the value is still returned with success.
        ReturnErrorOnFailure(GetLocationCapability(location));
        if (StoreRegulatoryLocation(location) != CHIP_NO_ERROR) {
            ChipLogError(DeviceLayer, "Failed to store RegulatoryLocation");
        }
        return CHIP_NO_ERROR;
    }
    // Widened to 32 bits, the same width GetRegulatoryLocation reads back.
    CHIP_ERROR StoreRegulatoryLocation(uint8_t location) override {
        return ConfigClass::WriteConfigValue(ConfigClass::kConfigKey_RegulatoryLocation,
                                             static_cast<uint32_t>(location));
    }
    CHIP_ERROR GetLocationCapability(uint8_t& capability) override {
        // A platform class can override this. Its value becomes the regulatory location the first
        // time GetRegulatoryLocation runs.
        capability = 0;  // indoor
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetCountryCode(char* buffer, size_t size, size_t& length) override {
        return ConfigClass::ReadConfigValueStr(ConfigClass::kConfigKey_CountryCode, buffer, size,
                                               length);
    }
    CHIP_ERROR StoreCountryCode(const char* code, size_t length) override {
        return ConfigClass::WriteConfigValueStr(ConfigClass::kConfigKey_CountryCode, code, length);
    }
    CHIP_ERROR GetFailSafeArmed(bool& armed) override {
        return ConfigClass::ReadConfigValue(ConfigClass::kConfigKey_FailSafeArmed, armed);
    }
    CHIP_ERROR SetFailSafeArmed(bool armed) override {
        return ConfigClass::WriteConfigValue(ConfigClass::kConfigKey_FailSafeArmed, armed);
    }
    CHIP_ERROR GetDeviceTypeId(uint32_t& deviceType) override {
        // A fixed value; the store is not consulted.
        deviceType = 0xFFFF;
        return CHIP_NO_ERROR;
    }
    // Both report disabled unless a platform class overrides them.
    bool IsCommissionableDeviceTypeEnabled() override { return false; }
    bool IsCommissionableDeviceNameEnabled() override { return false; }
    CHIP_ERROR GetInitialPairingHint(uint16_t& hint) override {
        // The pairing hints are fixed constants and are not read from the store.
        hint = 33;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetSecondaryPairingHint(uint16_t& hint) override {
        hint = 36;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetInitialPairingInstruction(char* buffer, size_t size) override {
        // Both pairing instructions are empty strings.
        return EmptyString(buffer, size);
    }
    CHIP_ERROR GetSecondaryPairingInstruction(char* buffer, size_t size) override {
        return EmptyString(buffer, size);
    }
    CHIP_ERROR GetFirmwareBuildChipEpochTime(System::Clock::Seconds32& buildTime) override {
        // Read from memory only. SetFirmwareBuildChipEpochTime changes it until the object is
        // destroyed; nothing reaches ConfigClass.
        buildTime = mFirmwareBuildTime;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SetFirmwareBuildChipEpochTime(System::Clock::Seconds32 buildTime) override {
        mFirmwareBuildTime = buildTime;
        return CHIP_NO_ERROR;
    }
    // Both answer true unconditionally.
    bool IsFullyProvisioned() override { return true; }
    bool CanFactoryReset() override { return true; }

  protected:
    // Build time of the firmware in seconds since 2000-01-01 (2023-10-10 16:28:52 UTC).
    System::Clock::Seconds32 mFirmwareBuildTime{750270532};

  private:
    // A null buffer or size 0 gives CHIP_ERROR_BUFFER_TOO_SMALL. Size 1 is enough for the
    // terminator alone.
    static CHIP_ERROR EmptyString(char* buffer, size_t size) {
        if (buffer == nullptr || size == 0) {
            return CHIP_ERROR_BUFFER_TOO_SMALL;
        }
        buffer[0] = '\0';
        return CHIP_NO_ERROR;
    }
};

// 8 random bytes from the stack's random source, upper-case hexadecimal.
CHIP_ERROR GenerateHexUniqueId(char* buffer, size_t size);

// Forwards to the shared hex generator. Init calls it with a 33-byte buffer.
template <class ConfigClass>
CHIP_ERROR GenericConfigurationManagerImpl<ConfigClass>::GenerateUniqueId(char* buffer,
                                                                          size_t size) {
    return GenerateHexUniqueId(buffer, size);
}

}  // namespace Internal
}  // namespace chip::DeviceLayer
