/*
 * Carries characteristic values between the main processor and the peer. Outgoing chunks go
 * through a table of two contracts, chosen by the CCCD value. Indications are sent on the caller's
 * thread, one at a time, and each blocks until the SDK reports the confirmation through
 * ble_transmitter_indication_done. Notifications are copied into a queue that the worker's event
 * loop drains; the drain pauses on a semaphore whenever the NWP buffer is full, until
 * ble_transmitter_need_more_data. A peer write takes the receiver's one-count semaphore and keeps
 * it until ble_receiver_transfer_confirm answers, so only one write is unconfirmed at a time.
 */
#include "ble_transport.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ble_characteristic.h"
#include "ble_service_base.h"
#include "nwp/ble.h"
#include "teko/core/check.h"
#include "teko/core/event_loop.h"
#include "teko/core/log.h"
#include "teko/core/message_queue.h"
#include "teko/core/mutex.h"
#include "teko/core/semaphore.h"
#include "teko/core/thread.h"

namespace {

// The notification path logs under the "Set" tag, matching BleTransmitterTypeSet.
constexpr const char* kTagTransmitter = "BleTransmitter";
constexpr const char* kTagIndicate = "BleTransmitterIndicate";
constexpr const char* kTagNotify = "BleTransmitterSet";
constexpr const char* kTagReceiver = "BleReceiver";

// ---- indications: one in flight, each waits for the peer's confirmation ----

void* indicate_alloc() {
    // The zeroed allocation leaves tx_pending_handle at 0, which indicate_done reads as "nothing
    // in flight". The semaphore starts with no count, so indicate_send blocks until a confirmation
    // releases it.
    auto* context = static_cast<BleTransmitterIndicateContext*>(
        calloc(1, sizeof(BleTransmitterIndicateContext)));
    context->indication_sem = teko_semaphore_alloc(1, 0);
    // HitOnce means the retry warning is logged once per indication_reset, not on every
    // buffer-full retry.
    ble_debug_canary_init(&context->indicate_error_canary, BleCanaryTypeHitOnce);
    return context;
}

void indicate_free(void* raw) {
    auto* context = static_cast<BleTransmitterIndicateContext*>(raw);
    teko_semaphore_free(context->indication_sem);
    // The canary's mutex was allocated by ble_debug_canary_init, so the context's owner frees it
    // here.
    teko_mutex_free(context->indicate_error_canary.lock);
    free(context);
}

// Blocks the caller. Only a buffer-full status is retried. The delay also follows the last
// attempt, so the worst case is 4 × 100 ms of retries before giving up, or up to 1000 ms more
// waiting for the confirmation after a successful send.
bool indicate_send(void* raw, const uint8_t* dev_addr, uint16_t handle, size_t size,
                   const uint8_t* data) {
    auto* context = static_cast<BleTransmitterIndicateContext*>(raw);
    // A confirmation that came after an earlier wait gave up must not count for this one.
    while (teko_semaphore_acquire(context->indication_sem, 0) == TekoStatusOk) {
    }
    // Set before the SDK call because indicate_done ignores confirmations while this is 0; setting
    // it afterwards could lose a confirmation that arrives at once.
    context->tx_pending_handle = handle;
    int32_t status = RSI_FAILURE;
    for (uint32_t attempt = 0; attempt < kBleIndicateAttempts; ++attempt) {
        status = rsi_ble_indicate_value(dev_addr, handle, static_cast<uint16_t>(size), data);
        if (status != RSI_ERROR_BLE_INDICATE_BUFFER_FULL) {
            break;
        }
        teko_delay_ms(kBleIndicateRetryDelayMs);
        ble_debug_canary_test_log(&context->indicate_error_canary, kTagIndicate,
                                  "Indicate retry: %04X", handle);
    }
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTagIndicate, "Indication failed: %08lX",
                   static_cast<unsigned long>(static_cast<uint32_t>(status)));
        // Clearing the handle makes a confirmation that arrives later a no-op in indicate_done.
        context->tx_pending_handle = 0;
        return false;
    }
    // Returns true only after indicate_done has released the semaphore for this indication.
    if (teko_semaphore_acquire(context->indication_sem, kBleIndicateTimeoutMs) != TekoStatusOk) {
        TEKO_LOG_W(kTagIndicate, "Indicate timeout expired");
        context->tx_pending_handle = 0;
        return false;
    }
    return true;
}

// Runs in SDK context. Releases only while an indication is pending, so stray confirmations leave
// no count behind for the next send.
void indicate_done(void* raw) {
    auto* context = static_cast<BleTransmitterIndicateContext*>(raw);
    if (context->tx_pending_handle != 0) {
        context->tx_pending_handle = 0;
        teko_semaphore_release(context->indication_sem);
    }
}

// A sender still blocked in indicate_send wakes as though confirmed. The canary is re-armed so the
// next retry logs again.
void indicate_reset(void* raw) {
    auto* context = static_cast<BleTransmitterIndicateContext*>(raw);
    indicate_done(raw);
    ble_debug_canary_reset(&context->indicate_error_canary);
}

// Indications have no subscribe or unsubscribe, because they never touch the event loop.
const BleTransmitterContract kIndicateContract = {
    indicate_alloc, indicate_free, indicate_send, indicate_done, indicate_reset, nullptr, nullptr,
};

// ---- notifications: queued, pushed from the worker's loop as fast as the NWP takes them ----

void* set_alloc() {
    auto* context =
        static_cast<BleTransmitterSetContext*>(calloc(1, sizeof(BleTransmitterSetContext)));
    // The queue holds up to 20 pointers to heap items. Whoever takes an item out (the drain, a
    // discard or the failed put) frees it.
    context->tx_queue = teko_message_queue_alloc(kBleTxQueueLength, sizeof(BleDataItem*));
    // Released by set_done when the NWP has room. The sender waits on it only after a buffer-full
    // status.
    context->more_data_sem = teko_semaphore_alloc(1, 0);
    return context;
}

// Non-blocking: stops as soon as the queue is empty and frees each item unsent.
void set_discard_all(BleTransmitterSetContext* context) {
    BleDataItem* item = nullptr;
    while (teko_message_queue_get(context->tx_queue, &item, 0) == TekoStatusOk) {
        free(item);
    }
}

void set_free(void* raw) {
    auto* context = static_cast<BleTransmitterSetContext*>(raw);
    set_discard_all(context);
    teko_message_queue_free(context->tx_queue);
    teko_semaphore_free(context->more_data_sem);
    free(context);
}

bool set_send(void* raw, const uint8_t* dev_addr, uint16_t handle, size_t size,
              const uint8_t* data) {
    auto* context = static_cast<BleTransmitterSetContext*>(raw);
    // The header is 16 bytes (see the static_assert) followed by the payload. For example, size 20
    // gives a 36-byte block. The peer address copies a fixed 6 bytes from dev_addr.
    auto* item = static_cast<BleDataItem*>(calloc(1, sizeof(BleDataItem) + size));
    item->handle = handle;
    item->data_size = static_cast<uint32_t>(size);
    std::memcpy(item->remote_dev_address, dev_addr, sizeof(item->remote_dev_address));
    std::memcpy(item->data, data, size);
    // Waits up to 300 ms for room when 20 items are already queued. A true result means queued,
    // not delivered.
    if (teko_message_queue_put(context->tx_queue, &item, kBleTxQueueTimeoutMs) != TekoStatusOk) {
        TEKO_LOG_W(kTagNotify, "[%04X] - failed to put in queue", handle);
        free(item);
        return false;
    }
    return true;
}

// Keeps retrying the same item after each "more data" signal. Any other error drops the item.
// Waiting more than 500 ms for a signal sets send_buffer_error.
void set_send_item(BleTransmitterSetContext* context, const BleDataItem* item) {
    for (;;) {
        int32_t status = rsi_ble_notify_value(item->remote_dev_address, item->handle,
                                              static_cast<uint16_t>(item->data_size), item->data);
        if (status == RSI_SUCCESS) {
            return;
        }
        if (status != RSI_ERROR_BLE_NOTIFY_BUFFER_FULL) {
            TEKO_LOG_W(kTagNotify, "Notify error: %08lX",
                       static_cast<unsigned long>(static_cast<uint32_t>(status)));
            return;
        }
        // A release left from an earlier need_more_data only costs one extra attempt: a second
        // buffer-full status simply waits again.
        if (teko_semaphore_acquire(context->more_data_sem, kBleMoreDataTimeoutMs) != TekoStatusOk) {
            TEKO_LOG_W(kTagNotify, "Notify timeout");
            // While this is set, set_drain frees queued items without sending them, until set_done
            // clears it.
            context->send_buffer_error = true;
            return;
        }
    }
}

void set_drain(BleTransmitterSetContext* context) {
    // Items are not dequeued here. Because the subscription is edge-triggered, nothing re-triggers
    // this for them, so ble_transmitter_enable_notifications drains them itself.
    if (!context->enabled) {
        return;  // kept until the connection is ready
    }
    BleDataItem* item = nullptr;
    // Empties the queue completely, so items put during the drain are sent in the same pass.
    while (teko_message_queue_get(context->tx_queue, &item, 0) == TekoStatusOk) {
        if (!context->send_buffer_error) {
            set_send_item(context, item);
        }
        free(item);
    }
}

void set_queue_callback(TekoEventLoopObject /*queue*/, void* raw) {
    set_drain(static_cast<BleTransmitterSetContext*>(raw));
}

// Runs in SDK context. It wakes a sender waiting in set_send_item and re-enables sending for later
// drains. Items already discarded during the error are not recovered.
void set_done(void* raw) {
    auto* context = static_cast<BleTransmitterSetContext*>(raw);
    teko_semaphore_release(context->more_data_sem);
    if (context->send_buffer_error) {
        context->send_buffer_error = false;
        TEKO_LOG_W(kTagNotify, "Restore more data");
    }
}

// Notifications stay off until the next ble_transmitter_enable_notifications. The semaphore's
// count is left as it is.
void set_reset(void* raw) {
    auto* context = static_cast<BleTransmitterSetContext*>(raw);
    set_discard_all(context);
    context->enabled = false;
    context->send_buffer_error = false;
}

void set_subscribe(void* raw, TekoEventLoop* event_loop) {
    auto* context = static_cast<BleTransmitterSetContext*>(raw);
    // Edge-triggered: items stay queued while the connection is not ready without waking the loop.
    teko_event_loop_subscribe_message_queue(event_loop, context->tx_queue,
                                            TekoEventLoopEventIn | TekoEventLoopEventFlagEdge,
                                            set_queue_callback, context);
}

void set_unsubscribe(void* raw, TekoEventLoop* event_loop) {
    auto* context = static_cast<BleTransmitterSetContext*>(raw);
    teko_event_loop_unsubscribe(event_loop, context->tx_queue);
}

const BleTransmitterContract kSetContract = {
    set_alloc, set_free, set_send, set_done, set_reset, set_subscribe, set_unsubscribe,
};

// The cast is valid because ble_transmitter_alloc filled this slot using kSetContract's alloc.
BleTransmitterSetContext* set_context(BleTransmitter* transmitter) {
    return static_cast<BleTransmitterSetContext*>(transmitter->contexts[BleTransmitterTypeSet]);
}

// An indicate bit in cccd_value answers with an indication confirm; otherwise with a write
// response. The pending state is cleared and the semaphore released even when the SDK call fails,
// so a failed reply does not block later writes.
void receiver_confirm(BleReceiverContext* receiver, uint8_t cccd_value) {
    if ((cccd_value & kBleCccdIndicate) != 0) {
        int32_t status = rsi_ble_indicate_confirm(receiver->peer_addr);
        if (status != RSI_SUCCESS) {
            TEKO_LOG_W(kTagReceiver, "Indicate request confirm fail %08lX",
                       static_cast<unsigned long>(static_cast<uint32_t>(status)));
        }
    } else {
        int32_t status = rsi_ble_gatt_write_response(receiver->peer_addr, 0);
        if (status != RSI_SUCCESS) {
            TEKO_LOG_W(kTagReceiver, "Write request confirm fail %08lX",
                       static_cast<unsigned long>(static_cast<uint32_t>(status)));
        }
    }
    receiver->rx_pending_handle = 0;
    receiver->rx_pending_cccd = 0;
    receiver->confirm_pending = false;
    teko_semaphore_release(receiver->receive_sem);
}

}  // namespace

// ---- canary ----

void ble_debug_canary_init(BleDebugCanary* canary, BleCanaryType type) {
    canary->type = type;
    canary->state = false;
    canary->hit_count = 0;
    // Freed directly by indicate_free, which has no canary teardown. The callback field is not set
    // here.
    canary->lock = teko_mutex_alloc(TekoMutexTypeNormal);
}

// The state check and update happen under the lock. Formatting, logging and the callback run
// outside it. Text longer than 127 characters is truncated by vsnprintf.
void ble_debug_canary_test_log(BleDebugCanary* canary, const char* tag, const char* format, ...) {
    teko_mutex_acquire(canary->lock, TekoWaitForever);
    // HitAlways fires every time; HitOnce fires only on the first hit since init or reset.
    const bool fire = canary->type == BleCanaryTypeHitAlways || !canary->state;
    if (fire) {
        canary->state = true;
        canary->hit_count++;
    }
    teko_mutex_release(canary->lock);
    if (!fire) {
        return;
    }
    char text[128];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    TEKO_LOG_W(tag, "%s", text);
    if (canary->callback != nullptr) {
        canary->callback(canary);
    }
}

// Re-arms a HitOnce canary. The type and callback are kept.
void ble_debug_canary_reset(BleDebugCanary* canary) {
    teko_mutex_acquire(canary->lock, TekoWaitForever);
    canary->state = false;
    canary->hit_count = 0;
    teko_mutex_release(canary->lock);
}

// ---- transmitter ----

BleTransmitter* ble_transmitter_alloc() {
    auto* transmitter = static_cast<BleTransmitter*>(calloc(1, sizeof(BleTransmitter)));
    transmitter->contracts[BleTransmitterTypeIndication] = &kIndicateContract;
    transmitter->contracts[BleTransmitterTypeSet] = &kSetContract;
    // Each contract's alloc builds its own context, indexed by the same type as the contract.
    for (int type = 0; type < BleTransmitterTypeCount; ++type) {
        transmitter->contexts[type] = transmitter->contracts[type]->alloc();
    }
    return transmitter;
}

bool ble_transmitter_send_chunk(BleTransmitter* transmitter, const uint8_t* dev_addr,
                                uint16_t handle, size_t size, const uint8_t* data,
                                uint8_t cccd_value) {
    // For example, cccd_value 0, or one with only the notify bit set, takes the queued
    // notification path. Any value with the indicate bit set blocks in indicate_send.
    const BleTransmitterType type =
        (cccd_value & kBleCccdIndicate) != 0 ? BleTransmitterTypeIndication : BleTransmitterTypeSet;
    return transmitter->contracts[type]->send(transmitter->contexts[type], dev_addr, handle, size,
                                              data);
}

void ble_transmitter_done(BleTransmitter* transmitter, BleTransmitterType type) {
    // Guards the index into the contract tables.
    teko_check(type < BleTransmitterTypeCount);
    if (transmitter->contracts[type]->done == nullptr) {
        TEKO_LOG_W(kTagTransmitter, "Type: %d done not implemented", type);
        return;
    }
    transmitter->contracts[type]->done(transmitter->contexts[type]);
}

void ble_transmitter_indication_done(BleTransmitter* transmitter) {
    ble_transmitter_done(transmitter, BleTransmitterTypeIndication);
}

void ble_transmitter_need_more_data(BleTransmitter* transmitter) {
    ble_transmitter_done(transmitter, BleTransmitterTypeSet);
}

// The indication reset wakes a blocked sender, and the notification reset drops everything queued.
void ble_transmitter_reset(BleTransmitter* transmitter) {
    for (int type = 0; type < BleTransmitterTypeCount; ++type) {
        transmitter->contracts[type]->reset(transmitter->contexts[type]);
    }
}

void ble_transmitter_subscribe(BleTransmitter* transmitter, TekoEventLoop* event_loop) {
    for (int type = 0; type < BleTransmitterTypeCount; ++type) {
        // Only the notification contract provides hooks here, so only its queue is watched by the
        // loop.
        if (transmitter->contracts[type]->subscribe != nullptr) {
            transmitter->contracts[type]->subscribe(transmitter->contexts[type], event_loop);
        }
    }
}

void ble_transmitter_unsubscribe(BleTransmitter* transmitter, TekoEventLoop* event_loop) {
    for (int type = 0; type < BleTransmitterTypeCount; ++type) {
        if (transmitter->contracts[type]->unsubscribe != nullptr) {
            transmitter->contracts[type]->unsubscribe(transmitter->contexts[type], event_loop);
        }
    }
}

void ble_transmitter_enable_notifications(BleTransmitter* transmitter) {
    BleTransmitterSetContext* context = set_context(transmitter);
    TEKO_LOG_I(kTagNotify, "Notifications enabled");
    // Must be set before set_drain, which returns early while notifications are disabled.
    context->enabled = true;
    // What was queued while the connection was being tuned goes out now.
    set_drain(context);
}

// ---- receiver ----

BleReceiverContext* ble_receiver_alloc(const uint8_t* peer_addr) {
    auto* receiver = static_cast<BleReceiverContext*>(calloc(1, sizeof(BleReceiverContext)));
    // Starts with its one count available, so the first peer write can take it at once.
    receiver->receive_sem = teko_semaphore_alloc(1, 1);
    std::memcpy(receiver->peer_addr, peer_addr, sizeof(receiver->peer_addr));
    return receiver;
}

void ble_receiver_free(BleReceiverContext* receiver) {
    if (receiver == nullptr) {
        return;
    }
    teko_semaphore_free(receiver->receive_sem);
    free(receiver);
}

void ble_receiver_enable(BleReceiverContext* receiver) {
    TEKO_LOG_I(kTagReceiver, "Enabled");
    receiver->enabled = true;
    // Replays a confirmation that arrived before enabling. The stored CCCD value is narrowed back
    // to 8 bits, and the handle is not compared against rx_pending_handle here.
    if (receiver->confirm_pending) {
        receiver_confirm(receiver, static_cast<uint8_t>(receiver->rx_pending_cccd));
    }
}

bool ble_receiver_process_write_request(BleReceiverContext* receiver, BleServiceObject* service,
                                        uint16_t char_index, uint16_t handle, size_t size,
                                        const uint8_t* data) {
    // Waits up to 10 s for the previous write to be confirmed. On success the count stays taken
    // until receiver_confirm releases it.
    if (teko_semaphore_acquire(receiver->receive_sem, kBleReceiveTimeoutMs) != TekoStatusOk) {
        TEKO_LOG_W(kTagReceiver, "receive_sem timeout!");
        return false;
    }
    switch (ble_service_write_by_handle(service, char_index, handle, data, size)) {
        case BleServiceWriteResultCccd:
            // A descriptor write is answered with a write response whatever it subscribed to.
            receiver->rx_pending_handle = handle;
            // With cccd 0, receiver_confirm takes the write-response branch. If the receiver is
            // not yet enabled, the confirmation is stored and the semaphore stays held until
            // ble_receiver_enable.
            ble_receiver_transfer_confirm(receiver, handle, 0);
            return true;
        case BleServiceWriteResultValue:
            // The semaphore stays held until the main processor calls
            // ble_receiver_transfer_confirm with this same handle.
            receiver->rx_pending_handle = handle;
            return true;
        case BleServiceWriteResultRefused:
        default:
            // A refused write sends no reply from here and gives the count straight back.
            teko_semaphore_release(receiver->receive_sem);
            return false;
    }
}

void ble_receiver_transfer_confirm(BleReceiverContext* receiver, uint16_t handle,
                                   uint8_t cccd_value) {
    if (!receiver->enabled) {
        // The handle is not checked while disabled; ble_receiver_enable replays whatever was
        // stored last.
        receiver->rx_pending_cccd = cccd_value;
        receiver->confirm_pending = true;
        return;
    }
    if (handle != receiver->rx_pending_handle) {
        // On a mismatch nothing is released, so the semaphore stays held for the write that is
        // still pending.
        TEKO_LOG_W(kTagReceiver, "No write pending for %04X", handle);
        return;
    }
    receiver_confirm(receiver, cccd_value);
}
