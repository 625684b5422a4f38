// Attribute handles of the registered services: one entry for every value handle and every CCCD
// handle, so that the peer's reads and writes find their characteristic.
#pragma once

#include <cstdint>

#include "nwp/ble.h"

struct BleServiceObject;
struct BleServiceRegistry;

struct BleServiceRegistryEntry {
    BleServiceObject* service;
    uint16_t char_index;
};

BleServiceRegistry* ble_service_registry_alloc();
// Adds the service and its characteristics to the NWP's attribute table.
bool ble_service_registry_add_service_entry(BleServiceRegistry* registry,
                                            BleServiceObject* service);
// False when the handle belongs to no registered characteristic.
bool ble_service_registry_get_service_entry(BleServiceRegistry* registry, uint16_t handle,
                                            BleServiceRegistryEntry* entry);
// The connection closed: every subscription ends.
void ble_service_registry_reset_cccds(BleServiceRegistry* registry);

// A UUID of the built-in tables (text order) in the SDK's form.
uuid_t ble_service_registry_convert_uuid(const uint8_t* uuid, uint8_t size);
