// The one bond: the peer's encryption key data and the identity and resolving keys, kept as one
// 118-byte record in the object store and restored at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nwp/ble.h"

struct __attribute__((packed)) BleSecurityData {
    uint8_t version;
    uint8_t padding;
    rsi_bt_event_le_security_keys_t irk;
    rsi_bt_event_encryption_enabled_t ltk;
};
static_assert(sizeof(BleSecurityData) == 118);
static_assert(offsetof(BleSecurityData, irk) == 2);
static_assert(offsetof(BleSecurityData, ltk) == 82);
static_assert(offsetof(BleSecurityData, irk) +
                  offsetof(rsi_bt_event_le_security_keys_t, local_irk) ==
              8);
static_assert(offsetof(BleSecurityData, irk) +
                  offsetof(rsi_bt_event_le_security_keys_t, Identity_addr) ==
              75);
static_assert(offsetof(BleSecurityData, ltk) +
                  offsetof(rsi_bt_event_encryption_enabled_t, localltk) ==
              100);

inline constexpr uint8_t kBleSecurityDataVersion = 1;
inline constexpr uint16_t kBleRpaTimeoutSeconds = 900;

BleSecurityData* ble_security_alloc();
void ble_security_free(BleSecurityData* data);
// Loads the bond and sets up private addressing; true when a bond is present.
bool ble_security_init(BleSecurityData* data);
bool ble_security_pairing_present(const BleSecurityData* data);
const rsi_bt_event_encryption_enabled_t* ble_security_get_pairing_data(const BleSecurityData* data);
void ble_security_set_pairing_data(BleSecurityData* data,
                                   const rsi_bt_event_encryption_enabled_t* encryption);
const rsi_bt_event_le_security_keys_t* ble_security_get_rpa_data(const BleSecurityData* data);
void ble_security_set_rpa_data(BleSecurityData* data, const rsi_bt_event_le_security_keys_t* keys);
bool ble_security_save_data(const BleSecurityData* data);
bool ble_security_delete_data(BleSecurityData* data);
bool ble_security_rpa_enable(const BleSecurityData* data);
void ble_security_rpa_disable();
