// The link service: the status machine, the transmit engine with its watchdog, and start-up.
#include <cstdlib>

#include "intercom_internal.h"
#include "teko/core/check.h"
#include "teko/core/event_loop.h"
#include "teko/core/event_loop_timer.h"
#include "teko/core/log.h"
#include "teko/core/record.h"
#include "teko/core/semaphore.h"
#include "teko/core/state.h"
#include "teko/core/thread.h"
#include "teko_hal/serial_control.h"
#include "version/version.h"

namespace {

constexpr const char* kTag = "Intercom";
constexpr const char* kRecordName = "intercom";

// Copies the one-byte state out and casts it back; intercom_set_status writes it from an
// IntercomStatus.
IntercomStatus get_status(Intercom* instance) {
    uint8_t status = 0;
    teko_state_get(instance->state, &status);
    return static_cast<IntercomStatus>(status);
}

// Runs in whichever thread changed the status: only signal the loop.
void intercom_state_callback(const void* item, void* context) {
    teko_check(item != nullptr && context != nullptr);
    auto* instance = static_cast<Intercom*>(context);
    // The loop then calls intercom_handle_status, which reads the status afresh rather than taking
    // it from item.
    teko_event_loop_set_custom_event(instance->event_loop, IntercomCustomEventStatusChanged);
}

// Interrupt context.
void intercom_serial_tx_callback(TekoHalSerialHandle* /*handle*/, TekoHalSerialTxEvent event,
                                 void* context) {
    teko_check(context != nullptr);
    // Only the completion event matters; the loop then stops the watchdog and frees the transmit
    // slot.
    if ((event & TekoHalSerialTxEventComplete) != 0) {
        auto* instance = static_cast<Intercom*>(context);
        teko_event_loop_set_custom_event(instance->event_loop, IntercomCustomEventFrameSent);
    }
}

// The frame was not moved out in time: the other side holds CTS off, or is gone.
void intercom_tx_timer_callback(void* context) {
    teko_check(context != nullptr);
    // Runs on the service loop, since the timer belongs to it; the status change then reaches
    // intercom_handle_status, which parks the service.
    intercom_set_status(static_cast<Intercom*>(context), IntercomStatusErrorTimeout);
}

// There is no way back to Ok; the co-processor has to be restarted.
void intercom_unrecoverable_error() {
    TEKO_LOG_E(kTag, "Unrecoverable error encountered. Suspending service...");
    for (;;) {
        teko_thread_suspend(teko_thread_get_current_id());
    }
}

// The semaphore starts empty, so releasing it last keeps every sender, including channel
// announcements, out of tx_frame until DMA, the receive thread and the heartbeat are running.
void intercom_begin_operation(Intercom* instance) {
    teko_hal_serial_set_tx_callback(instance->serial, intercom_serial_tx_callback, instance);
    teko_hal_serial_dma_init(instance->serial);
    intercom_start_rx_thread(instance);
    intercom_start_heartbeat_thread(instance);
    teko_check(teko_semaphore_release(instance->tx_semaphore) == TekoStatusOk);
}

void intercom_handle_status(Intercom* instance) {
    switch (get_status(instance)) {
        case IntercomStatusUnknown:
            // Setting Ok or ErrorSync changes the status again, so this function is entered once
            // more for the new value.
            intercom_set_status(instance, intercom_sync_serial(instance->serial)
                                              ? IntercomStatusOk
                                              : IntercomStatusErrorSync);
            break;
        case IntercomStatusOk:
            intercom_begin_operation(instance);
            break;
        case IntercomStatusErrorSync:
            TEKO_LOG_E(kTag, "Failed to sync with the other side");
            // This suspends the loop's own thread, so FrameSent and DataAvailable are no longer
            // handled; later senders see a non-Ok status in intercom_tx_internal and get 0.
            intercom_unrecoverable_error();
            break;
        case IntercomStatusErrorFraming:
            TEKO_LOG_E(kTag, "Corrupt frame received");
            intercom_unrecoverable_error();
            break;
        case IntercomStatusErrorTimeout:
            TEKO_LOG_E(kTag, "Other side is not responding");
            intercom_unrecoverable_error();
            break;
        default:
            teko_crash("Invalid IntercomStatus value");
    }
}

// Several bits can arrive in one call; they are handled in the order status, frame sent, data
// available.
void intercom_custom_event_callback(uint32_t events, void* context) {
    auto* instance = static_cast<Intercom*>(context);
    if ((events & IntercomCustomEventStatusChanged) != 0) {
        intercom_handle_status(instance);
    }
    if ((events & IntercomCustomEventFrameSent) != 0) {
        teko_event_loop_timer_stop(instance->tx_timer);
        teko_check(teko_semaphore_release(instance->tx_semaphore) == TekoStatusOk);
    }
    if ((events & IntercomCustomEventDataAvailable) != 0) {
        // The watchdog is armed before DMA starts, so a transfer not finished within 1000 ms sets
        // ErrorTimeout. The whole 1024-byte frame is sent whatever data_size is.
        teko_event_loop_timer_start(instance->tx_timer, kIntercomTxWatchdogMs);
        teko_hal_serial_dma_tx(instance->serial,
                               reinterpret_cast<const uint8_t*>(&instance->tx_frame),
                               sizeof(instance->tx_frame));
    }
}

}  // namespace

Intercom* intercom_alloc() {
    // The event loop comes first because the timer is bound to it; the semaphore has a maximum of
    // 1 and starts at 0.
    auto* instance = static_cast<Intercom*>(calloc(1, sizeof(Intercom)));
    instance->event_loop = teko_event_loop_alloc();
    instance->tx_semaphore = teko_semaphore_alloc(1, 0);
    instance->tx_timer = teko_event_loop_timer_alloc(
        instance->event_loop, intercom_tx_timer_callback, TekoEventLoopTimerTypeOnce, instance);
    instance->serial = teko_hal_serial_control_acquire(TekoHalSerialIdUsart0);
    teko_check(instance->serial != nullptr);
    instance->state = teko_state_alloc(sizeof(uint8_t));
    teko_event_loop_set_custom_event_callback(instance->event_loop, intercom_custom_event_callback,
                                              instance);
    teko_hal_serial_init(instance->serial, kIntercomBaudRate);
    teko_hal_serial_set_hw_flow_control(instance->serial, TekoHalSerialHwFlowControlRtsCts);
    // Each channel gets its owner and its own event flag; channel_id_of depends on channels living
    // in this array.
    for (IntercomChannel& channel : instance->channels) {
        intercom_channel_init(&channel, instance);
    }
    // The status is written before subscribing, and the record is created last, so a service
    // opening "intercom" gets a fully built instance.
    intercom_set_status(instance, IntercomStatusUnknown);
    teko_state_subscribe(instance->state, intercom_state_callback, instance);
    teko_record_create(kRecordName, instance);
    return instance;
}

int32_t intercom_srv(void* /*arg*/) {
    Intercom* instance = intercom_alloc();
    teko_event_loop_run(instance->event_loop);
    return 0;  // a service that returns stops the system
}

TekoState* intercom_get_state(const Intercom* instance) {
    teko_check(instance != nullptr);
    return instance->state;
}

const char* intercom_get_version_string() {
    return version_get_githash(version_get());
}

// Subscribers, the loop's and the receive thread's, run in the caller's thread during this write.
void intercom_set_status(Intercom* instance, IntercomStatus status) {
    teko_check(instance != nullptr);
    auto* value = static_cast<uint8_t*>(teko_state_acquire(instance->state));
    *value = status;
    teko_state_release(instance->state);
}

size_t intercom_tx_internal(Intercom* instance, IntercomChannelId channel_id, const void* data,
                            size_t size, uint32_t timeout_ticks) {
    // channel_id may be 11 here, the meta channel, unlike the public open.
    teko_check(instance != nullptr);
    teko_check(channel_id <= IntercomChannelIdMax);
    // The semaphore is a single frame slot: taken here and returned by the FrameSent handler, so
    // build_frame never overwrites a frame that DMA is still sending.
    if (teko_semaphore_acquire(instance->tx_semaphore, timeout_ticks) != TekoStatusOk) {
        return 0;
    }
    if (get_status(instance) != IntercomStatusOk) {
        // The slot was free when the link failed, but the parked service would never send this
        // frame. Keep the slot, as a failed link never hands it out again, and report nothing
        // sent; a sender without a time limit waits for ever, as it would behind a held slot.
        if (timeout_ticks == TekoWaitForever) {
            teko_semaphore_acquire(instance->tx_semaphore, TekoWaitForever);
        }
        return 0;
    }
    // At most 1019 bytes go in; for 2500 bytes this returns 1019 and intercom_tx calls again for
    // the rest.
    const size_t stored = intercom_build_frame(&instance->tx_frame, channel_id, data, size);
    // The loop thread, not the caller, starts the watchdog and the DMA transfer.
    teko_event_loop_set_custom_event(instance->event_loop, IntercomCustomEventDataAvailable);
    return stored;
}
