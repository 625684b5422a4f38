// One characteristic: a small value replicated between the main processor and the BLE peer. A
// change on either side is sent to the other as a Request and acknowledged by a Response; both
// sides count completed exchanges in `sequence_num`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ble/ble.h"

struct BleServiceObject;
struct TekoSemaphore;

// GATT property bits.
inline constexpr uint8_t kBleGattPropertyRead = 0x02;
inline constexpr uint8_t kBleGattPropertyWrite = 0x08;
inline constexpr uint8_t kBleGattPropertyNotify = 0x10;
inline constexpr uint8_t kBleGattPropertyIndicate = 0x20;

// Bits of a CCCD value: the peer asked for notifications (bit 0) or indications (bit 1).
inline constexpr uint8_t kBleCccdNotify = 0x01;
inline constexpr uint8_t kBleCccdIndicate = 0x02;

struct BleCharacteristicConfig {
    uint16_t intercom_index;
    uint8_t uuid[16];   // text order
    uint8_t uuid_size;  // 2 or 16
    uint8_t properties;
    uint8_t initial_size;
    const char* name;
};

enum BleCharacteristicState : uint8_t {
    BleCharacteristicStateInit = 0,
    BleCharacteristicStateIdle = 1,
    BleCharacteristicStateModifiedLocal = 2,   // changed by the peer, to be sent on
    BleCharacteristicStateModifiedRemote = 3,  // changed by the main processor, ack owed
    BleCharacteristicStateWaitResponse = 4,    // sent to the main processor, ack awaited
};

struct BleCharacteristicObject;

using BleCharacteristicCallback = void (*)(BleCharacteristicObject* characteristic, void* context);

struct BleCharacteristicObject {
    TekoSemaphore* lock;  // held while an exchange of this characteristic is open
    BleCharacteristicState state;
    uint32_t sequence_num;
    uint8_t max_data_size;
    uint8_t data_size;
    uint8_t cccd_value;
    uint16_t cccd_handle;
    uint16_t handle;
    uint8_t* data;
    BleCharacteristicCallback update_cb;
    void* update_ctx;
    BleCharacteristicCallback tx_done_cb;
    void* tx_done_ctx;
    const BleCharacteristicConfig* config;
    BleServiceObject* service;
};

inline constexpr uint32_t kBleCharacteristicLockTimeoutMs = 250;

BleCharacteristicObject* ble_characteristic_alloc(const BleCharacteristicConfig* config,
                                                  BleServiceObject* service);
// Ends any open exchange and starts counting afresh; the state stays.
void ble_characteristic_reset(BleCharacteristicObject* characteristic);
const uint8_t* ble_characteristic_get_data(const BleCharacteristicObject* characteristic);
uint8_t ble_characteristic_get_data_size(const BleCharacteristicObject* characteristic);
// A value written by the peer: opens an exchange towards the main processor.
bool ble_characteristic_set_data(BleCharacteristicObject* characteristic, const uint8_t* data,
                                 size_t size);
bool ble_characteristic_is_modified(const BleCharacteristicObject* characteristic);
// Appends this characteristic's pack entry at `out` (room for 9 + value bytes); returns its length.
size_t ble_characteristic_encode(BleCharacteristicObject* characteristic, uint8_t* out);
// One entry of a pack from the main processor; `data` holds `header->data_size` bytes.
bool ble_characteristic_decode(BleCharacteristicObject* characteristic,
                               const BleCharacteristicDataHeader* header, const uint8_t* data);
uint16_t ble_characteristic_get_handle(const BleCharacteristicObject* characteristic);
void ble_characteristic_set_handle(BleCharacteristicObject* characteristic, uint16_t handle);
uint16_t ble_characteristic_get_cccd_handle(const BleCharacteristicObject* characteristic);
void ble_characteristic_set_cccd_handle(BleCharacteristicObject* characteristic, uint16_t handle);
uint8_t ble_characteristic_get_cccd_value(const BleCharacteristicObject* characteristic);
void ble_characteristic_set_cccd_value(BleCharacteristicObject* characteristic, uint8_t value);
// The first registration wins.
void ble_characteristic_register_update_callback(BleCharacteristicObject* characteristic,
                                                 BleCharacteristicCallback callback, void* context);
void ble_characteristic_register_tx_done_callback(BleCharacteristicObject* characteristic,
                                                  BleCharacteristicCallback callback,
                                                  void* context);
