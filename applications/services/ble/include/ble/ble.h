// Bluetooth LE for the main processor: a GATT server of six built-in services whose values the
// main processor owns, advertising, one bond and private addresses. Everything travels on the
// Intercom channel Ble (5) as frames of one format: system frames drive the service itself, service
// frames carry characteristic values of one GATT service.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- frames on the Ble channel ----

enum BleIntercomFrameSource : uint8_t {
    BleIntercomFrameSourceUnknown = 0,
    BleIntercomFrameSourceSystem = 1,
    BleIntercomFrameSourceService = 2,
};

enum BleIntercomFrameType : uint8_t {
    BleIntercomFrameTypeUnknown = 0,
    BleIntercomFrameTypeRequest = 1,
    BleIntercomFrameTypeResponse = 2,
};

struct __attribute__((packed)) BleIntercomFrameHeader {
    uint8_t result;          // bool
    uint8_t command;         // BleSystemCommand or BleServiceCommandEnum
    uint16_t service_index;  // BleServiceIndex of service frames
    uint32_t num;            // service frames: the sender's frame counter
    uint8_t source;          // BleIntercomFrameSource
    uint8_t frame_type;      // BleIntercomFrameType
    uint32_t data_size;
};
static_assert(sizeof(BleIntercomFrameHeader) == 14);

// One Intercom message carries one frame, header included.
inline constexpr size_t kBleIntercomFrameMaxSize = 1004;
inline constexpr size_t kBleIntercomFrameBufferSize = 1019;
inline constexpr size_t kBleIntercomFrameDataMax =
    kBleIntercomFrameBufferSize - sizeof(BleIntercomFrameHeader);

struct __attribute__((packed)) BleIntercomFrameGeneric {
    BleIntercomFrameHeader header;
    uint8_t data[kBleIntercomFrameDataMax];
};
static_assert(sizeof(BleIntercomFrameGeneric) == 1019);

// ---- system frames ----

enum BleSystemCommand : uint8_t {
    BleCommandUnknown = 0,
    BleCommandInit = 1,
    BleCommandDeinit = 2,
    BleCommandEnable = 3,
    BleCommandDisable = 4,
    BleCommandGetStatus = 5,
    BleCommandSetStatus = 6,
    BleCommandForgetPairing = 7,
    BleCommandCount = 8,
};

enum BleServiceStatus : uint8_t {
    BleServiceStatusReset = 0,
    BleServiceStatusInitialization = 1,
    BleServiceStatusReady = 2,
    BleServiceStatusAdvertising = 3,  // advertising to everyone: no bond stored
    BleServiceStatusConnectable = 4,  // advertising to the bonded peer only
    BleServiceStatusConnected = 5,
    BleServiceStatusError = 6,
    BleServiceStatusCount = 7,
};

inline constexpr size_t kBleAddressTextSize = 18;  // "AA:BB:CC:DD:EE:FF" and its NUL

struct __attribute__((packed)) BleState {
    uint8_t status;  // BleServiceStatus
    char remote_device_address[kBleAddressTextSize];
};
static_assert(sizeof(BleState) == 19);

// ---- service frames ----

enum BleServiceIndex : uint16_t {
    BleServiceIndexGenericAccess = 0,
    BleServiceIndexGenericAttribute = 1,
    BleServiceIndexDeviceInfo = 2,
    BleServiceIndexBattery = 3,
    BleServiceIndexNordicUart = 4,
    BleServiceIndexHm10Uart = 5,
    BleServiceIndexCount = 6,
};

enum BleServiceCommandEnum : uint8_t {
    BleServiceCommandUnknown = 0,
    BleServiceCommandInit = 1,
    BleServiceCommandDeinit = 2,
    BleServiceCommandRun = 3,
    BleServiceCommandUpdate = 4,
    BleServiceCommandCount = 5,
};

using BleCharacteristicCountType = uint32_t;

// The data of a service frame: a count, then that many characteristic entries back to back.
struct __attribute__((packed)) BleIntercomServiceData {
    BleCharacteristicCountType char_count;
    uint8_t chars_config[];
};
static_assert(sizeof(BleIntercomServiceData) == 4);

struct __attribute__((packed)) BleCharacteristicDataHeader {
    uint16_t index;  // the characteristic's intercom index
    uint16_t data_size;
    uint8_t frame_type;  // Request carries a new value, Response acknowledges one
    uint32_t seq_num;
};
static_assert(sizeof(BleCharacteristicDataHeader) == 9);

struct __attribute__((packed)) BleCharacteristicData {
    BleCharacteristicDataHeader header;
    uint8_t data[];
};

enum BleGenericAccessCharacter : uint16_t {
    BleGenericAccessCharacterDeviceName = 0,
    BleGenericAccessCharacterAppearance = 1,
};
enum BleGenericAttributeCharacter : uint16_t {
    BleGenericAttributeCharacterServiceChanged = 0,
};
enum BleSrvDeviceInfoCharacterIndex : uint16_t {
    BleSrvDeviceInfoCharacterIndexSerialNumber = 0,
    BleSrvDeviceInfoCharacterIndexHardwareRevision = 1,
    BleSrvDeviceInfoCharacterIndexSoftwareRevision = 2,
};
enum BleSrvBatteryCharacterIndex : uint16_t {
    BleSrvBatteryCharacterIndexBatteryLevel = 0,
    BleSrvBatteryCharacterIndexBatteryStatus = 1,
};
enum BleUartCharacteristicIndex : uint16_t {
    BleUartCharacteristicIndexRx = 0,
    BleUartCharacteristicIndexTx = 1,
    BleUartCharacteristicIndexSession = 2,
};

// ---- the service ----

struct Ble;
struct BleServiceObject;

// Called in the service thread after each processed service message.
using BleServicePostProcessCallback = void (*)(Ble* ble, BleServiceObject* service, bool result);

// Service entry ("BleSrv"): creates the record "ble" and runs the service's loop for ever.
int32_t ble_srv(void* arg);

void ble_set_service_post_process_callback(Ble* ble, BleServicePostProcessCallback callback);
