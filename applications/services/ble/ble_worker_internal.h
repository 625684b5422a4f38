// The worker's insides: the NWP event queue and its processor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ble_worker.h"

struct BleDevice;
struct BleTransmitter;
struct TekoEventFlag;
struct TekoEventLoop;
struct TekoMessageQueue;
struct TekoMutex;
struct TekoSemaphore;
struct TekoThread;

enum BleIncomingNwpEventType : uint8_t {
    BleIncomingNwpEventTypeUnknown = 0,
    BleIncomingNwpEventTypeExit = 1,
    BleIncomingNwpEventTypeForgetPaired = 2,
    BleIncomingNwpEventTypeConnected = 3,
    BleIncomingNwpEventTypeDisconnected = 4,
    BleIncomingNwpEventTypePhyUpdateComplete = 5,
    BleIncomingNwpEventTypeConnUpdate = 6,
    BleIncomingNwpEventTypeDataLengthChange = 7,
    BleIncomingNwpEventTypeReceiveRemoteFeatures = 8,
    BleIncomingNwpEventTypeReadRequest = 9,
    BleIncomingNwpEventTypeWrite = 10,
    BleIncomingNwpEventTypeDataTransmit = 11,
    BleIncomingNwpEventTypeMtu = 12,
    BleIncomingNwpEventTypeSmpResponse = 13,
    BleIncomingNwpEventTypeSmpEncryptStarted = 14,
    BleIncomingNwpEventTypeSmpLtkRequest = 15,
    BleIncomingNwpEventTypeSmpSecurityKeys = 16,
    BleIncomingNwpEventTypeSmpPairingFailed = 17,
    BleIncomingNwpEventTypeCount = 18,
};

struct BleIncomingNwpEvent {
    BleIncomingNwpEventType type;
    uint32_t data_size;
    uint8_t* data;
};

inline constexpr uint32_t kBleEventQueueLength = 20;
inline constexpr uint32_t kBleEventQueueTimeoutMs = 100;
// Exit and ForgetPaired each hold at most one place in the queue, kept free of the NWP's events: a
// caller blocks until the worker has handled them, so they must never be lost to a flood.
inline constexpr uint32_t kBleEventQueueControlSlots = 2;

struct BleIncomingNwpEventProcessor {
    bool run;
    TekoMutex* lock;
    TekoEventLoop* event_loop;
    TekoMessageQueue* event_queue;
    void* context;
    TekoSemaphore* nwp_slots;  // places the NWP's events may take
    bool exit_queued;
    bool forget_queued;
};

struct BleWorkerCmdEventData {
    TekoEventFlag* api_lock;
    bool result;
};

struct BleWorker {
    TekoThread* thread;
    TekoEventLoop* event_loop;
    TekoEventFlag* api_lock;
    BleIncomingNwpEventProcessor* event_proc;
    BleTransmitter* transport;
    BleDevice* device;
    BleWorkerCmdEventData* pending_command;
    BleWorkerCmdEventData forget_command;
    BleWorkerConnectionCallback on_connection_changed_cb;
    void* on_connection_changed_ctx;
};

inline constexpr size_t kBleWorkerStackSize = 3072;

BleIncomingNwpEventProcessor* ble_incoming_nwp_event_processor_alloc(void* context);
void ble_incoming_nwp_event_processor_subscribe(TekoEventLoop* event_loop);
void ble_incoming_nwp_event_processor_unsubscribe(TekoEventLoop* event_loop);
// SDK context (or the worker itself): copies the event into the queue.
void ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventType type, size_t size,
                                                  const void* data);
void ble_incoming_nwp_event_processor_set_run_guard(bool run);

void ble_nwp_core_config_callbacks(BleIncomingNwpEventProcessor* event_processor,
                                   BleTransmitter* transmitter);
// Nothing registered yet: events are dropped until the worker exists.
void ble_nwp_core_forget_callbacks();

void ble_worker_invoke_connect_callback(BleWorker* worker);
void ble_worker_invoke_disconnect_callback(BleWorker* worker);
// The single instance, or null before ble_worker_init.
BleWorker* ble_worker_get();
