/*
 * Runs the BLE service that sits between the radio worker and the main processor, on one event
 * loop that owns a command engine, a queue of service messages and the intercom channel. Frames
 * come in on the intercom receive callback. System frames are copied into a single mailbox guarded
 * by mailbox_lock and handled on the event loop, under ble_lock, through the ble_commands table;
 * service frames go straight to the service named by their index. Intercom state changes become
 * custom events that open the channel and allocate the services, or that queue a Deinit.
 * Connection changes from the worker are queued as SetStatus commands, whose handler forwards the
 * new status to the main processor as a request.
 */
#include <cstdlib>
#include <cstring>

#include "ble/ble.h"
#include "ble_frame.h"
#include "ble_internal.h"
#include "ble_service_base.h"
#include "ble_worker.h"
#include "intercom/intercom.h"
#include "teko/core/check.h"
#include "teko/core/event_loop.h"
#include "teko/core/log.h"
#include "teko/core/message_queue.h"
#include "teko/core/mutex.h"
#include "teko/core/record.h"
#include "teko/core/semaphore.h"
#include "teko/core/state.h"
#include "teko/core/string.h"

namespace {

constexpr const char* kTag = "BLE";

// The acquire load pairs with the release store in open_channel: a reader that sees a non-null
// service also sees the intercom_ch written into it before publication.
BleServiceObject* service_at(Ble* ble, size_t index) {
    return __atomic_load_n(&ble->services[index], __ATOMIC_ACQUIRE);
}

bool send_frame(Ble* ble, BleIntercomFrameGeneric* frame) {
    // The wire length is the header plus the payload, so the caller must have set header.data_size
    // before sending.
    const size_t size = sizeof(BleIntercomFrameHeader) + frame->header.data_size;
    if (ble->intercom_ch == nullptr) {
        return false;
    }
    // Only a complete transmit within kBleAnswerTimeoutMs counts as success; a short write is
    // reported as failure.
    return intercom_tx(ble->intercom_ch, frame, size, kBleAnswerTimeoutMs) == size;
}

// The request frame is answered in place: whatever result and data the handler wrote stay, and
// only the source and type are turned into a system response.
bool answer(Ble* ble, BleIntercomFrameGeneric* frame) {
    frame->header.source = BleIntercomFrameSourceSystem;
    frame->header.frame_type = BleIntercomFrameTypeResponse;
    return send_frame(ble, frame);
}

// While not connected, the reported status depends on whether the worker holds a pairing.
BleServiceStatus advertising_status() {
    return ble_worker_pairing_exists() ? BleServiceStatusConnectable : BleServiceStatusAdvertising;
}

// Empty slots are skipped, so this also works before open_channel has filled them.
void deinit_services(Ble* ble) {
    for (size_t i = 0; i < BleServiceIndexCount; ++i) {
        if (BleServiceObject* service = service_at(ble, i)) {
            ble_service_deinit(service);
        }
    }
}

// ---- callbacks ----

void readiness_callback(Ble* ble, BleServiceObject* /*service*/, bool /*result*/) {
    // Returns at the first slot that is missing or not ready, so the check passes only when the
    // last service reports ready.
    for (size_t i = 0; i < BleServiceIndexCount; ++i) {
        BleServiceObject* service = service_at(ble, i);
        if (service == nullptr || !ble_service_is_ready(service)) {
            return;
        }
    }
    // Clearing the hook stops later service results from running this check again.
    ble->service_post_process_callback = nullptr;
    // A repeated Init while the radio runs must not pull the status back to Ready: connection
    // reports would then be withheld from the main processor for good.
    if (ble->status == BleServiceStatusReset || ble->status == BleServiceStatusInitialization ||
        ble->status == BleServiceStatusError) {
        TEKO_LOG_I(kTag, "All services ready");
        ble->status = BleServiceStatusReady;
    }
}

// Worker thread: only queues.
void connection_callback(void* context, bool connected, const char* address) {
    // This runs on the worker thread, so it changes no Ble state itself: the report is copied into
    // a SetStatus command that set_status_request handles later on the event loop.
    auto* ble = static_cast<Ble*>(context);
    BleState state{};
    if (connected) {
        state.status = BleServiceStatusConnected;
        // A fixed kBleAddressTextSize bytes are copied, so `address` must be at least that long;
        // the last byte is forced to a terminator.
        std::memcpy(state.remote_device_address, address, kBleAddressTextSize);
        state.remote_device_address[kBleAddressTextSize - 1] = '\0';
    } else {
        // On a disconnect the address stays all zeros, as set by the value-initialised BleState.
        state.status = advertising_status();
    }
    ble_command_engine_put_command_no_wait(ble->engine, BleCommandSetStatus, &state, sizeof(state));
}

// ---- system request handlers ----

bool init_request(BleIntercomFrameGeneric* frame, Ble* ble) {
    // The frame's result field is sent back as it was received; the readiness check installed here
    // updates the status later, once every service reports ready.
    ble_worker_init(connection_callback, ble);
    ble_set_service_post_process_callback(ble, readiness_callback);
    return answer(ble, frame);
}

bool enable_request(BleIntercomFrameGeneric* frame, Ble* ble) {
    // Without a worker, the reply carries result 0 and the status is left unchanged.
    if (!ble_worker_exists()) {
        // Enable before Init: nothing to start.
        TEKO_LOG_W(kTag, "Enable before Init");
        frame->header.result = 0;
    } else {
        ble_worker_start();
        ble->status = advertising_status();
        frame->header.result = 1;
    }
    // Both branches reply with one data byte holding the current status, for example Reset when
    // Enable arrives before Init.
    frame->header.data_size = 1;
    frame->data[0] = ble->status;
    return answer(ble, frame);
}

bool disable_request(BleIntercomFrameGeneric* frame, Ble* ble) {
    // The worker is stopped before the status is checked, so a Disable in Error still stops it,
    // but no answer is sent.
    const bool stopped = ble_worker_stop();
    if (ble->status == BleServiceStatusError) {
        return false;
    }
    // Only a successful stop returns the status to Ready and clears the peer address; in Ready,
    // set_status_request then drops any late connection report.
    if (stopped) {
        ble->status = BleServiceStatusReady;
        std::memset(ble->remote_device_address, 0, sizeof(ble->remote_device_address));
    }
    frame->header.result = stopped ? 1 : 0;
    frame->header.data_size = 0;
    return answer(ble, frame);
}

bool get_status_request(BleIntercomFrameGeneric* frame, Ble* ble) {
    // The reply carries the status together with the stored peer address text.
    BleState state{};
    state.status = ble->status;
    std::memcpy(state.remote_device_address, ble->remote_device_address, kBleAddressTextSize);
    frame->header.result = 1;
    frame->header.data_size = sizeof(state);
    std::memcpy(frame->data, &state, sizeof(state));
    return answer(ble, frame);
}

bool forget_pairing_request(BleIntercomFrameGeneric* frame, Ble* ble) {
    frame->header.result = ble_worker_forget_pairing() ? 1 : 0;
    return answer(ble, frame);
}

bool deinit_request(BleIntercomFrameGeneric* /*frame*/, Ble* ble) {
    // This runs from the Deinit command queued when the intercom link goes down. The teardown
    // happens once: while already in Error, a repeated Deinit only stops the worker again.
    ble_worker_stop();
    if (ble->status != BleServiceStatusError) {
        teko_string_set_str(ble->error, "Intercom error");
        ble->status = BleServiceStatusError;
        deinit_services(ble);
        // This finishes the Deinit command itself as failed and frees it, because commands queued
        // here are internal.
        ble_command_engine_unblock_with_result(ble->engine, nullptr, 0, false);
    }
    // Because false is returned, run_next_command calls unblock again. If the command was already
    // finished above, that second call only logs; in Error, it is the call that finishes the
    // command.
    return false;
}

bool set_status_request(BleIntercomFrameGeneric* frame, Ble* ble) {
    // A payload of the wrong size is refused, and run_next_command then finishes the command as
    // failed.
    if (frame->header.data_size != sizeof(BleState)) {
        return false;
    }
    BleState state;
    std::memcpy(&state, frame->data, sizeof(state));
    // A connection report that crosses a Disable or a lost link does not undo them.
    if (ble->status == BleServiceStatusError || ble->status == BleServiceStatusReady) {
        // The report is dropped but the command is finished as a success, so the queue moves on.
        ble_command_engine_unblock_with_result(ble->engine, nullptr, 0, true);
        return true;
    }
    ble->status = static_cast<BleServiceStatus>(state.status);
    std::memcpy(ble->remote_device_address, state.remote_device_address, kBleAddressTextSize);
    frame->header.result = 1;
    frame->header.source = BleIntercomFrameSourceSystem;
    // The new status goes to the main processor as a request of this side's own, not as an answer.
    frame->header.frame_type = BleIntercomFrameTypeRequest;
    const bool sent = send_frame(ble, frame);
    // The command is finished here with the send result. If that result is false, the repeated
    // unblock in run_next_command finds no current command and only logs.
    ble_command_engine_unblock_with_result(ble->engine, nullptr, 0, sent);
    return sent;
}

// Responses from the main processor to commands that this side started are accepted without
// further action.
bool accept_response(BleIntercomFrameGeneric* /*frame*/, Ble* /*ble*/) {
    return true;
}

// ---- events ----

void open_channel(Ble* ble) {
    // The services exist before the first frame can name one.
    BleServiceObject* fresh[BleServiceIndexCount];
    // The results of ble_service_alloc are not checked before they are used below.
    for (size_t i = 0; i < BleServiceIndexCount; ++i) {
        fresh[i] = ble_service_alloc(&service_config[i], ble->service_queue, nullptr);
    }
    // Once the channel is open, frames can arrive. Until the stores below, each slot is still
    // null, so service frames are rejected as "services not created".
    ble->intercom_ch =
        intercom_channel_open(ble->intercom, IntercomChannelIdBle, ble_intercom_rx_callback, ble);
    for (size_t i = 0; i < BleServiceIndexCount; ++i) {
        fresh[i]->intercom_ch = ble->intercom_ch;
        // The release store publishes each service only after its intercom_ch is set.
        __atomic_store_n(&ble->services[i], fresh[i], __ATOMIC_RELEASE);
    }
}

void custom_event_callback(uint32_t events, void* context) {
    auto* ble = static_cast<Ble*>(context);
    // ble_lock keeps event handling to one caller at a time. If the lock cannot be taken in time,
    // this call handles none of the event bits.
    if (teko_mutex_acquire(ble->ble_lock, kBleLockTimeoutMs) != TekoStatusOk) {
        TEKO_LOG_W(kTag, "Unable to lock BLE");
        return;
    }
    // The bits are handled in a fixed order (init, deinit, received, lost), and one call can carry
    // several of them.
    if ((events & BleEventTypeIntercomInit) != 0) {
        open_channel(ble);
    }
    if ((events & BleEventTypeIntercomDeinit) != 0) {
        // Any command in progress is finished as failed first. The Deinit is only queued here; it
        // runs later from the command queue.
        ble_command_engine_unblock_with_result(ble->engine, nullptr, 0, false);
        ble_command_engine_put_command_no_wait(ble->engine, BleCommandDeinit, nullptr, 0);
    }
    if ((events & BleEventTypeFrameReceived) != 0) {
        // The mailbox frame is handled synchronously. Releasing the semaphore afterwards lets the
        // receive callback fill the single mailbox slot again.
        ble_command_engine_run(ble->engine, &ble->mailbox);
        teko_semaphore_release(ble->mailbox_lock);
    }
    if ((events & BleEventTypeFrameLost) != 0) {
        // The mailbox belongs to the frame that kept the lost one out; its own event frees it.
        ble_command_engine_unblock_with_result(ble->engine, nullptr, 0, false);
    }
    teko_mutex_release(ble->ble_lock);
}

void service_queue_callback(TekoEventLoopObject /*queue*/, void* context) {
    auto* ble = static_cast<Ble*>(context);
    BleServiceObjectMessage* message = nullptr;
    // The read does not block; when the queue is empty, nothing happens.
    if (teko_message_queue_get(ble->service_queue, &message, 0) != TekoStatusOk) {
        return;
    }
    BleServiceObjectResult outcome = ble_service_process(message);
    // The hook is set only from Init until all services are ready, so most results pass without a
    // callback.
    if (ble->service_post_process_callback != nullptr) {
        ble->service_post_process_callback(ble, outcome.service, outcome.result);
    }
}

void intercom_state_callback(const void* item, void* context) {
    auto* ble = static_cast<Ble*>(context);
    const auto status = *static_cast<const IntercomStatus*>(item);
    // Ok opens the channel, Unknown is ignored, and every other status tears the service down.
    if (status == IntercomStatusOk) {
        teko_event_loop_set_custom_event(ble->event_loop, BleEventTypeIntercomInit);
    } else if (status != IntercomStatusUnknown) {
        teko_event_loop_set_custom_event(ble->event_loop, BleEventTypeIntercomDeinit);
    }
}

void reject(Ble* ble, const char* reason) {
    // Each refused frame is counted and logged with its reason.
    ble->rejected_frames++;
    TEKO_LOG_W(kTag, "Frame refused: %s", reason);
}

}  // namespace

// Entry i serves command code i, because ble_command_engine_run indexes this table by code. Slot 0
// is empty, and Deinit and SetStatus have no response handler, so response frames for them are
// refused.
const BleCommandHandlers ble_commands[BleCommandCount] = {
    {nullptr, nullptr},
    {init_request, accept_response},
    {deinit_request, nullptr},
    {enable_request, accept_response},
    {disable_request, accept_response},
    {get_status_request, accept_response},
    {set_status_request, nullptr},
    {forget_pairing_request, accept_response},
};

void ble_intercom_rx_callback(const void* data, size_t size, void* context) {
    auto* ble = static_cast<Ble*>(context);
    // The header is read only after the whole frame has passed ble_frame_check.
    const BleFrameVerdict verdict = ble_frame_check(data, size);
    if (verdict != BleFrameVerdictOk) {
        reject(ble, ble_frame_verdict_text(verdict));
        return;
    }
    BleIntercomFrameHeader header;
    std::memcpy(&header, data, sizeof(header));
    const size_t length = sizeof(header) + header.data_size;
    if (header.source == BleIntercomFrameSourceSystem) {
        // There is one mailbox. If the previous system frame is not handled within
        // kBleMailboxTimeoutMs, this frame is dropped and the FrameLost event fails the current
        // command.
        if (teko_semaphore_acquire(ble->mailbox_lock, kBleMailboxTimeoutMs) != TekoStatusOk) {
            TEKO_LOG_W(kTag, "Packet lost!");
            teko_event_loop_set_custom_event(ble->event_loop, BleEventTypeFrameLost);
            return;
        }
        // Zeroing first leaves every byte past `length` at zero for the handlers.
        std::memset(&ble->mailbox, 0, sizeof(ble->mailbox));
        std::memcpy(&ble->mailbox, data, length);
        teko_event_loop_set_custom_event(ble->event_loop, BleEventTypeFrameReceived);
        return;
    }
    BleServiceObject* service = service_at(ble, header.service_index);
    if (service == nullptr) {
        reject(ble, "services not created");
        return;
    }
    // Service frames are handled here on the receive callback's own thread, not on the event loop.
    ble_service_process_mailbox(service, data, length);
}

Ble* ble_alloc() {
    // The calloc result is used without a check.
    auto* ble = static_cast<Ble*>(calloc(1, sizeof(Ble)));
    ble_worker_module_init();
    ble->status = BleServiceStatusReset;
    ble->event_loop = teko_event_loop_alloc();
    // The mailbox semaphore has a count of 1 and a maximum of 1, so the mailbox starts free.
    ble->mailbox_lock = teko_semaphore_alloc(1, 1);
    ble->ble_lock = teko_mutex_alloc(TekoMutexTypeNormal);
    // The engine subscribes its command queue to this same event loop, so commands and custom
    // events run on one thread.
    ble->engine = ble_command_engine_alloc(ble, ble_commands, BleCommandCount, ble->event_loop);
    teko_event_loop_set_custom_event_callback(ble->event_loop, custom_event_callback, ble);
    ble->service_queue =
        teko_message_queue_alloc(kBleServiceQueueLength, sizeof(BleServiceObjectMessage*));
    teko_event_loop_subscribe_message_queue(ble->event_loop, ble->service_queue,
                                            TekoEventLoopEventIn, service_queue_callback, ble);
    ble->intercom = static_cast<Intercom*>(teko_record_open("intercom"));
    teko_state_subscribe(intercom_get_state(ble->intercom), intercom_state_callback, ble);
    ble->error = teko_string_alloc();
    // The record is published only after every member has been set up.
    teko_record_create("ble", ble);
    return ble;
}

void ble_set_service_post_process_callback(Ble* ble, BleServicePostProcessCallback callback) {
    ble->service_post_process_callback = callback;
}

// The Ble object lives for as long as the event loop runs and is never freed here.
int32_t ble_srv(void* /*arg*/) {
    Ble* ble = ble_alloc();
    teko_event_loop_run(ble->event_loop);
    return 0;
}
