// NWP events: the SDK's callbacks copy what they report into the worker's queue, where the worker
// thread handles them in order.
#include <cstdlib>
#include <cstring>

#include "ble_transport.h"
#include "ble_worker_internal.h"
#include "nwp/ble.h"
#include "teko/core/check.h"
#include "teko/core/event_loop.h"
#include "teko/core/log.h"
#include "teko/core/message_queue.h"
#include "teko/core/mutex.h"
#include "teko/core/semaphore.h"

// The worker's handler for one dequeued event. A false return is only logged by process_queue, and
// the event is freed either way.
bool ble_worker_handle_event(const BleIncomingNwpEvent* event, BleWorker* worker);

namespace {

constexpr const char* kTagEvent = "BleEvent";
constexpr const char* kTagNwp = "BleNWP";

// The one processor that the SDK callbacks feed, because those callbacks carry no context
// argument. alloc and config_callbacks set it, and forget_callbacks clears it.
BleIncomingNwpEventProcessor* g_processor = nullptr;
// Target of the two transmit-flow callbacks, which bypass the queue. When it is null they do
// nothing.
BleTransmitter* g_transmitter = nullptr;

// Pairing events carry keys: nothing of them stays behind in freed memory.
void free_event(BleIncomingNwpEvent* event) {
    // data is null for events made with size 0, such as the control events.
    if (event->data != nullptr) {
        std::memset(event->data, 0, event->data_size);
    }
    free(event->data);
    free(event);
}

// Exit and ForgetPaired are control events. They take no place from nwp_slots and are kept to one
// queued entry each by a flag.
bool is_control(BleIncomingNwpEventType type) {
    return type == BleIncomingNwpEventTypeExit || type == BleIncomingNwpEventTypeForgetPaired;
}

// Only meaningful for control types: any other type would map to forget_queued.
bool* control_queued(BleIncomingNwpEventProcessor* processor, BleIncomingNwpEventType type) {
    return type == BleIncomingNwpEventTypeExit ? &processor->exit_queued
                                               : &processor->forget_queued;
}

// The event has left the queue: its place is free again for its kind.
void release_place(BleIncomingNwpEventProcessor* processor, BleIncomingNwpEventType type) {
    // Places are returned at dequeue, not after handling, so callbacks can queue new events while
    // the worker is busy with this one.
    if (!is_control(type)) {
        teko_semaphore_release(processor->nwp_slots);
        return;
    }
    // queue_control reads and sets the flag under this lock, so clearing it here cannot race a
    // spawn of the same kind.
    teko_mutex_acquire(processor->lock, TekoWaitForever);
    *control_queued(processor, type) = false;
    teko_mutex_release(processor->lock);
}

bool take_event(BleIncomingNwpEventProcessor* processor, BleIncomingNwpEvent** event) {
    // With timeout 0, an empty queue ends the caller's loop at once instead of blocking the event
    // loop.
    if (teko_message_queue_get(processor->event_queue, event, 0) != TekoStatusOk) {
        return false;
    }
    release_place(processor, (*event)->type);
    return true;
}

// Frees everything still queued, returns each place and clears both control flags. A later
// subscribe therefore starts with an empty queue at full capacity.
void discard_queued(BleIncomingNwpEventProcessor* processor) {
    BleIncomingNwpEvent* event = nullptr;
    while (take_event(processor, &event)) {
        free_event(event);
    }
}

// Copies size bytes into a new buffer, so the event owns its payload until free_event. Size 0
// leaves data null, and data_size is narrowed to uint32_t.
BleIncomingNwpEvent* make_event(BleIncomingNwpEventType type, size_t size, const void* data) {
    auto* event = static_cast<BleIncomingNwpEvent*>(calloc(1, sizeof(BleIncomingNwpEvent)));
    event->type = type;
    event->data_size = static_cast<uint32_t>(size);
    if (size > 0) {
        event->data = static_cast<uint8_t*>(calloc(1, size));
        std::memcpy(event->data, data, size);
    }
    return event;
}

// Under the processor's lock. A second request of a kind already queued is the same request.
void queue_control(BleIncomingNwpEventProcessor* processor, BleIncomingNwpEventType type) {
    // Repeated Exit or ForgetPaired requests collapse into one queued event, so at most one entry
    // of each control kind sits in the queue at a time.
    bool* queued = control_queued(processor, type);
    if (*queued) {
        return;
    }
    BleIncomingNwpEvent* event = make_event(type, 0, nullptr);
    // The NWP's events never take the reserved places, so there is room without waiting.
    teko_check(teko_message_queue_put(processor->event_queue, &event, 0) == TekoStatusOk);
    *queued = true;
}

// Under the processor's lock, with a place taken for it.
void queue_nwp_event(BleIncomingNwpEventProcessor* processor, BleIncomingNwpEventType type,
                     size_t size, const void* data) {
    // The place taken from nwp_slots guarantees room, so the zero-timeout put is checked to
    // succeed rather than retried.
    BleIncomingNwpEvent* event = make_event(type, size, data);
    teko_check(teko_message_queue_put(processor->event_queue, &event, 0) == TekoStatusOk);
}

// Runs on the event loop when the queue becomes readable. It drains every queued event in queue
// order, not just one.
void process_queue(TekoEventLoopObject /*queue*/, void* raw) {
    auto* processor = static_cast<BleIncomingNwpEventProcessor*>(raw);
    BleIncomingNwpEvent* event = nullptr;
    while (take_event(processor, &event)) {
        // A type outside the enum's range fails teko_check before the handler sees it.
        teko_check(event->type > BleIncomingNwpEventTypeUnknown &&
                   event->type < BleIncomingNwpEventTypeCount);
        // context is the pointer given to alloc, used here as the worker.
        if (!ble_worker_handle_event(event, static_cast<BleWorker*>(processor->context))) {
            TEKO_LOG_W(kTagEvent, "Failed event: %d, sz: %d", event->type,
                       static_cast<int>(event->data_size));
        }
        free_event(event);
    }
}

// ---- callbacks that act ----

void on_disconnect(rsi_ble_event_disconnect_t* event, uint16_t /*reason*/) {
    // Each acting callback passes sizeof(*event), so the whole SDK struct is copied into the
    // queued event.
    ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventTypeDisconnected,
                                                 sizeof(*event), event);
}

void on_phy_update(uint16_t /*status*/, rsi_ble_event_phy_update_t* event) {
    ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventTypePhyUpdateComplete,
                                                 sizeof(*event), event);
}

void on_data_length_update(uint16_t /*status*/, rsi_ble_event_data_length_update_t* event) {
    ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventTypeDataLengthChange,
                                                 sizeof(*event), event);
}

void on_enhance_connect(rsi_ble_event_enhance_conn_status_t* event) {
    ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventTypeConnected, sizeof(*event),
                                                 event);
}

void on_conn_update_complete(rsi_ble_event_conn_update_t* event, uint16_t /*status*/) {
    ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventTypeConnUpdate, sizeof(*event),
                                                 event);
}

void on_remote_features(rsi_ble_event_remote_features_t* event) {
    ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventTypeReceiveRemoteFeatures,
                                                 sizeof(*event), event);
}

// Transmit flow control goes straight from the callback to the transmitter instead of through the
// worker's queue, so it never waits behind queued events.
void on_more_data_request(rsi_ble_event_le_dev_buf_ind_t* /*event*/) {
    if (g_transmitter != nullptr) {
        ble_transmitter_need_more_data(g_transmitter);
    }
}

void on_write(uint16_t /*event_id*/, rsi_ble_event_write_t* event) {
    ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventTypeWrite, sizeof(*event),
                                                 event);
}

void on_read_request(uint16_t /*event_id*/, rsi_ble_read_req_t* event) {
    ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventTypeReadRequest, sizeof(*event),
                                                 event);
}

void on_mtu(rsi_ble_event_mtu_t* event) {
    ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventTypeMtu, sizeof(*event), event);
}

// A non-zero status is logged but still counts as a finished indication, so the transmitter goes
// on.
void on_indication_confirmation(uint16_t status, rsi_ble_set_att_resp_t* /*event*/) {
    if (status != 0) {
        TEKO_LOG_W(kTagNwp, "Indicate_CB: %d", status);
    }
    if (g_transmitter != nullptr) {
        ble_transmitter_indication_done(g_transmitter);
    }
}

void on_smp_response(rsi_bt_event_smp_resp_t* event) {
    ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventTypeSmpResponse, sizeof(*event),
                                                 event);
}

void on_smp_failed(uint16_t /*status*/, rsi_bt_event_smp_failed_t* event) {
    ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventTypeSmpPairingFailed,
                                                 sizeof(*event), event);
}

void on_encrypt_started(uint16_t /*status*/, rsi_bt_event_encryption_enabled_t* event) {
    ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventTypeSmpEncryptStarted,
                                                 sizeof(*event), event);
}

void on_ltk_request(rsi_bt_event_le_ltk_request_t* event) {
    ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventTypeSmpLtkRequest,
                                                 sizeof(*event), event);
}

void on_security_keys(rsi_bt_event_le_security_keys_t* event) {
    ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventTypeSmpSecurityKeys,
                                                 sizeof(*event), event);
}

// ---- slots this peripheral does not use ----

void not_implemented(const char* name) {
    // Each unused slot logs its own name, so an unexpected SDK event shows which callback fired.
    TEKO_LOG_W(kTagNwp, "%s - not implemented!", name);
}

// Defines a callback with the GATT client signature those slots take. #name turns the function's
// name into the logged text.
#define BLE_GATT_DUMMY(name)                                                 \
    void name(uint16_t /*status*/, rsi_ble_event_gatt_client_t* /*event*/) { \
        not_implemented(#name);                                              \
    }

void rsi_ble_gap_on_adv_report_event(rsi_ble_event_adv_report_t* /*event*/) {
    not_implemented("rsi_ble_gap_on_adv_report_event");
}
void rsi_ble_gap_event_le_ping_time_expired_event_dummy(
    rsi_ble_event_le_ping_time_expired_t* /*event*/) {
    not_implemented("rsi_ble_gap_event_le_ping_time_expired_event_dummy");
}
void rsi_ble_gap_on_directed_adv_report_event_dummy(rsi_ble_event_directedadv_report_t* /*event*/) {
    not_implemented("rsi_ble_gap_on_directed_adv_report_event_dummy");
}
void rsi_ble_gap_on_remote_conn_params_request_event_dummy(
    rsi_ble_event_remote_conn_param_req_t* /*event*/, uint16_t /*status*/) {
    not_implemented("rsi_ble_gap_on_remote_conn_params_request_event_dummy");
}
// Each expansion defines a separate dummy for one GATT client slot registered below.
BLE_GATT_DUMMY(rsi_ble_gatt_profiles_list_resp_event_dummy)
BLE_GATT_DUMMY(rsi_ble_gatt_profile_resp_event_dummy)
BLE_GATT_DUMMY(rsi_ble_gatt_on_char_services_resp_event_dummy)
BLE_GATT_DUMMY(rsi_ble_gatt_inc_services_resp_event_dummy)
BLE_GATT_DUMMY(rsi_ble_gatt_on_att_desc_resp_dummy)
BLE_GATT_DUMMY(rsi_ble_gatt_read_resp_event_dummy)
BLE_GATT_DUMMY(rsi_ble_gatt_write_resp_event_dummy)
BLE_GATT_DUMMY(rsi_ble_gatt_on_prepare_write_event_dummy)
BLE_GATT_DUMMY(rsi_ble_gatt_on_execute_write_event_dummy)
BLE_GATT_DUMMY(rsi_ble_gatt_on_error_resp_dummy)
BLE_GATT_DUMMY(rsi_ble_gatt_on_desc_val_event_dummy)
BLE_GATT_DUMMY(rsi_ble_gatt_on_event_profiles_list_dummy)
BLE_GATT_DUMMY(rsi_ble_gatt_on_event_profile_by_uuid_dummy)
BLE_GATT_DUMMY(rsi_ble_gatt_on_event_read_by_char_services_dummy)
BLE_GATT_DUMMY(rsi_ble_gatt_on_event_read_by_inc_services_dummy)
BLE_GATT_DUMMY(rsi_ble_gatt_on_event_read_att_value_dummy)
BLE_GATT_DUMMY(rsi_ble_gatt_on_event_read_resp_dummy)
BLE_GATT_DUMMY(rsi_ble_gatt_on_event_write_resp_dummy)
BLE_GATT_DUMMY(rsi_ble_gatt_on_event_prepare_write_resp_dummy)
void rsi_ble_smp_on_request_dummy(rsi_bt_event_smp_req_t* /*event*/) {
    not_implemented("rsi_ble_smp_on_request_dummy");
}
void rsi_ble_smp_on_passkey_dummy(rsi_bt_event_smp_passkey_t* /*event*/) {
    not_implemented("rsi_ble_smp_on_passkey_dummy");
}
void rsi_ble_smp_on_passkey_display_dummy(rsi_bt_event_smp_passkey_display_t* /*event*/) {
    not_implemented("rsi_ble_smp_on_passkey_display_dummy");
}
void rsi_ble_smp_on_sc_passkey_dummy(rsi_bt_event_sc_passkey_t* /*event*/) {
    not_implemented("rsi_ble_smp_on_sc_passkey_dummy");
}
void rsi_ble_smp_on_cli_smp_response_event_dummy(rsi_bt_event_smp_resp_t* /*event*/) {
    not_implemented("rsi_ble_smp_on_cli_smp_response_event_dummy");
}
void rsi_ble_smp_on_sc_method_dummy(rsi_bt_event_sc_method_t* /*event*/) {
    not_implemented("rsi_ble_smp_on_sc_method_dummy");
}

}  // namespace

// calloc leaves run false and both control flags clear, so spawn_event discards every event until
// subscribe. NWP events may use all but kBleEventQueueControlSlots of the queue's places, and the
// rest stay free for control events.
BleIncomingNwpEventProcessor* ble_incoming_nwp_event_processor_alloc(void* context) {
    auto* processor =
        static_cast<BleIncomingNwpEventProcessor*>(calloc(1, sizeof(BleIncomingNwpEventProcessor)));
    processor->lock = teko_mutex_alloc(TekoMutexTypeNormal);
    processor->event_queue =
        teko_message_queue_alloc(kBleEventQueueLength, sizeof(BleIncomingNwpEvent*));
    const uint32_t nwp_places = kBleEventQueueLength - kBleEventQueueControlSlots;
    // The initial and maximum counts are both nwp_places, so the semaphore starts full.
    processor->nwp_slots = teko_semaphore_alloc(nwp_places, nwp_places);
    processor->context = context;
    // Makes this processor the one the callbacks feed, replacing any earlier one.
    g_processor = processor;
    return processor;
}

void ble_incoming_nwp_event_processor_subscribe(TekoEventLoop* event_loop) {
    teko_check(g_processor != nullptr);
    g_processor->event_loop = event_loop;
    teko_event_loop_subscribe_message_queue(event_loop, g_processor->event_queue,
                                            TekoEventLoopEventIn, process_queue, g_processor);
    // Events are accepted only once the queue is subscribed, so nothing gets queued that the loop
    // would not drain.
    ble_incoming_nwp_event_processor_set_run_guard(true);
}

void ble_incoming_nwp_event_processor_unsubscribe(TekoEventLoop* event_loop) {
    teko_check(g_processor != nullptr);
    // Intake stops first, so no callback can queue after the drain below. The discard then frees
    // whatever the loop did not handle.
    ble_incoming_nwp_event_processor_set_run_guard(false);
    teko_event_loop_unsubscribe(event_loop, g_processor->event_queue);
    g_processor->event_loop = nullptr;
    discard_queued(g_processor);
}

// This dereferences g_processor, so alloc or config_callbacks must have set it.
void ble_incoming_nwp_event_processor_set_run_guard(bool run) {
    teko_mutex_acquire(g_processor->lock, TekoWaitForever);
    g_processor->run = run;
    teko_mutex_release(g_processor->lock);
}

void ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventType type, size_t size,
                                                  const void* data) {
    // Read once into a local. A null processor means the callbacks are disconnected, and the event
    // is dropped.
    BleIncomingNwpEventProcessor* processor = g_processor;
    if (processor == nullptr) {
        return;
    }
    // Control events skip the semaphore, because their room comes from the reserved places.
    const bool control = is_control(type);
    // An NWP event waits for its place outside the lock, so that nothing waits behind it.
    if (!control &&
        teko_semaphore_acquire(processor->nwp_slots, kBleEventQueueTimeoutMs) != TekoStatusOk) {
        // A peer can flood us while the worker waits on a write; losing its event beats halting.
        TEKO_LOG_E(kTagEvent, "Event queue full, discard event: %d", type);
        return;
    }
    // The run check and the queueing happen under one lock hold. So once set_run_guard(false)
    // returns, no event can slip in before the discard that follows it.
    teko_mutex_acquire(processor->lock, TekoWaitForever);
    if (!processor->run) {
        teko_mutex_release(processor->lock);
        // A place taken above must go back when the event is dropped, or nwp_slots would shrink
        // for good.
        if (!control) {
            teko_semaphore_release(processor->nwp_slots);
        }
        TEKO_LOG_W(kTagEvent, "Processor stopped, discard event: %d", type);
        return;
    }
    if (control) {
        queue_control(processor, type);
    } else {
        queue_nwp_event(processor, type, size, data);
    }
    teko_mutex_release(processor->lock);
}

// After this, spawn_event and the two transmitter callbacks drop whatever the SDK still reports.
// The callbacks themselves stay registered.
void ble_nwp_core_forget_callbacks() {
    g_processor = nullptr;
    g_transmitter = nullptr;
}

void ble_nwp_core_config_callbacks(BleIncomingNwpEventProcessor* event_processor,
                                   BleTransmitter* transmitter) {
    // The globals are set before registering, so the very first callback finds its processor and
    // transmitter.
    g_processor = event_processor;
    g_transmitter = transmitter;
    // Registration is positional: each slot's place follows the SDK's register function. The
    // unused slots get logging dummies, and the second GAP slot is left null.
    rsi_ble_gap_register_callbacks(
        rsi_ble_gap_on_adv_report_event, nullptr, on_disconnect,
        rsi_ble_gap_event_le_ping_time_expired_event_dummy, on_phy_update, on_data_length_update,
        on_enhance_connect, rsi_ble_gap_on_directed_adv_report_event_dummy, on_conn_update_complete,
        rsi_ble_gap_on_remote_conn_params_request_event_dummy);
    rsi_ble_gap_extended_register_callbacks(on_remote_features, on_more_data_request);
    rsi_ble_gatt_register_callbacks(
        rsi_ble_gatt_profiles_list_resp_event_dummy, rsi_ble_gatt_profile_resp_event_dummy,
        rsi_ble_gatt_on_char_services_resp_event_dummy, rsi_ble_gatt_inc_services_resp_event_dummy,
        rsi_ble_gatt_on_att_desc_resp_dummy, rsi_ble_gatt_read_resp_event_dummy,
        rsi_ble_gatt_write_resp_event_dummy, on_write, rsi_ble_gatt_on_prepare_write_event_dummy,
        rsi_ble_gatt_on_execute_write_event_dummy, on_read_request, on_mtu,
        rsi_ble_gatt_on_error_resp_dummy, rsi_ble_gatt_on_desc_val_event_dummy,
        rsi_ble_gatt_on_event_profiles_list_dummy, rsi_ble_gatt_on_event_profile_by_uuid_dummy,
        rsi_ble_gatt_on_event_read_by_char_services_dummy,
        rsi_ble_gatt_on_event_read_by_inc_services_dummy,
        rsi_ble_gatt_on_event_read_att_value_dummy, rsi_ble_gatt_on_event_read_resp_dummy,
        rsi_ble_gatt_on_event_write_resp_dummy, on_indication_confirmation,
        rsi_ble_gatt_on_event_prepare_write_resp_dummy);
    // Of these slots, only response, failure, encryption start, LTK request and security keys act.
    // Their copied payloads are zeroed by free_event when they are freed.
    rsi_ble_smp_register_callbacks(
        rsi_ble_smp_on_request_dummy, on_smp_response, rsi_ble_smp_on_passkey_dummy, on_smp_failed,
        on_encrypt_started, rsi_ble_smp_on_passkey_display_dummy, rsi_ble_smp_on_sc_passkey_dummy,
        on_ltk_request, on_security_keys, rsi_ble_smp_on_cli_smp_response_event_dummy,
        rsi_ble_smp_on_sc_method_dummy);
}
