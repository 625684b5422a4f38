// The receive thread: one DMA receive of a whole frame at a time, checked and dispatched here.
#include "intercom_internal.h"
#include "teko/core/check.h"
#include "teko/core/state.h"
#include "teko/core/thread.h"

namespace {

constexpr const char* kThreadName = "IntercomRxSrv";
constexpr size_t kStackSize = 2048;
constexpr uint32_t kFlagFrame = 1;
// Bits of this thread's own flags, set from the serial interrupt and from the status subscriber.
constexpr uint32_t kFlagStop = 2;

// Interrupt context.
void intercom_rx_serial_callback(TekoHalSerialHandle* /*handle*/, TekoHalSerialRxEvent event,
                                 void* context) {
    teko_check(context != nullptr);
    if ((event & TekoHalSerialRxEventData) != 0) {
        // context is the receive thread's id, passed in intercom_rx_thread.
        teko_thread_flags_set(context, kFlagFrame);
    }
}

// Every fatal status parks the thread at its next wake-up.
void intercom_rx_state_callback(const void* item, void* context) {
    teko_check(item != nullptr && context != nullptr);
    // The thread starts only after Ok, so any later write of another value is a fatal status.
    if (*static_cast<const uint8_t*>(item) != IntercomStatusOk) {
        teko_thread_flags_set(context, kFlagStop);
    }
}

[[noreturn]] void park() {
    for (;;) {
        teko_thread_suspend(teko_thread_get_current_id());
    }
}

void dispatch(Intercom* instance, const IntercomFrame* frame) {
    // Channels 0..10 go to service callbacks; 11 and any larger id go to the meta handler, which
    // drops all but 11.
    if (frame->channel_id < IntercomChannelIdMax) {
        intercom_channel_call_callback(&instance->channels[frame->channel_id], frame->data,
                                       frame->data_size);
    } else {
        intercom_meta_process_frame(instance, frame);
    }
}

int32_t intercom_rx_thread(void* context) {
    auto* instance = static_cast<Intercom*>(context);
    const TekoThreadId self = teko_thread_get_current_id();
    // Both are set before the first DMA start, so no completion or stop goes unseen.
    teko_hal_serial_set_rx_callback(instance->serial, intercom_rx_serial_callback, self);
    teko_state_subscribe(instance->state, intercom_rx_state_callback, self);
    for (;;) {
        // DMA restarts only after dispatch returns, so rx_frame stays unchanged during a callback;
        // a slow callback delays the next receive.
        teko_hal_serial_dma_rx_start(instance->serial,
                                     reinterpret_cast<uint8_t*>(&instance->rx_frame),
                                     sizeof(instance->rx_frame));
        const uint32_t flags =
            teko_thread_flags_wait(kFlagFrame | kFlagStop, TekoFlagWaitAny, TekoWaitForever);
        teko_check((flags & TekoFlagError) == 0);
        // Stop is checked first, so a frame that arrives together with a stop is never dispatched.
        if ((flags & kFlagStop) != 0) {
            park();
        }
        if (!intercom_frame_is_valid(&instance->rx_frame)) {
            // Setting the status also sends this thread a stop and wakes the loop to park the
            // service.
            intercom_set_status(instance, IntercomStatusErrorFraming);
            intercom_dump_frame(&instance->rx_frame);
            park();
        }
        dispatch(instance, &instance->rx_frame);
    }
}

}  // namespace

void intercom_start_rx_thread(Intercom* instance) {
    teko_thread_start(teko_thread_alloc_ex(kThreadName, kStackSize, intercom_rx_thread, instance));
}
