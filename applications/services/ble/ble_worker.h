// The BLE worker: one thread that owns the radio side. NWP events are copied into its queue by the
// SDK's callbacks and handled there in order; the BLE service and the GATT services reach the
// single worker instance through these functions.
#pragma once

#include <cstddef>
#include <cstdint>

struct BleServiceObject;

// connected, and the peer's address text (18 bytes, all zero on disconnection).
using BleWorkerConnectionCallback = void (*)(void* context, bool connected, const char* address);

// At boot: no worker exists yet (a simulated device boots many times in one process).
void ble_worker_module_init();
// Creates the worker once (its device loads the bond); a second call only replaces the callback.
void ble_worker_init(BleWorkerConnectionCallback connect_callback, void* context);
bool ble_worker_exists();
// Starts the thread and returns once advertising has been started.
void ble_worker_start();
// Disconnects any peer, stops advertising and joins the thread; false when the worker did not
// stop in time (it still stops once the peer's disconnection is reported).
bool ble_worker_stop();
bool ble_worker_is_running();
// Deletes the bond (disconnecting the peer first); blocks until done.
bool ble_worker_forget_pairing();
bool ble_worker_pairing_exists();

// From the BLE service thread on behalf of the GATT services.
bool ble_worker_register_service(BleServiceObject* service);
// False when the value should have reached the subscribed peer and did not leave.
bool ble_worker_send(uint16_t handle, size_t size, const uint8_t* data, uint8_t cccd_value);
void ble_worker_receive_confirm(uint16_t handle, uint8_t cccd_value);
void ble_worker_set_name(const char* name);
