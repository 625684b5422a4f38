// Device configuration of the Matter stack over SilabsConfig: versions, boot count, operational
// hours, unique id and factory reset.
#pragma once

#include "krx/SilabsConfig.h"
#include "matter/platform/ConfigurationManager.h"

namespace chip::DeviceLayer {

// Built on the generic configuration manager with SilabsConfig as its store, so persisted values
// go through SilabsConfig's key checks and NVM records.
class ConfigurationManagerImpl final
    : public Internal::GenericConfigurationManagerImpl<Internal::SilabsConfig> {
  public:
    static constexpr uint32_t kSoftwareVersion = 3;

    static ConfigurationManagerImpl& GetDefaultInstance();

    CHIP_ERROR Init() override;
    CHIP_ERROR GetSoftwareVersion(uint32_t& version) override;
    CHIP_ERROR GetSoftwareVersionString(char* buffer, size_t size) override;
    CHIP_ERROR GetPrimaryWiFiMACAddress(uint8_t* buffer) override;
    CHIP_ERROR GetRebootCount(uint32_t& count) override;
    CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) override;
    CHIP_ERROR StoreTotalOperationalHours(uint32_t hours) override;
    CHIP_ERROR GetBootReason(uint32_t& reason) override;
    CHIP_ERROR GetCommissionableDeviceName(char* buffer, size_t size) override;
    // Always reports that a factory reset is allowed.
    bool CanFactoryReset() override { return true; }
    void InitiateFactoryReset() override;
    CHIP_ERROR ReadPersistedStorageValue(Key key, uint32_t& value) override;
    CHIP_ERROR WritePersistedStorageValue(Key key, uint32_t value) override;
    // The configuration unit test does nothing.
    void RunConfigUnitTest() override {}

    CHIP_ERROR IncreaseBootCount();

    // The configuration store, for the stack's typed reads and writes.
    static CHIP_ERROR ReadConfigValue(Internal::SilabsConfig::Key key, bool& value);
    // Unlike SilabsConfig, these static accessors have no uint16_t overloads, and
    // ReadConfigValueBin takes no offset.
    static CHIP_ERROR ReadConfigValue(Internal::SilabsConfig::Key key, uint32_t& value);
    static CHIP_ERROR ReadConfigValue(Internal::SilabsConfig::Key key, uint64_t& value);
    static CHIP_ERROR ReadConfigValueStr(Internal::SilabsConfig::Key key, char* buf, size_t bufSize,
                                         size_t& outLen);
    static CHIP_ERROR ReadConfigValueBin(Internal::SilabsConfig::Key key, uint8_t* buf,
                                         size_t bufSize, size_t& outLen);
    static CHIP_ERROR WriteConfigValue(Internal::SilabsConfig::Key key, bool value);
    static CHIP_ERROR WriteConfigValue(Internal::SilabsConfig::Key key, uint32_t value);
    static CHIP_ERROR WriteConfigValue(Internal::SilabsConfig::Key key, uint64_t value);
    static CHIP_ERROR WriteConfigValueStr(Internal::SilabsConfig::Key key, const char* str,
                                          size_t strLen);
    static CHIP_ERROR WriteConfigValueBin(Internal::SilabsConfig::Key key, const uint8_t* data,
                                          size_t dataLen);

  private:
    // Its intptr_t parameter matches the form of work functions scheduled on the platform event
    // queue.
    static void DoFactoryReset(intptr_t arg);
};

}  // namespace chip::DeviceLayer
