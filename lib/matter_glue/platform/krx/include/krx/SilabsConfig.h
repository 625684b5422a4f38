// The numeric-keyed configuration store of the Matter platform layer, over the object store of the
// "nvm" record. Values are raw bytes: bool 1, u16 2, u32 4, u64 8 (little-endian), strings without
// terminator (an empty string as one zero byte), binary as given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"

struct Nvm;

namespace chip::DeviceLayer::Internal {

class SilabsConfig {
  public:
    using Key = uint32_t;

    // Factory data.
    static constexpr Key kConfigKey_SerialNum = 0x87200;
    static constexpr Key kConfigKey_ManufacturingDate = 0x87204;
    static constexpr Key kConfigKey_HardwareVersion = 0x87218;
    static constexpr Key kConfigKey_DacProviderBase = 0x87220;  // eight 32-bit values
    // Configuration.
    static constexpr Key kConfigKey_FailSafeArmed = 0x87306;
    static constexpr Key kConfigKey_HardwareVersion_Old = 0x87308;
    static constexpr Key kConfigKey_RegulatoryLocation = 0x87309;
    static constexpr Key kConfigKey_CountryCode = 0x8730A;
    static constexpr Key kConfigKey_UniqueId = 0x87318;
    static constexpr Key kConfigKey_RebootCount = 0x87321;
    static constexpr Key kConfigKey_TotalOperationalHours = 0x87322;
    // Not kept: the boot reason is always "unspecified". Outside the cleared configuration range.
    static constexpr Key kConfigKey_BootReason = 0x87323;
    static constexpr Key kConfigKey_FirstConfig = 0x87300;
    static constexpr Key kConfigKey_LastConfig = 0x87322;
    // Counters, and the number of the last migration applied.
    static constexpr Key kConfigKey_CounterBase = 0x87400;
    static constexpr Key kConfigKey_MigrationCounter = 0x87403;
    // The key-value store: its key map and its 255 slots.
    static constexpr Key kConfigKey_KvsKeyMap = 0x87500;
    static constexpr Key kConfigKey_KvsFirstSlot = 0x87501;
    static constexpr Key kConfigKey_KvsLastKey = 0x875FF;
    // The length of the key in each slot (one byte a slot, 0: not known), saved with the map.
    static constexpr Key kConfigKey_KvsKeyLengths = 0x87600;

    // Opens the "nvm" record (waiting for it) and keeps it.
    static CHIP_ERROR Init();
    static Nvm* Store();

    static CHIP_ERROR ReadConfigValue(Key key, bool& value);
    static CHIP_ERROR ReadConfigValue(Key key, uint16_t& value);
    static CHIP_ERROR ReadConfigValue(Key key, uint32_t& value);
    static CHIP_ERROR ReadConfigValue(Key key, uint64_t& value);
    static CHIP_ERROR ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen);
    static CHIP_ERROR ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize, size_t& outLen,
                                         size_t offset = 0);
    static CHIP_ERROR ReadConfigValueCounter(uint8_t counterIdx, uint32_t& value);
    static CHIP_ERROR WriteConfigValue(Key key, bool value);
    static CHIP_ERROR WriteConfigValue(Key key, uint16_t value);
    static CHIP_ERROR WriteConfigValue(Key key, uint32_t value);
    static CHIP_ERROR WriteConfigValue(Key key, uint64_t value);
    static CHIP_ERROR WriteConfigValueStr(Key key, const char* str, size_t strLen = 0);
    static CHIP_ERROR WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen);
    static CHIP_ERROR WriteConfigValueCounter(uint8_t counterIdx, uint32_t value);
    static CHIP_ERROR ClearConfigValue(Key key);
    static bool ConfigValueExists(Key key);
    static bool ConfigValueExists(Key key, size_t& dataLen);
    static CHIP_ERROR FactoryResetConfig();

    static bool ValidConfigKey(Key key);
#if OSTREL_TARGET_SIM
    static void ResetForBoot();
#endif
};

}  // namespace chip::DeviceLayer::Internal
