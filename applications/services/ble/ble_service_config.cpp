// The built-in services and their characteristics.
#include <cstring>

#include "ble_service_base.h"
#include "ble_worker.h"

namespace {

// Expands a 16-bit value into two bytes, most significant first, which is the order be16 in the
// registry reads back. For example, 0x2A19 becomes {0x2A, 0x19}. The size of 2 beside each use
// tells the registry's converter to read only these two bytes.
#define UUID16(value) \
    { static_cast<uint8_t>((value) >> 8), static_cast<uint8_t>((value)&0xFF) }

// Short names for the property bits. The registry copies them unchanged into the declaration's
// property byte and the value attribute's property.
constexpr uint8_t kRead = kBleGattPropertyRead;
constexpr uint8_t kWrite = kBleGattPropertyWrite;
constexpr uint8_t kNotify = kBleGattPropertyNotify;
constexpr uint8_t kIndicate = kBleGattPropertyIndicate;

// device_name_changed copies at most this many bytes into a buffer one byte longer, so the name
// stays terminated.
constexpr size_t kBleDeviceNameMax = 64;

const BleCharacteristicConfig kGenericAccessChars[] = {
    {BleGenericAccessCharacterDeviceName, UUID16(0x2A00), 2, kRead, 0, "Device Name"},
    {BleGenericAccessCharacterAppearance, UUID16(0x2A01), 2, kRead, 0, "Appearance"},
};

// Indicate makes the registry add a CCCD right after this value attribute, so this characteristic
// takes three handles instead of two.
const BleCharacteristicConfig kGenericAttributeChars[] = {
    {BleGenericAttributeCharacterServiceChanged, UUID16(0x2A05), 2, kIndicate, 4,
     "Service Changed"},
};

const BleCharacteristicConfig kDeviceInfoChars[] = {
    {BleSrvDeviceInfoCharacterIndexSerialNumber, UUID16(0x2A25), 2, kRead, 0, "Serial Number"},
    {BleSrvDeviceInfoCharacterIndexHardwareRevision, UUID16(0x2A27), 2, kRead, 0,
     "Hardware Revision"},
    {BleSrvDeviceInfoCharacterIndexSoftwareRevision, UUID16(0x2A26), 2, kRead, 0,
     "Software Revision"},
};

// Both characteristics notify, so each gets a CCCD and takes three consecutive handles:
// declaration, value, CCCD.
const BleCharacteristicConfig kBatteryChars[] = {
    {BleSrvBatteryCharacterIndexBatteryLevel, UUID16(0x2A19), 2, kRead | kNotify, 1,
     "Battery Level"},
    {BleSrvBatteryCharacterIndexBatteryStatus, UUID16(0x2BED), 2, kRead | kNotify, 3,
     "Battery Status"},
};

// 128-bit UUIDs are stored in text order with size 16. The registry reverses them for the
// declaration and splits them into the SDK's fields for the value attribute.
const BleCharacteristicConfig kNordicUartChars[] = {
    {BleUartCharacteristicIndexRx,
     {0x6E, 0x40, 0x00, 0x02, 0xB5, 0xA3, 0xF3, 0x93, 0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA,
      0x9E},
     16,
     kWrite,
     237,
     "Uart Rx"},
    {BleUartCharacteristicIndexTx,
     {0x6E, 0x40, 0x00, 0x03, 0xB5, 0xA3, 0xF3, 0x93, 0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA,
      0x9E},
     16,
     kRead | kIndicate,
     237,
     "Uart Tx"},
    {BleUartCharacteristicIndexSession,
     {0x6E, 0x40, 0x00, 0x04, 0xB5, 0xA3, 0xF3, 0x93, 0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA,
      0x9E},
     16,
     kRead | kWrite,
     4,
     "Uart Cnt"},
};

// Only Tx notifies, so only Tx gets a CCCD. Rx takes two handles.
const BleCharacteristicConfig kHm10UartChars[] = {
    {BleUartCharacteristicIndexRx,
     {0x00, 0x00, 0xFF, 0xE2, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34,
      0xFB},
     16,
     kRead | kWrite,
     237,
     "HM10 Rx"},
    {BleUartCharacteristicIndexTx,
     {0x00, 0x00, 0xFF, 0xE1, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34,
      0xFB},
     16,
     kRead | kNotify,
     237,
     "HM10 Tx"},
};

// The main processor's name value is meant to carry its terminator; a bounded copy keeps a value
// without one from being read past its end.
void device_name_changed(BleCharacteristicObject* characteristic, void* /*context*/) {
    // Zero-filled and one byte longer than the bound, so the copy never overwrites the last byte.
    // With data_size 70, 64 bytes are copied and name[64] stays 0.
    char name[kBleDeviceNameMax + 1] = {};
    size_t size = characteristic->data_size < kBleDeviceNameMax ? characteristic->data_size
                                                                : kBleDeviceNameMax;
    // With null data the name stays empty, and an empty string is still passed to
    // ble_worker_set_name.
    if (characteristic->data != nullptr) {
        std::memcpy(name, characteristic->data, size);
    }
    ble_worker_set_name(name);
}

// Hooks the Device Name characteristic so that later updates reach the worker. The service is
// passed as the context, though the callback ignores it. This init always reports success.
bool generic_access_init(BleServiceObject* service) {
    ble_characteristic_register_update_callback(service->chars[BleGenericAccessCharacterDeviceName],
                                                device_name_changed, service);
    return true;
}

// A hook that does nothing and always succeeds, for services that need no setup.
bool succeed(BleServiceObject* /*service*/) {
    return true;
}

// Deduces the length from the array type, so char_count follows the table when an entry is added
// or removed.
template <size_t N>
constexpr size_t count_of(const BleCharacteristicConfig (&)[N]) {
    return N;
}

}  // namespace

// The array has BleServiceIndexCount slots, and any slot left without an initializer is
// zero-filled. Each entry carries its own index, name, UUID, UUID size, characteristic table and
// count, and two hooks. The first hook is the init hook, where Generic Access registers its name
// callback. The second hook is either succeed or nullptr.
const BleServiceConfig service_config[BleServiceIndexCount] = {
    {BleServiceIndexGenericAccess, "Generic Access", UUID16(0x1800), 2, kGenericAccessChars,
     count_of(kGenericAccessChars), generic_access_init, succeed},
    {BleServiceIndexGenericAttribute, "Generic Attribute", UUID16(0x1801), 2,
     kGenericAttributeChars, count_of(kGenericAttributeChars), succeed, nullptr},
    {BleServiceIndexDeviceInfo, "Device Information", UUID16(0x180A), 2, kDeviceInfoChars,
     count_of(kDeviceInfoChars), succeed, nullptr},
    {BleServiceIndexBattery, "Battery Service", UUID16(0x180F), 2, kBatteryChars,
     count_of(kBatteryChars), succeed, succeed},
    {BleServiceIndexNordicUart,
     "Nordic UART",
     {0x6E, 0x40, 0x00, 0x01, 0xB5, 0xA3, 0xF3, 0x93, 0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA,
      0x9E},
     16,
     kNordicUartChars,
     count_of(kNordicUartChars),
     succeed,
     nullptr},
    {BleServiceIndexHm10Uart,
     "HM10 UART",
     {0x00, 0x00, 0xFF, 0xE0, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34,
      0xFB},
     16,
     kHm10UartChars,
     count_of(kHm10UartChars),
     succeed,
     nullptr},
};
