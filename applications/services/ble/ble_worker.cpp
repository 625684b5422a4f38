/*
 * Runs the BLE worker: one global BleWorker that owns a thread, an event-flag group used as a
 * handshake with API callers, the NWP event processor, the transmitter and the device. The thread
 * builds an event loop, subscribes the transmitter and the event processor, starts the device,
 * signals kApiDone, then runs until a handler stops the loop, and finally signals kApiStopped.
 * Incoming events go through ble_worker_handle_event, which checks each payload's size before
 * choosing a handler that updates the device. Stop and forget post synthetic events into the same
 * processor and wait on the flags for at most 30 s.
 */
#include <cstdlib>
#include <cstring>

#include "ble_device.h"
#include "ble_transport.h"
#include "ble_worker_internal.h"
#include "nwp/ble.h"
#include "teko/core/check.h"
#include "teko/core/event_flag.h"
#include "teko/core/event_loop.h"
#include "teko/core/log.h"
#include "teko/core/thread.h"

// Has external linkage, unlike the helpers in the anonymous namespace; it is defined after that
// namespace.
bool ble_worker_handle_event(const BleIncomingNwpEvent* event, BleWorker* worker);

namespace {

constexpr const char* kTag = "BleWorker";
constexpr const char* kTagGap = "BleGAPEvent";
constexpr const char* kTagGatt = "BleGATTEvent";
constexpr const char* kTagSmp = "BleSMPEvent";
constexpr uint32_t kApiDone = 1;     // advertising started, or the bond forgotten
constexpr uint32_t kApiStopped = 2;  // the worker's loop has ended
// Stop and forget may wait behind a peer write that holds the worker (up to 10 s) and then for the
// peer's disconnection; far longer than that, but a disconnection the NWP never reports must not
// block the service for good.
constexpr uint32_t kApiTimeoutMs = 30'000;

// Set once by ble_worker_init and never freed in this file. Every public entry point checks it for
// null first.
BleWorker* g_worker = nullptr;

// Treating Starting as running keeps a second ble_worker_start from starting the thread twice
// while it starts up.
bool is_running(const BleWorker* worker) {
    const TekoThreadState state = teko_thread_get_state(worker->thread);
    return state == TekoThreadStateRunning || state == TekoThreadStateStarting;
}

// NoClear leaves kApiDone set after the wait, so ble_worker_start must clear it before each start.
void wait_api(BleWorker* worker) {
    teko_event_flag_wait(worker->api_lock, kApiDone, TekoFlagWaitAny | TekoFlagNoClear,
                         TekoWaitForever);
}

// Succeeds only when no error bit is reported and the wanted bit is set. A timeout therefore
// returns false.
bool wait_api_limited(BleWorker* worker, uint32_t bit) {
    const uint32_t flags = teko_event_flag_wait(worker->api_lock, bit,
                                                TekoFlagWaitAny | TekoFlagNoClear, kApiTimeoutMs);
    return (flags & TekoFlagError) == 0 && (flags & bit) != 0;
}

// Subscribing before ble_device_start ensures the events that start provokes have somewhere to go.
// kApiStopped is set only after the loop is freed and nulled, so a caller that joins the thread
// sees teardown already finished.
int32_t worker_thread(void* context) {
    auto* worker = static_cast<BleWorker*>(context);
    TEKO_LOG_I(kTag, "Worker Thread Start");
    worker->event_loop = teko_event_loop_alloc();
    ble_transmitter_subscribe(worker->transport, worker->event_loop);
    ble_incoming_nwp_event_processor_subscribe(worker->event_loop);
    ble_device_start(worker->device);
    teko_event_flag_set(worker->api_lock, kApiDone);
    teko_event_loop_run(worker->event_loop);
    ble_transmitter_unsubscribe(worker->transport, worker->event_loop);
    ble_incoming_nwp_event_processor_unsubscribe(worker->event_loop);
    teko_event_loop_free(worker->event_loop);
    worker->event_loop = nullptr;
    teko_event_flag_set(worker->api_lock, kApiStopped);
    return 0;
}

// Detaching the pending command before signalling means a second completion finds nothing to
// report. The disconnect callback runs even when no command was pending.
void finish_forget(BleWorker* worker, bool result) {
    BleWorkerCmdEventData* pending = worker->pending_command;
    worker->pending_command = nullptr;
    if (pending != nullptr) {
        pending->result = result;
        teko_event_flag_set(pending->api_lock, kApiDone);
    }
    ble_worker_invoke_disconnect_callback(worker);
}

void format(const uint8_t* address, char* text) {
    ble_format_address(address, text);
}

// Passed to ble_device_connection_update with the worker as context. It reports the new connection
// only once that update finishes.
void worker_connection_ready(void* context) {
    ble_worker_invoke_connect_callback(static_cast<BleWorker*>(context));
}

// The payload is accepted only if its size exactly matches T. For example, an event whose
// data_size is 0 yields null, and the dispatcher returns false.
template <typename T>
const T* event_as(const BleIncomingNwpEvent* event) {
    if (event->data_size != sizeof(T) || event->data == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<const T*>(event->data);
}

// ---- handlers ----

bool handle_exit(BleWorker* worker) {
    // When stopping has to wait for a disconnection, the loop keeps running; handle_disconnected
    // later posts Exit again and this runs once more.
    if (ble_device_stop(worker->device) ||
        ble_device_get_state(worker->device) == BleDeviceStateError) {
        // Stopped, or a disconnection that could not even be asked for: no event will follow.
        teko_event_loop_stop(worker->event_loop);
    }
    return true;
}

// Always returns true. The caller learns the result through finish_forget's flag, or by timing
// out.
bool handle_forget(BleWorker* worker) {
    const bool result = ble_device_forget_paired(worker->device);
    if (ble_device_get_state(worker->device) == BleDeviceStateForgetting) {
        return true;  // resumed by the disconnection
    }
    finish_forget(worker, result);
    return true;
}

bool handle_connected(BleWorker* worker, const rsi_ble_event_enhance_conn_status_t* event) {
    // The connection record is opened with the origin address type and the NWP-reported address
    // before any timing is stored.
    if (!ble_device_connection_open(worker->device, BleDeviceAddressTypeOrigin, event->dev_addr)) {
        return false;
    }
    ble_connection_set_timings(ble_device_get_connection_context(worker->device),
                               event->conn_interval, event->conn_latency,
                               event->supervision_timeout);
    char text[18];
    format(event->dev_addr, text);
    TEKO_LOG_I(kTagGap, "Connected, address : %s", text);
    return true;
}

bool handle_disconnected(BleWorker* worker, const rsi_ble_event_disconnect_t* event) {
    char text[18];
    format(event->dev_addr, text);
    TEKO_LOG_I(kTagGap, "Disconnect, address : %s", text);
    // If the close fails, neither a synthetic event nor the disconnect callback follows.
    if (!ble_device_connection_close(worker->device)) {
        return false;
    }
    switch (ble_device_get_state(worker->device)) {
        case BleDeviceStateStopping:
            ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventTypeExit, 0, nullptr);
            break;
        // The disconnect callback for this case comes later, from finish_forget.
        case BleDeviceStateForgetting:
            ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventTypeForgetPaired, 0,
                                                         nullptr);
            break;
        default:
            ble_worker_invoke_disconnect_callback(worker);
            break;
    }
    return true;
}

bool handle_phy_update(BleWorker* worker, const rsi_ble_event_phy_update_t* event) {
    TEKO_LOG_I(kTagGap, "ble_on_phy_update_complete_event");
    BleConnectionContext* connection = ble_device_get_connection_context(worker->device);
    // A connection-scoped event that arrives with no open connection is rejected.
    if (connection == nullptr) {
        return false;
    }
    ble_connection_set_phy(connection, event->TxPhy, event->RxPhy);
    TEKO_LOG_I(kTagGap, "Tx Phy rate = 0x%x and Rx Phy rate = 0x%x", event->TxPhy, event->RxPhy);
    return true;
}

bool handle_conn_update(BleWorker* worker, const rsi_ble_event_conn_update_t* event) {
    BleConnectionContext* connection = ble_device_get_connection_context(worker->device);
    if (connection == nullptr) {
        return false;
    }
    ble_connection_set_timings(connection, event->conn_interval, event->conn_latency,
                               event->timeout);
    TEKO_LOG_I(kTagGap,
               "Connection parameters update completed \r\n Connection interval = %d, Latency = "
               "%d, Supervision Timeout = %d",
               event->conn_interval, event->conn_latency, event->timeout);
    return true;
}

bool handle_data_length(BleWorker* worker, const rsi_ble_event_data_length_update_t* event) {
    BleConnectionContext* connection = ble_device_get_connection_context(worker->device);
    if (connection == nullptr) {
        return false;
    }
    const BleConnectionDataLength params = {event->MaxTxOctets, event->MaxTxTime,
                                            event->MaxRxOctets, event->MaxRxTime};
    ble_connection_set_data_length(connection, &params);
    return true;
}

bool handle_remote_features(BleWorker* worker, const rsi_ble_event_remote_features_t* event) {
    BleConnectionContext* connection = ble_device_get_connection_context(worker->device);
    if (connection == nullptr) {
        return false;
    }
    ble_device_base_set_features(ble_connection_get_peer(connection), event->remote_features);
    return true;
}

bool handle_write(BleWorker* worker, const rsi_ble_event_write_t* event) {
    // Only write requests are processed. Commands, notifications, indications and unknown types
    // are refused.
    switch (event->pkt_type) {
        case RSI_BLE_WRITE_REQUEST_EVENT:
            break;
        case RSI_BLE_WRITE_CMD_EVENT:
            TEKO_LOG_W(kTagGatt, "CMD event");
            return false;
        case RSI_BLE_NOTIFICATION_EVENT:
            TEKO_LOG_W(kTagGatt, "Notification event");
            return false;
        case RSI_BLE_INDICATION_EVENT:
            TEKO_LOG_W(kTagGatt, "Indication event");
            return false;
        default:
            return false;
    }
    // Checked before the bytes are copied, so an over-long length is never passed on.
    if (event->length > RSI_BLE_MAX_WRITE_VALUE_LEN) {
        TEKO_LOG_W(kTagGatt, "Write of %u bytes refused", static_cast<unsigned>(event->length));
        return false;
    }
    // The handle arrives as two little-endian bytes; for example {0x34, 0x12} gives 0x1234.
    const uint16_t handle = static_cast<uint16_t>(event->handle[0] | event->handle[1] << 8);
    const bool result = ble_device_process_write_request(worker->device, event->dev_addr, handle,
                                                         event->length, event->att_value);
    if (handle == 29) {
        TEKO_LOG_W(kTagGatt, "Subscribed!");
    } else if (handle == 31) {
        TEKO_LOG_W(kTagGatt, "Session modified!");
    }
    return result;
}

bool handle_smp_response(BleWorker* worker) {
    TEKO_LOG_I(kTagSmp, "ble_on_smp_response_event");
    return ble_device_response_pairing_capabilities(worker->device);
}

bool handle_ltk_request(BleWorker* worker) {
    TEKO_LOG_I(kTagSmp, "ble_on_le_ltk_req_event");
    return ble_device_send_encryption_response(worker->device);
}

bool handle_encrypt_started(BleWorker* worker, const rsi_bt_event_encryption_enabled_t* event) {
    TEKO_LOG_I(kTagSmp, "ble_on_encrypt_started_event");
    // Encryption events with no open connection are rejected before the device state is touched.
    if (ble_device_get_connection_context(worker->device) == nullptr) {
        return false;
    }
    ble_device_handle_encryption_start(worker->device, event);
    // Once the update completes, worker_connection_ready runs and fires the connect callback.
    ble_device_connection_update(worker->device, worker->event_loop, worker_connection_ready,
                                 worker);
    return true;
}

bool handle_security_keys(BleWorker* worker, const rsi_bt_event_le_security_keys_t* event) {
    TEKO_LOG_I(kTagSmp, "ble_on_le_security_keys_event");
    ble_device_handle_security_keys(worker->device, event);
    return true;
}

bool handle_pairing_failed(BleWorker* worker) {
    TEKO_LOG_I(kTagSmp, "ble_on_smp_failed_event");
    // A failed pairing ends the connection; the result is whether the disconnect request
    // succeeded.
    return ble_device_disconnect(worker->device);
}

}  // namespace

// Returns false for any payload whose size does not match its type. An unknown event type crashes.
bool ble_worker_handle_event(const BleIncomingNwpEvent* event, BleWorker* worker) {
    switch (event->type) {
        case BleIncomingNwpEventTypeExit:
            return handle_exit(worker);
        case BleIncomingNwpEventTypeForgetPaired:
            return handle_forget(worker);
        case BleIncomingNwpEventTypeConnected:
            if (auto* data = event_as<rsi_ble_event_enhance_conn_status_t>(event)) {
                return handle_connected(worker, data);
            }
            return false;
        case BleIncomingNwpEventTypeDisconnected:
            if (auto* data = event_as<rsi_ble_event_disconnect_t>(event)) {
                return handle_disconnected(worker, data);
            }
            return false;
        case BleIncomingNwpEventTypePhyUpdateComplete:
            if (auto* data = event_as<rsi_ble_event_phy_update_t>(event)) {
                return handle_phy_update(worker, data);
            }
            return false;
        case BleIncomingNwpEventTypeConnUpdate:
            if (auto* data = event_as<rsi_ble_event_conn_update_t>(event)) {
                return handle_conn_update(worker, data);
            }
            return false;
        case BleIncomingNwpEventTypeDataLengthChange:
            if (auto* data = event_as<rsi_ble_event_data_length_update_t>(event)) {
                return handle_data_length(worker, data);
            }
            return false;
        case BleIncomingNwpEventTypeReceiveRemoteFeatures:
            if (auto* data = event_as<rsi_ble_event_remote_features_t>(event)) {
                return handle_remote_features(worker, data);
            }
            return false;
        case BleIncomingNwpEventTypeReadRequest:
            if (auto* data = event_as<rsi_ble_read_req_t>(event)) {
                return ble_device_process_read_request(worker->device, data->dev_addr, data->type,
                                                       data->handle, data->offset);
            }
            return false;
        case BleIncomingNwpEventTypeWrite:
            if (auto* data = event_as<rsi_ble_event_write_t>(event)) {
                return handle_write(worker, data);
            }
            return false;
        case BleIncomingNwpEventTypeMtu:
            if (auto* data = event_as<rsi_ble_event_mtu_t>(event)) {
                ble_device_set_mtu(worker->device, data->mtu_size);
                return true;
            }
            return false;
        case BleIncomingNwpEventTypeSmpResponse:
            return handle_smp_response(worker);
        case BleIncomingNwpEventTypeSmpEncryptStarted:
            if (auto* data = event_as<rsi_bt_event_encryption_enabled_t>(event)) {
                return handle_encrypt_started(worker, data);
            }
            return false;
        case BleIncomingNwpEventTypeSmpLtkRequest:
            return handle_ltk_request(worker);
        case BleIncomingNwpEventTypeSmpSecurityKeys:
            if (auto* data = event_as<rsi_bt_event_le_security_keys_t>(event)) {
                return handle_security_keys(worker, data);
            }
            return false;
        case BleIncomingNwpEventTypeSmpPairingFailed:
            return handle_pairing_failed(worker);
        default:
            teko_crash("Unknown BLE event");
    }
}

// Drops the pointer without freeing anything and clears the NWP core's callbacks.
void ble_worker_module_init() {
    g_worker = nullptr;
    ble_nwp_core_forget_callbacks();
}

BleWorker* ble_worker_get() {
    return g_worker;
}

void ble_worker_init(BleWorkerConnectionCallback connect_callback, void* context) {
    if (g_worker != nullptr) {
        // One worker for the life of the system: its device owns the NWP's attribute table.
        g_worker->on_connection_changed_cb = connect_callback;
        g_worker->on_connection_changed_ctx = context;
        return;
    }
    // The transmitter is built before the device, which is given it. g_worker is published last,
    // so ble_worker_exists stays false until everything is allocated.
    auto* worker = static_cast<BleWorker*>(calloc(1, sizeof(BleWorker)));
    worker->on_connection_changed_cb = connect_callback;
    worker->on_connection_changed_ctx = context;
    worker->thread = teko_thread_alloc_ex("BleWorker", kBleWorkerStackSize, worker_thread, worker);
    teko_thread_set_appid(worker->thread, "ble");
    worker->api_lock = teko_event_flag_alloc();
    worker->event_proc = ble_incoming_nwp_event_processor_alloc(worker);
    worker->transport = ble_transmitter_alloc();
    worker->device = ble_device_alloc(worker->transport);
    ble_device_set_name(worker->device, kBleDefaultDeviceName);
    // Hands the event processor and transmitter to the NWP core, which delivers events and
    // transmit callbacks through them.
    ble_nwp_core_config_callbacks(worker->event_proc, worker->transport);
    g_worker = worker;
}

bool ble_worker_exists() {
    return g_worker != nullptr;
}

bool ble_worker_is_running() {
    return g_worker != nullptr && is_running(g_worker);
}

// Both flags are cleared so a kApiDone or kApiStopped left from a previous run cannot end the wait
// early. The wait has no limit.
void ble_worker_start() {
    BleWorker* worker = g_worker;
    if (worker == nullptr || is_running(worker)) {
        return;
    }
    teko_event_flag_clear(worker->api_lock, kApiDone | kApiStopped);
    teko_thread_start(worker->thread);
    wait_api(worker);
}

// A worker that is missing or not running counts as stopped.
bool ble_worker_stop() {
    BleWorker* worker = g_worker;
    if (worker == nullptr || !is_running(worker)) {
        return true;
    }
    ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventTypeExit, 0, nullptr);
    if (!wait_api_limited(worker, kApiStopped)) {
        // The worker ends by itself once the disconnection is reported.
        TEKO_LOG_W(kTag, "BLE stop timed out");
        return false;
    }
    // Reached only after kApiStopped, when the thread has finished its teardown.
    teko_thread_join(worker->thread);
    TEKO_LOG_I(kTag, "BLE Stopped");
    return true;
}

bool ble_worker_forget_pairing() {
    BleWorker* worker = g_worker;
    if (worker == nullptr) {
        return false;
    }
    if (!is_running(worker)) {
        // No loop to hand the command to, and no connection or advertising to end first.
        return ble_device_forget_paired(worker->device);
    }
    // The command lives with the worker: a late answer after a timeout lands in it harmlessly.
    worker->forget_command = {worker->api_lock, false};
    // Cleared before the command is published, so the kApiDone left from startup does not satisfy
    // the wait.
    teko_event_flag_clear(worker->api_lock, kApiDone);
    // Published before the event is posted, so handle_forget always finds it.
    worker->pending_command = &worker->forget_command;
    ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventTypeForgetPaired, 0, nullptr);
    if (!wait_api_limited(worker, kApiDone)) {
        TEKO_LOG_W(kTag, "Forget pairing timed out");
        return false;
    }
    // Read only after finish_forget has stored it and then set kApiDone.
    return worker->forget_command.result;
}

bool ble_worker_pairing_exists() {
    return g_worker != nullptr && ble_device_is_paired(g_worker->device);
}

bool ble_worker_register_service(BleServiceObject* service) {
    if (g_worker == nullptr) {
        return false;
    }
    return ble_device_register_service(g_worker->device, service);
}

// Returns true when no worker exists, so the caller sees success although nothing is sent.
bool ble_worker_send(uint16_t handle, size_t size, const uint8_t* data, uint8_t cccd_value) {
    return g_worker == nullptr ||
           ble_device_send_data(g_worker->device, handle, size, data, cccd_value);
}

// Does nothing when no worker exists; the same holds for ble_worker_set_name.
void ble_worker_receive_confirm(uint16_t handle, uint8_t cccd_value) {
    if (g_worker != nullptr) {
        ble_device_receive_confirm(g_worker->device, handle, cccd_value);
    }
}

void ble_worker_set_name(const char* name) {
    if (g_worker != nullptr) {
        ble_device_set_name(g_worker->device, name);
    }
}

// Does nothing without a callback. The peer's address is passed as text.
void ble_worker_invoke_connect_callback(BleWorker* worker) {
    if (worker->on_connection_changed_cb == nullptr) {
        return;
    }
    char text[18] = {};
    ble_device_peer_address_text(worker->device, text);
    worker->on_connection_changed_cb(worker->on_connection_changed_ctx, true, text);
}

void ble_worker_invoke_disconnect_callback(BleWorker* worker) {
    if (worker->on_connection_changed_cb == nullptr) {
        return;
    }
    // A zeroed buffer is passed in place of an address, since there is no peer anymore.
    const char zero[18] = {};
    worker->on_connection_changed_cb(worker->on_connection_changed_ctx, false, zero);
}
