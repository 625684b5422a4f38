// Moving characteristic values over the air. Values from the main processor leave as
// notifications (queued, sent from the worker's loop under the NWP's flow control) or indications
// (one at a time, each waiting for the peer's confirmation). A peer's write stays unconfirmed
// until the main processor has acknowledged the new value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "teko/core/common.h"

struct BleServiceObject;
struct TekoEventLoop;
struct TekoMessageQueue;
struct TekoMutex;
struct TekoSemaphore;

// ---- warnings that fire once (or always) until reset ----

enum BleCanaryType : uint8_t {
    BleCanaryTypeHitOnce = 0,
    BleCanaryTypeHitAlways = 1,
};

struct BleDebugCanary {
    bool state;
    BleCanaryType type;
    uint32_t hit_count;
    TekoMutex* lock;
    void (*callback)(BleDebugCanary* canary);
};

void ble_debug_canary_init(BleDebugCanary* canary, BleCanaryType type);
void ble_debug_canary_test_log(BleDebugCanary* canary, const char* tag, const char* format, ...)
    TEKO_PRINTF_LIKE(3, 4);
void ble_debug_canary_reset(BleDebugCanary* canary);

// ---- transmitters ----

enum BleTransmitterType : uint8_t {
    BleTransmitterTypeIndication = 0,
    BleTransmitterTypeSet = 1,  // notifications
    BleTransmitterTypeCount = 2,
};

inline constexpr uint32_t kBleTxQueueLength = 20;
inline constexpr uint32_t kBleTxQueueTimeoutMs = 300;
inline constexpr uint32_t kBleMoreDataTimeoutMs = 500;
inline constexpr uint32_t kBleIndicateAttempts = 4;
inline constexpr uint32_t kBleIndicateRetryDelayMs = 100;
inline constexpr uint32_t kBleIndicateTimeoutMs = 1000;
inline constexpr uint32_t kBleReceiveTimeoutMs = 10000;

struct BleDataItem {
    uint16_t handle;
    uint16_t reserved;
    uint32_t data_size;
    uint8_t remote_dev_address[6];
    uint8_t reserved2[2];
    uint8_t data[];
};
static_assert(sizeof(BleDataItem) == 16);

struct BleTransmitterIndicateContext {
    volatile uint16_t tx_pending_handle;
    TekoSemaphore* indication_sem;
    BleDebugCanary indicate_error_canary;
};

struct BleTransmitterSetContext {
    TekoMessageQueue* tx_queue;
    TekoSemaphore* more_data_sem;
    bool send_buffer_error;
    bool enabled;
};

struct BleTransmitter;

struct BleTransmitterContract {
    void* (*alloc)();
    void (*free)(void* context);
    bool (*send)(void* context, const uint8_t* dev_addr, uint16_t handle, size_t size,
                 const uint8_t* data);
    void (*done)(void* context);
    void (*reset)(void* context);
    void (*subscribe)(void* context, TekoEventLoop* event_loop);
    void (*unsubscribe)(void* context, TekoEventLoop* event_loop);
};

struct BleTransmitter {
    const BleTransmitterContract* contracts[BleTransmitterTypeCount];
    void* contexts[BleTransmitterTypeCount];
};

BleTransmitter* ble_transmitter_alloc();
// The chunk goes out as an indication when the CCCD value asks for them, else as a notification.
bool ble_transmitter_send_chunk(BleTransmitter* transmitter, const uint8_t* dev_addr,
                                uint16_t handle, size_t size, const uint8_t* data,
                                uint8_t cccd_value);
// The peer confirmed the indication in flight (SDK context).
void ble_transmitter_indication_done(BleTransmitter* transmitter);
// The NWP has room for notifications again (SDK context).
void ble_transmitter_need_more_data(BleTransmitter* transmitter);
void ble_transmitter_reset(BleTransmitter* transmitter);
void ble_transmitter_done(BleTransmitter* transmitter, BleTransmitterType type);
void ble_transmitter_subscribe(BleTransmitter* transmitter, TekoEventLoop* event_loop);
void ble_transmitter_unsubscribe(BleTransmitter* transmitter, TekoEventLoop* event_loop);
void ble_transmitter_enable_notifications(BleTransmitter* transmitter);

// ---- receiver ----

struct BleReceiverContext {
    TekoSemaphore* receive_sem;  // held from a peer write until it is confirmed
    uint16_t rx_pending_handle;
    uint16_t rx_pending_cccd;
    uint8_t peer_addr[6];
    bool confirm_pending;  // a confirmation arrived before the receiver was enabled
    bool enabled;
};

BleReceiverContext* ble_receiver_alloc(const uint8_t* peer_addr);
void ble_receiver_free(BleReceiverContext* receiver);
void ble_receiver_enable(BleReceiverContext* receiver);
bool ble_receiver_process_write_request(BleReceiverContext* receiver, BleServiceObject* service,
                                        uint16_t char_index, uint16_t handle, size_t size,
                                        const uint8_t* data);
void ble_receiver_transfer_confirm(BleReceiverContext* receiver, uint16_t handle,
                                   uint8_t cccd_value);
