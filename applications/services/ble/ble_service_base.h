// The six built-in GATT services: their objects, the service frames on the Ble channel and the
// replicated characteristic values behind them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ble/ble.h"
#include "ble_characteristic.h"
#include "teko/core/common.h"

struct IntercomChannel;
struct TekoMessageQueue;
struct TekoMutex;
struct TekoSemaphore;
struct TekoString;

inline constexpr size_t kBleServiceMaxCharacteristics = 3;
inline constexpr uint32_t kBleServiceLockTimeoutMs = 5000;
inline constexpr uint32_t kBleServiceQueueTimeoutMs = 100;
inline constexpr uint32_t kBleServiceFrameLockTimeoutMs = 500;
inline constexpr uint32_t kBleServiceSendTimeoutMs = 1000;

using BleServiceFunction = bool (*)(BleServiceObject* service);

struct BleServiceConfig {
    BleServiceIndex index;
    const char* name;
    uint8_t uuid[16];  // text order
    uint8_t uuid_size;
    const BleCharacteristicConfig* chars;
    size_t char_count;
    BleServiceFunction init;
    BleServiceFunction run;
};

// Indexed by BleServiceIndex.
extern const BleServiceConfig service_config[BleServiceIndexCount];

struct BleServiceFrame {
    bool pending;
    TekoSemaphore* lock;
    size_t size;
    uint8_t* buf;
    size_t free_offset;
};

struct BleServiceObject {
    bool ready;
    const BleServiceConfig* config;
    BleCharacteristicObject* chars[kBleServiceMaxCharacteristics];
    TekoMessageQueue* message_queue;
    TekoMutex* service_lock;
    IntercomChannel* intercom_ch;
    BleServiceFrame output_frame;
    TekoString* error;
    void* context;
    uint32_t sequence_num;  // frames sent successfully
    void* service_handler;  // the NWP's, after registration
    uint16_t handle;        // the service's start handle, after registration
    // A value of the frame being processed should have reached the subscribed peer and did not:
    // the answer to the main processor must not claim success.
    bool delivery_failed;
};

// A copy of one whole frame on its way to the service thread.
struct BleServiceObjectMessage {
    BleServiceObject* service;
    uint32_t data_size;
    uint8_t data[];
};

struct BleServiceObjectResult {
    bool result;
    BleServiceObject* service;
};

// How the service took a write by the peer.
enum BleServiceWriteResult : uint8_t {
    BleServiceWriteResultRefused = 0,  // not stored: nothing to confirm
    BleServiceWriteResultCccd = 1,     // subscription changed: confirm at once
    BleServiceWriteResultValue = 2,    // value stored: confirm when the main processor acks
};

BleServiceObject* ble_service_alloc(const BleServiceConfig* config, TekoMessageQueue* message_queue,
                                    IntercomChannel* intercom_ch);
bool ble_service_is_ready(const BleServiceObject* service);
void ble_service_set_error(BleServiceObject* service, const char* format, ...)
    TEKO_PRINTF_LIKE(2, 3);
const char* ble_service_get_error(const BleServiceObject* service);
bool ble_service_lock(BleServiceObject* service);
void ble_service_unlock(BleServiceObject* service);
void ble_service_deinit(BleServiceObject* service);
size_t ble_service_char_count(const BleServiceObject* service);

// Intercom thread: copies a checked frame of `size` bytes and queues it for the service thread.
void ble_service_process_mailbox(BleServiceObject* service, const void* frame, size_t size);
// Service thread: runs and frees one queued message.
BleServiceObjectResult ble_service_process(BleServiceObjectMessage* message);
bool ble_service_target_execute(BleServiceObject* service, uint8_t frame_type, uint8_t command,
                                uint32_t data_size, const uint8_t* data);
bool ble_service_enqueue_run(BleServiceObject* service);
bool ble_service_send_data(BleServiceObject* service, BleServiceCommandEnum command,
                           BleIntercomFrameType frame_type, bool modified_only);
bool ble_service_parse_intercom_service_data(BleServiceObject* service, const uint8_t* data,
                                             size_t size);

// A write by the peer to a value or CCCD handle of this service (BLE worker thread).
BleServiceWriteResult ble_service_write_by_handle(BleServiceObject* service, uint16_t index,
                                                  uint16_t handle, const uint8_t* data,
                                                  size_t size);
// True when the handle was the CCCD.
bool ble_service_write_char_data_or_cccd_by_handle(BleServiceObject* service, uint16_t index,
                                                   uint16_t handle, const uint8_t* data,
                                                   size_t size);
