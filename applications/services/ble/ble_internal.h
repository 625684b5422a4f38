// The BLE service object, shared by the service (ble.cpp) and its tests.
#pragma once

#include <cstdint>

#include "ble/ble.h"
#include "ble_command_engine.h"

struct BleServiceObject;
struct Intercom;
struct IntercomChannel;
struct TekoEventLoop;
struct TekoMessageQueue;
struct TekoMutex;
struct TekoSemaphore;
struct TekoStateSub;
struct TekoString;
struct BleWorker;

enum BleEventType : uint32_t {
    BleEventTypeFrameReceived = 1,
    BleEventTypeFrameLost = 2,
    BleEventTypeIntercomInit = 4,
    BleEventTypeIntercomDeinit = 8,
};

inline constexpr uint32_t kBleServiceQueueLength = 6;
inline constexpr uint32_t kBleLockTimeoutMs = 100;
inline constexpr uint32_t kBleMailboxTimeoutMs = 100;
inline constexpr uint32_t kBleAnswerTimeoutMs = 1000;

struct Ble {
    BleServiceStatus status;
    TekoMutex* ble_lock;
    TekoSemaphore* mailbox_lock;
    BleIntercomFrameGeneric mailbox;
    BleCommandEngine* engine;
    TekoMessageQueue* service_queue;
    TekoEventLoop* event_loop;
    Intercom* intercom;
    IntercomChannel* intercom_ch;
    TekoString* error;
    BleServiceObject* services[BleServiceIndexCount];
    char remote_device_address[kBleAddressTextSize];
    BleWorker* worker;
    BleServicePostProcessCallback service_post_process_callback;
    uint32_t rejected_frames;  // frames from the main processor refused before use
};

// The system command table, indexed by BleSystemCommand.
extern const BleCommandHandlers ble_commands[BleCommandCount];

Ble* ble_alloc();
// The Intercom receive path of channel 5 (receive thread).
void ble_intercom_rx_callback(const void* data, size_t size, void* context);
