/*
 * Drives the radio side of the BLE link through the rsi_ble API: advertising, one connection at a
 * time, link tuning after connection, attribute reads and writes, notifications and pairing.
 * BleDevice ties together the advertising context, the connection context with its peer, a
 * receiver, the transmitter, the service registry and the stored security data, and guards its
 * state with a recursive mutex. Starting moves the state from Idle to Advertising, opening a
 * connection moves it to Connected, and closing a connection restarts advertising unless a stop or
 * a forget is pending (Stopping, Forgetting). After encryption, ble_device_connection_update runs
 * a timer-driven sequence (2M PHY, data length, notify buffers) and then enables the receiver and
 * notifications.
 */
#include "ble_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ble_service_base.h"
#include "ble_service_registry.h"
#include "ble_transport.h"
#include "teko/core/check.h"
#include "teko/core/event_loop_timer.h"
#include "teko/core/log.h"
#include "teko/core/mutex.h"

namespace {

constexpr const char* kTag = "BleDevice";
constexpr const char* kTagAdvertise = "BleAdvertise";
constexpr const char* kTagConnection = "BleConnection";
constexpr const char* kTagSecurity = "BleSecurity";

constexpr uint8_t kIoCapabilityNone = RSI_BLE_SMP_IO_NO_INPUT_NO_OUTPUT;
constexpr uint8_t kMitmRequired = 1;

// A negative status is reinterpreted as unsigned for hex logging; for example, -1 prints as
// FFFFFFFF.
unsigned long status_bits(int32_t status) {
    return static_cast<unsigned long>(static_cast<uint32_t>(status));
}

const uint8_t kAdvertiseTemplate[15] = {
    0x02,
    0x01,
    0x06,  // flags: LE General Discoverable, BR/EDR not supported
    0x03,
    0x02,
    0x8A,
    0x30,  // incomplete list of 16-bit service UUIDs: 0x308A
    0x03,
    0x19,
    0x80,
    0x08,  // appearance 0x0880
    0x03,
    0xFF,
    static_cast<uint8_t>(kBleAdvertiseCompanyId & 0xFF),
    static_cast<uint8_t>(kBleAdvertiseCompanyId >> 8),
};
// The anonymous payload keeps the first 7 bytes, the flags and the UUID list (3 + 4). The public
// payload uses all 15, adding the appearance and the company-id entries (4 + 4).
constexpr size_t kBleAdvertiseConfigAnonymous = 7;
constexpr size_t kBleAdvertiseConfigPublic = 15;

// Takes the mutex for the life of a scope and releases it at every exit, including early returns.
// Because the device mutex is recursive, nested Locked scopes on one thread are allowed, as in
// restart_advertising calling ble_device_start.
class Locked {
  public:
    explicit Locked(TekoMutex* mutex) : mutex_(mutex) {
        teko_mutex_acquire(mutex_, TekoWaitForever);
    }
    ~Locked() { teko_mutex_release(mutex_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    TekoMutex* mutex_;
};

const uint8_t* peer_address(BleDevice* device) {
    return ble_device_base_get_address(device->peer, BleDeviceAddressTypeOrigin);
}

// ---- advertising ----

bool set_ae_data(uint8_t type, const uint8_t* data, size_t size, const char* what) {
    // The advertising set handle is always 0. data_len is a byte, and the callers pass at most 15
    // bytes or the local name structure.
    rsi_ble_ae_data_t ae_data{};
    ae_data.type = type;
    ae_data.adv_handle = 0;
    ae_data.operation = RSI_BLE_AE_DATA_OPERATION_COMPLETE;
    ae_data.frag_pref = 1;
    ae_data.data_len = static_cast<uint8_t>(size);
    if (size > 0) {
        std::memcpy(ae_data.data, data, size);
    }
    int32_t status = rsi_ble_set_ae_data(&ae_data);
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTagAdvertise, "set %s data failed with 0x%lX", what, status_bits(status));
        return false;
    }
    return true;
}

// The device's own stop: only a running set is stopped.
void device_advertise_stop(BleDevice* device) {
    // No state is changed here; callers set the state afterwards. Any state other than Advertising
    // leaves the radio untouched.
    if (device->state == BleDeviceStateConnected) {
        TEKO_LOG_W(kTag, "Skip stop advertising, device is connected");
        return;
    }
    if (device->state == BleDeviceStateAdvertising) {
        ble_advertise_stop(device->advertise);
    }
}

void restart_advertising(BleDevice* device) {
    Locked locked(device->lock);
    // The state is forced to Advertising so that device_advertise_stop really stops the set, then
    // set to Idle so that ble_device_start passes its Idle check.
    device->state = BleDeviceStateAdvertising;
    device_advertise_stop(device);
    device->state = BleDeviceStateIdle;
    ble_device_start(device);
}

// ---- post-connection procedure ----

void connection_run_command(BleConnectionContext* connection) {
    BleDeviceBase* peer = connection->peer;
    const uint8_t* address = ble_device_base_get_address(peer, BleDeviceAddressTypeOrigin);
    // Each call runs one step. A failed radio call returns without advancing next_update_command,
    // so the next timer tick repeats the same step. The PHY and length flags are set only by
    // ble_connection_set_phy and ble_connection_set_data_length, never here.
    switch (connection->next_update_command) {
        // The step is skipped when the link is already on 2M or the peer lacks 2M support; in
        // every case that does not fail, it moves on to the data length step.
        case BleConnectionCommandUpdatePhy:
            if ((connection->current_status & BleConnectionUpdateStatusPhy2mUpdateDone) != 0) {
                TEKO_LOG_I(kTagConnection, "2MPhy already, skip");
            } else if (!ble_device_base_is_feature_supported(peer, BleDeviceFeaturesLE2MPhy)) {
                TEKO_LOG_W(kTagConnection, "2MPhy not supported, skip");
            } else {
                int32_t status = rsi_ble_setphy(address, RSI_BLE_PHY_2M, RSI_BLE_PHY_2M, 0);
                if (status != RSI_SUCCESS) {
                    TEKO_LOG_W(kTagConnection, "Failed to set phy, error code : 0x%08lx",
                               status_bits(status));
                    return;
                }
            }
            connection->next_update_command = BleConnectionCommandUpdateDataLength;
            break;
        case BleConnectionCommandUpdateDataLength:
            if ((connection->current_status & BleConnectionUpdateStatusLengthUpdateDone) != 0) {
                TEKO_LOG_I(kTagConnection, "Length already set, skip");
            } else if (ble_device_base_is_feature_supported(
                           peer, BleDeviceFeaturesLEDataPacketLengthExtension)) {
                int32_t status = rsi_ble_set_data_len(address, 251, 17040);
                if (status != RSI_SUCCESS) {
                    TEKO_LOG_W(kTagConnection,
                               "\n Set data length cmd failed with error code = %lx \n",
                               status_bits(status));
                    return;
                }
            }
            connection->next_update_command = BleConnectionCommandEnableNwpDLE;
            break;
        // Only this step sets its own flag. It then wraps back to PHY, so the cycle repeats until
        // every expected flag is present or the retries run out.
        case BleConnectionCommandEnableNwpDLE:
        default:
            if ((connection->current_status & BleConnectionUpdateStatusDleDone) != 0) {
                TEKO_LOG_I(kTagConnection, "Dle already set, goto start");
            } else {
                const uint8_t mode = 1;
                const uint8_t count = 10;
                int32_t status = rsi_ble_set_wo_resp_notify_buf_info(address, mode, count);
                if (status != RSI_SUCCESS) {
                    TEKO_LOG_W(kTagConnection,
                               "Failed to set the buffer configuration mode, error: 0x%08lx",
                               status_bits(status));
                    return;
                }
                TEKO_LOG_I(kTagConnection,
                           "Buffer configuration done for notify and set_att cmds buf mode = %d , "
                           "max buff count =%d",
                           mode, count);
                connection->current_status |= BleConnectionUpdateStatusDleDone;
            }
            connection->next_update_command = BleConnectionCommandUpdatePhy;
            break;
    }
}

void connection_finish(BleConnectionContext* connection) {
    // done_cb is cleared before the call, so a later finish does nothing.
    BleDoneCallback done = connection->done_cb;
    connection->done_cb = nullptr;
    if (done != nullptr) {
        done(connection->done_ctx);
    }
}

void connection_update_step(void* raw) {
    auto* connection = static_cast<BleConnectionContext*>(raw);
    TEKO_LOG_D(kTagConnection, "connection_update_callback");
    // The procedure is complete only when current_status equals expected_status exactly. For a
    // peer with neither 2M nor length extension, the expected status is DleDone alone: the first
    // call skips PHY, the second skips length, and the third sets DleDone and finishes.
    connection_run_command(connection);
    if (connection->current_status == connection->expected_status) {
        connection_finish(connection);
        return;
    }
    // Each call counts as one attempt. After kBleConnectionUpdateRetries calls, done runs even if
    // the tuning is incomplete.
    connection->update_param_retry_count++;
    if (connection->update_param_retry_count >= kBleConnectionUpdateRetries) {
        TEKO_LOG_W(kTagConnection, "Max retry count exceeded");
        connection_finish(connection);
        return;
    }
    teko_event_loop_timer_start(connection->update_param_timer, kBleConnectionUpdateIntervalMs);
}

// The procedure's end: the connection is ready for traffic both ways.
void device_update_done(void* raw) {
    auto* device = static_cast<BleDevice*>(raw);
    {
        // The receiver is checked and enabled under the device lock, because connection close
        // frees it under the same lock.
        Locked locked(device->lock);
        if (device->receiver != nullptr) {
            ble_receiver_enable(device->receiver);
        }
    }
    ble_transmitter_enable_notifications(device->transmitter);
    // The callback is copied and cleared before it is called, so it may start a new update without
    // being overwritten.
    BleDoneCallback done = device->update_done_cb;
    void* context = device->update_done_context;
    device->update_done_cb = nullptr;
    device->update_done_context = nullptr;
    if (done != nullptr) {
        done(context);
    }
}

// Every attribute of ours is written only over an encrypted link. The answer is immediate, so
// that the peer pairs (or encrypts with its bond) and writes again: a write held until then would
// be answered long after the peer gave up on it.
void refuse_unencrypted_write(BleDevice* device, const uint8_t* addr, uint16_t handle) {
    // With a bond, the peer is told to encrypt (insufficient encryption); without one, it is told
    // to pair (insufficient authentication).
    const uint8_t error = ble_device_is_paired(device) ? kBleAttErrorInsufficientEncryption
                                                       : kBleAttErrorInsufficientAuthentication;
    TEKO_LOG_W(kTag, "Write to %04X before encryption refused", handle);
    int32_t status = rsi_ble_att_error_response(addr, handle, kBleAttOpcodeWriteRequest, error);
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTag, "Write refusal failed: %08lX", status_bits(status));
    }
}

}  // namespace

// ---- pure helpers ----

void ble_format_address(const uint8_t* addr, char* string) {
    // Bytes are printed from last to first as 17 characters plus a terminator, so `string` needs
    // 18 bytes. For example, {01,02,03,04,05,06} prints as 06:05:04:03:02:01.
    snprintf(string, 18, "%02X:%02X:%02X:%02X:%02X:%02X", addr[5], addr[4], addr[3], addr[2],
             addr[1], addr[0]);
}

size_t ble_advertise_build_payload(uint8_t* out, bool anonymous) {
    const size_t size = anonymous ? kBleAdvertiseConfigAnonymous : kBleAdvertiseConfigPublic;
    // `out` must hold kBleAdvertiseConfigPublic bytes.
    std::memcpy(out, kAdvertiseTemplate, size);
    return size;
}

// ---- device base ----

BleDeviceBase* ble_device_base_alloc(BleDeviceRole role) {
    auto* base = static_cast<BleDeviceBase*>(calloc(1, sizeof(BleDeviceBase)));
    base->role = role;
    return base;
}

void ble_device_base_set_address(BleDeviceBase* base, BleDeviceAddressType type,
                                 const uint8_t* addr) {
    // Only the two listed types are accepted, and any other type crashes. addr_type records
    // whichever address was set last.
    teko_check(type == BleDeviceAddressTypeOrigin || type == BleDeviceAddressTypeResolvable);
    std::memcpy(type == BleDeviceAddressTypeOrigin ? base->dev_addr : base->resolvable_addr, addr,
                6);
    base->addr_type = type;
}

const uint8_t* ble_device_base_get_address(const BleDeviceBase* base, BleDeviceAddressType type) {
    teko_check(type == BleDeviceAddressTypeOrigin || type == BleDeviceAddressTypeResolvable);
    return type == BleDeviceAddressTypeOrigin ? base->dev_addr : base->resolvable_addr;
}

void ble_device_base_format_address(const BleDeviceBase* base, BleDeviceAddressType type,
                                    char* string) {
    ble_format_address(ble_device_base_get_address(base, type), string);
}

void ble_device_base_set_features(BleDeviceBase* base, const uint8_t* features) {
    std::memcpy(base->features, features, sizeof(base->features));
}

bool ble_device_base_is_feature_supported(const BleDeviceBase* base, BleDeviceFeatures feature) {
    // Bit `feature` of the array is at byte feature/8, bit feature%8. For example, feature 9 tests
    // byte 1 against mask 0x02.
    return (base->features[feature / 8] & (1u << (feature % 8))) != 0;
}

// ---- connection ----

BleConnectionContext* ble_connection_alloc(BleDeviceAddressType type, const uint8_t* peer_addr) {
    auto* connection = static_cast<BleConnectionContext*>(calloc(1, sizeof(BleConnectionContext)));
    // The peer gets the Central role, and its address is stored under the type it was given.
    connection->peer = ble_device_base_alloc(BleDeviceRoleCentral);
    ble_device_base_set_address(connection->peer, type, peer_addr);
    return connection;
}

void ble_connection_free(BleConnectionContext* connection) {
    if (connection == nullptr) {
        return;
    }
    // The timer is freed before the context it refers to; a null connection is ignored.
    if (connection->update_param_timer != nullptr) {
        teko_event_loop_timer_free(connection->update_param_timer);
    }
    free(connection->peer);
    free(connection);
}

BleDeviceBase* ble_connection_get_peer(BleConnectionContext* connection) {
    return connection->peer;
}

void ble_connection_set_timings(BleConnectionContext* connection, uint16_t interval,
                                uint16_t latency, uint16_t timeout) {
    connection->timings = {interval, latency, timeout};
}

void ble_connection_set_data_length(BleConnectionContext* connection,
                                    const BleConnectionDataLength* params) {
    connection->data_length_params = *params;
    // This comes from an event and marks the length step done, which the update step checks.
    connection->current_status |= BleConnectionUpdateStatusLengthUpdateDone;
    TEKO_LOG_I(kTagConnection, "Length set done");
}

void ble_connection_set_phy(BleConnectionContext* connection, uint8_t tx, uint8_t rx) {
    connection->TxPhy = tx;
    connection->RxPhy = rx;
    // Only a 2M transmit PHY sets the flag; the receive PHY plays no part in it.
    if (tx == RSI_BLE_PHY_2M) {
        connection->current_status |= BleConnectionUpdateStatusPhy2mUpdateDone;
        TEKO_LOG_I(kTagConnection, "PHY set done");
    }
}

void ble_connection_start_update_parameters(BleConnectionContext* connection,
                                            TekoEventLoop* event_loop, BleDoneCallback done_cb,
                                            void* ctx) {
    // The timer also marks that the procedure has started. It is freed only in
    // ble_connection_free, so a second start on the same connection is ignored, even after the
    // procedure has finished.
    if (connection->update_param_timer != nullptr) {
        return;
    }
    connection->done_cb = done_cb;
    connection->done_ctx = ctx;
    // DleDone is always expected, and the other two flags only for features the peer supports; a
    // peer with both expects all three.
    uint8_t expected = BleConnectionUpdateStatusDleDone;
    if (ble_device_base_is_feature_supported(connection->peer, BleDeviceFeaturesLE2MPhy)) {
        expected |= BleConnectionUpdateStatusPhy2mUpdateDone;
    }
    if (ble_device_base_is_feature_supported(connection->peer,
                                             BleDeviceFeaturesLEDataPacketLengthExtension)) {
        expected |= BleConnectionUpdateStatusLengthUpdateDone;
    }
    connection->expected_status = expected;
    connection->update_param_timer = teko_event_loop_timer_alloc(
        event_loop, connection_update_step, TekoEventLoopTimerTypeOnce, connection);
    connection->next_update_command = BleConnectionCommandUpdatePhy;
    // The first step runs immediately, and the timer is used only for the steps that follow.
    connection_update_step(connection);
}

// ---- advertising ----

BleAdvertiseContext* ble_advertise_alloc() {
    auto* ctx = static_cast<BleAdvertiseContext*>(calloc(1, sizeof(BleAdvertiseContext)));
    ctx->lock = teko_mutex_alloc(TekoMutexTypeNormal);
    // local_name is a length-prefixed structure: a length byte counting the type byte and the
    // name, then type 0x09, then the name. An empty name has a length of 1.
    ctx->local_name[0] = 1;
    ctx->local_name[1] = 0x09;
    return ctx;
}

void ble_advertise_set_name(BleAdvertiseContext* ctx, const char* name) {
    char shown[kBleLocalNameMax + 1] = {};
    // The name is scanned for at most 256 bytes. A name longer than kBleLocalNameMax is cut to its
    // first 26 characters plus "...", and its size is taken as kBleLocalNameMax.
    size_t size = strnlen(name, 256);
    if (size > kBleLocalNameMax) {
        std::memcpy(shown, name, 26);
        std::memcpy(shown + 26, "...", 3);
        size = kBleLocalNameMax;
    } else {
        std::memcpy(shown, name, size);
    }
    TEKO_LOG_I(kTagAdvertise, "New device name: %s, size: %d", shown, static_cast<int>(size));
    Locked locked(ctx->lock);
    // For example, the name "Tag" gives {4, 0x09, 'T', 'a', 'g'}, and the scan response sent for
    // it is local_name[0] + 1 = 5 bytes.
    ctx->local_name[0] = static_cast<uint8_t>(size + 1);
    ctx->local_name[1] = 0x09;
    std::memset(ctx->local_name + 2, 0, kBleLocalNameMax);
    std::memcpy(ctx->local_name + 2, shown, size);
}

bool ble_advertise_start(BleAdvertiseContext* ctx, bool advertise_to_paired_only,
                         const rsi_bt_event_le_security_keys_t* keys) {
    // The accept list is cleared on every start, so an earlier bond's entry does not remain once
    // the device is unpaired.
    rsi_ble_clear_acceptlist();

    rsi_ble_ae_adv_params_t params{};
    params.adv_handle = 0;
    params.adv_event_prop =
        RSI_BLE_AE_EVENT_LEGACY | RSI_BLE_AE_EVENT_CONNECTABLE | RSI_BLE_AE_EVENT_SCANNABLE;
    params.primary_adv_intterval_min = 256;
    params.primary_adv_intterval_max = 512;
    params.primary_adv_chnl_map = 7;
    params.own_addr_type = RSI_BLE_AE_OWN_ADDR_PUBLIC;
    params.peer_addr_type = 0;
    params.adv_filter_policy = RSI_BLE_AE_FILTER_ANYONE;
    params.adv_tx_power = RSI_BLE_AE_TX_POWER_NO_PREFERENCE;
    params.primary_adv_phy = RSI_BLE_PHY_1M;
    params.sec_adv_max_skip = 0;
    params.sec_adv_phy = RSI_BLE_PHY_1M;
    params.adv_sid = 0;
    params.scan_req_notify_enable = 0;
    // With a bond, only the bonded identity address passes the filter, and the device's own
    // address may be resolvable.
    if (advertise_to_paired_only) {
        rsi_ble_addto_acceptlist(keys->Identity_addr, keys->Identity_addr_type);
        params.own_addr_type = RSI_BLE_AE_OWN_ADDR_RESOLVABLE_OR_PUBLIC;
        params.peer_addr_type = keys->Identity_addr_type;
        std::memcpy(params.peer_dev_addr, keys->Identity_addr, sizeof(params.peer_dev_addr));
        params.adv_filter_policy = RSI_BLE_AE_FILTER_ACCEPT_LIST_ONLY;
    }
    int8_t power = 0;
    int32_t status = rsi_ble_set_ae_params(&params, &power);
    // Failures of the parameter and scan calls are only logged. Only a failure to enable
    // advertising makes this return false.
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTagAdvertise, "set ae params failed with 0x%lX", status_bits(status));
    } else {
        TEKO_LOG_I(kTagAdvertise, "Setting AE params successful and selected TX Power is %d dbm",
                   power);
    }

    rsi_ble_ae_set_scan_params_t scan{};
    scan.own_addr_type = 0;
    scan.scanning_filter_policy = 0;
    scan.scanning_phys = 0;
    scan.ScanParams[0] = {1, 256, 80};
    status = rsi_ble_ae_set_scan_params(&scan);
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTagAdvertise, "set ae scan params failed with 0x%lX", status_bits(status));
    }

    {
        Locked locked(ctx->lock);
        uint8_t payload[kBleAdvertiseConfigPublic];
        // The paired-only mode uses the anonymous 7-byte payload and an empty scan response, so
        // the name is not sent.
        const size_t size = ble_advertise_build_payload(payload, advertise_to_paired_only);
        set_ae_data(RSI_BLE_AE_ADVERTISING_DATA, payload, size, "advertise");
        if (advertise_to_paired_only) {
            set_ae_data(RSI_BLE_AE_SCAN_RESPONSE_DATA, nullptr, 0, "scan response");
        } else {
            // The length passed is local_name[0] + 1, which includes the length byte itself.
            set_ae_data(RSI_BLE_AE_SCAN_RESPONSE_DATA, ctx->local_name,
                        static_cast<size_t>(ctx->local_name[0]) + 1, "scan response");
        }
    }

    rsi_ble_ae_adv_enable_t enable{};
    enable.enable = 1;
    enable.no_of_sets = 1;
    status = rsi_ble_start_ae_advertising(&enable);
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTagAdvertise, "Failed to start advertising: 0x%08lX", status_bits(status));
        return false;
    }
    TEKO_LOG_I(kTagAdvertise, "Start advertising...");
    return true;
}

bool ble_advertise_stop(BleAdvertiseContext* /*ctx*/) {
    // The context is not used; the single set is disabled by an enable value of 0.
    rsi_ble_ae_adv_enable_t disable{};
    disable.enable = 0;
    disable.no_of_sets = 1;
    int32_t status = rsi_ble_start_ae_advertising(&disable);
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTagAdvertise, "Failed to stop advertising: 0x%08lX", status_bits(status));
        return false;
    }
    return true;
}

// ---- device ----

BleDevice* ble_device_alloc(BleTransmitter* transmitter) {
    auto* device = static_cast<BleDevice*>(calloc(1, sizeof(BleDevice)));
    // Recursive: the state's operations call one another, and the BLE service thread renames the
    // device while the worker runs it.
    device->lock = teko_mutex_alloc(TekoMutexTypeRecursive);
    device->transmitter = transmitter;
    device->base = ble_device_base_alloc(BleDeviceRoleRemote);
    device->registry = ble_service_registry_alloc();
    ble_device_set_mtu(device, kBleDefaultMtu);
    device->state = BleDeviceStateIdle;

    device->security_data = ble_security_alloc();
    // A missing pairing is only logged, and the device then advertises publicly.
    if (!ble_security_init(device->security_data)) {
        TEKO_LOG_W(kTag, "Device not paired");
    }

    uint8_t address[6] = {};
    int32_t status = rsi_bt_get_local_device_address(address);
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTag, "Get local device address failed = 0x%08lx", status_bits(status));
        // In Error, ble_device_start refuses, because the state is not Idle.
        device->state = BleDeviceStateError;
    } else {
        ble_device_base_set_address(device->base, BleDeviceAddressTypeOrigin, address);
        status = rsi_ble_set_random_address_with_value(address);
        if (status != RSI_SUCCESS) {
            TEKO_LOG_W(kTag, "Failed to set address: %08lX", status_bits(status));
            device->state = BleDeviceStateError;
        }
    }
    // The advertising context is allocated even when the device is in Error.
    device->advertise = ble_advertise_alloc();
    return device;
}

bool ble_device_start(BleDevice* device) {
    Locked locked(device->lock);
    // Calling start again is harmless: outside Idle, it reports success only when the device is
    // already advertising.
    if (device->state != BleDeviceStateIdle) {
        TEKO_LOG_W(kTag, "BLE not in Idle state, skip start");
        return device->state == BleDeviceStateAdvertising;
    }
    const bool paired = ble_device_is_paired(device);
    // The bond's identity keys select paired-only advertising. A failure sets Error, and later
    // starts return false until a stop brings the state back to Idle.
    if (ble_advertise_start(device->advertise, paired, &device->security_data->irk)) {
        device->state = BleDeviceStateAdvertising;
    } else {
        device->state = BleDeviceStateError;
    }
    return device->state == BleDeviceStateAdvertising;
}

bool ble_device_stop(BleDevice* device) {
    Locked locked(device->lock);
    // When not connected, the stop takes effect at once and returns true. When connected, it only
    // requests the disconnect and returns false; connection close then keeps Stopping and does not
    // restart advertising.
    if (device->state != BleDeviceStateConnected) {
        device_advertise_stop(device);
        device->state = BleDeviceStateIdle;
        return true;
    }
    device->state = ble_device_disconnect(device) ? BleDeviceStateStopping : BleDeviceStateError;
    return false;
}

BleDeviceState ble_device_get_state(const BleDevice* device) {
    return device->state;
}

void ble_device_set_name(BleDevice* device, const char* name) {
    Locked locked(device->lock);
    // A running advertisement is restarted with the new name. In any other state, the name is only
    // stored for the next start.
    const bool advertising = device->state == BleDeviceStateAdvertising;
    if (advertising) {
        ble_advertise_stop(device->advertise);
        device->state = BleDeviceStateIdle;
    }
    ble_advertise_set_name(device->advertise, name);
    if (advertising) {
        ble_device_start(device);
    }
}

void ble_device_set_mtu(BleDevice* device, uint16_t mtu) {
    // The payload is what is left of the MTU after the 3-byte ATT header; an MTU below the
    // protocol's minimum of 23 is taken as 23.
    if (mtu < 23) {
        mtu = 23;
    }
    device->mtu_size = mtu;
    device->max_payload_size = static_cast<uint16_t>(mtu - 3);
    TEKO_LOG_I(kTag, "MTU size: %u, max payload size: %u", static_cast<unsigned>(mtu),
               static_cast<unsigned>(device->max_payload_size));
}

bool ble_device_register_service(BleDevice* device, BleServiceObject* service) {
    return ble_service_registry_add_service_entry(device->registry, service);
}

bool ble_device_connection_open(BleDevice* device, BleDeviceAddressType type,
                                const uint8_t* peer_addr) {
    if (device->state == BleDeviceStateConnected) {
        TEKO_LOG_W(kTag, "Already connected with remote");
        return false;
    }
    Locked locked(device->lock);
    // peer points into the connection context and is cleared together with it; a receiver is made
    // for each connection.
    device->connection = ble_connection_alloc(type, peer_addr);
    device->peer = device->connection->peer;
    device->receiver = ble_receiver_alloc(peer_addr);
    device->state = BleDeviceStateConnected;
    return true;
}

bool ble_device_connection_close(BleDevice* device) {
    // In Idle there is nothing to close, and false is returned.
    if (device->state == BleDeviceStateIdle) {
        TEKO_LOG_W(kTag, "Already disconnected");
        return false;
    }
    ble_transmitter_reset(device->transmitter);
    {
        Locked locked(device->lock);
        ble_connection_free(device->connection);
        device->connection = nullptr;
        device->peer = nullptr;
        ble_receiver_free(device->receiver);
        device->receiver = nullptr;
        device->update_done_cb = nullptr;
        device->update_done_context = nullptr;
        // Connected becomes Advertising so that restart_advertising below really stops and
        // restarts the set. Stopping and Forgetting are left as they are.
        if (device->state == BleDeviceStateConnected) {
            device->state = BleDeviceStateAdvertising;
        }
    }
    // The next peer starts with the default MTU and with every subscription cleared.
    ble_device_set_mtu(device, kBleDefaultMtu);
    ble_service_registry_reset_cccds(device->registry);
    // For Stopping and Forgetting, advertising is not restarted, and the state waits for the
    // matching stop or forget call.
    if (device->state != BleDeviceStateStopping && device->state != BleDeviceStateForgetting) {
        restart_advertising(device);
    }
    return true;
}

bool ble_device_disconnect(BleDevice* device) {
    // When not connected, this reports success without any radio call unless the state is Error.
    // When connected, the state is not changed here.
    if (device->state != BleDeviceStateConnected) {
        return device->state != BleDeviceStateError;
    }
    int32_t status = rsi_ble_disconnect(peer_address(device));
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTag, "Failed to disconnect, error code : 0x%08lx", status_bits(status));
        return false;
    }
    return true;
}

void ble_device_connection_update(BleDevice* device, TekoEventLoop* event_loop,
                                  BleDoneCallback done_cb, void* ctx) {
    // Without a connection, the call is ignored.
    if (device->connection == nullptr) {
        return;
    }
    if (device->update_done_cb != nullptr || device->connection->update_param_timer != nullptr) {
        // The peer started encryption again: the procedure in progress (or done) stands.
        TEKO_LOG_W(kTag, "Connection update already started");
        return;
    }
    device->update_done_cb = done_cb;
    device->update_done_context = ctx;
    ble_connection_start_update_parameters(device->connection, event_loop, device_update_done,
                                           device);
}

BleConnectionContext* ble_device_get_connection_context(BleDevice* device) {
    return device->connection;
}

bool ble_device_process_read_request(BleDevice* device, const uint8_t* addr, uint8_t type,
                                     uint16_t handle, uint16_t offset) {
    BleServiceRegistryEntry entry{};
    // A handle that is not in the registry returns false here.
    if (!ble_service_registry_get_service_entry(device->registry, handle, &entry)) {
        return false;
    }
    // The service stays locked while the value is read and answered, and is unlocked only after
    // the response has been sent.
    if (!ble_service_lock(entry.service)) {
        return false;
    }
    const BleCharacteristicObject* characteristic = entry.service->chars[entry.char_index];
    // A CCCD read answers the subscription, a value read the value.
    uint8_t cccd[2] = {characteristic->cccd_value, 0};
    const bool is_cccd = handle == characteristic->cccd_handle;
    const uint8_t* value = is_cccd ? cccd : characteristic->data;
    const size_t size = is_cccd ? sizeof(cccd) : characteristic->data_size;
    // Every read is answered, or the peer's bearer waits for ever: at the value's end with an
    // empty value (a blob read after a full response lands there), past it with Invalid Offset.
    int32_t status;
    // For a 10-byte value, offset 4 sends 6 bytes starting at byte 4, offset 10 sends an empty
    // value, and offset 11 gets Invalid Offset.
    if (offset > size) {
        TEKO_LOG_W(kTag, "Wrong offset");
        status = rsi_ble_att_error_response(addr, handle, kBleAttOpcodeReadBlobRequest,
                                            kBleAttErrorInvalidOffset);
    } else {
        status = rsi_ble_gatt_read_response(addr, type, handle, offset,
                                            static_cast<uint16_t>(size - offset), value + offset);
    }
    const bool result = status == RSI_SUCCESS;
    if (!result) {
        TEKO_LOG_W(kTag, "Read response failed status: %08lX", status_bits(status));
    }
    ble_service_unlock(entry.service);
    return result;
}

bool ble_device_process_write_request(BleDevice* device, const uint8_t* addr, uint16_t handle,
                                      size_t size, const uint8_t* data) {
    BleServiceRegistryEntry entry{};
    if (!ble_service_registry_get_service_entry(device->registry, handle, &entry)) {
        TEKO_LOG_W(kTag, "Not found: %04X", handle);
        return false;
    }
    // Without a live connection and receiver, the write is refused without any ATT error.
    if (device->receiver == nullptr || device->connection == nullptr) {
        return false;
    }
    // The encrypted flag is set by ble_device_handle_encryption_start.
    if (!device->connection->encrypted) {
        refuse_unencrypted_write(device, addr, handle);
        return false;
    }
    return ble_receiver_process_write_request(device->receiver, entry.service, entry.char_index,
                                              handle, size, data);
}

bool ble_device_send_data(BleDevice* device, uint16_t handle, size_t size, const uint8_t* data,
                          uint8_t cccd_value) {
    Locked locked(device->lock);
    // Returning true without sending also covers a peer that has not subscribed.
    if (device->state != BleDeviceStateConnected || device->peer == nullptr) {
        return true;  // nobody to tell: the value waits for reads
    }
    if ((cccd_value & (kBleCccdNotify | kBleCccdIndicate)) == 0) {
        return true;
    }
    // One mode per value: a peer that enabled both gets indications.
    const uint8_t mode = (cccd_value & kBleCccdIndicate) != 0 ? kBleCccdIndicate : kBleCccdNotify;
    // Values are split into pieces of the MTU payload size. For example, 50 bytes at a 20-byte
    // payload go out as 20, 20 and 10.
    const size_t chunk_max = device->max_payload_size;
    uint8_t address[6];
    std::memcpy(address, peer_address(device), sizeof(address));
    for (size_t offset = 0; offset < size; offset += chunk_max) {
        const size_t chunk = size - offset < chunk_max ? size - offset : chunk_max;
        // The first failed piece ends the send, and any pieces before it have already gone out.
        if (!ble_transmitter_send_chunk(device->transmitter, address, handle, chunk, data + offset,
                                        mode)) {
            TEKO_LOG_W(kTag, "[%04X] - Tx terminated!", handle);
            return false;
        }
    }
    return true;
}

void ble_device_receive_confirm(BleDevice* device, uint16_t handle, uint8_t cccd_value) {
    Locked locked(device->lock);
    // Confirmations are forwarded only while a connection and its receiver exist.
    if (device->state != BleDeviceStateConnected || device->receiver == nullptr) {
        return;
    }
    ble_receiver_transfer_confirm(device->receiver, handle, cccd_value);
}

void ble_device_peer_address_text(BleDevice* device, char* text) {
    // `text` must hold 18 bytes and is left empty when there is no peer.
    std::memset(text, 0, 18);
    if (device->peer != nullptr) {
        ble_device_base_format_address(device->peer, BleDeviceAddressTypeOrigin, text);
    }
}

// ---- pairing and the bond ----

bool ble_device_is_paired(const BleDevice* device) {
    return ble_security_pairing_present(device->security_data);
}

BleSecurityData* ble_device_get_security_data(BleDevice* device) {
    return device->security_data;
}

bool ble_device_response_pairing_capabilities(BleDevice* device) {
    if (device->peer == nullptr) {
        return false;
    }
    // A pairing request while a bond exists disconnects the peer instead of pairing again, and
    // returns false.
    if (ble_device_is_paired(device)) {
        TEKO_LOG_W(kTagSecurity, "Device is paired, remove previous pairing!");
        ble_device_disconnect(device);
        return false;
    }
    int32_t status =
        rsi_ble_smp_pair_response(peer_address(device), kIoCapabilityNone, kMitmRequired);
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTagSecurity, "Failed to send pairing capabilities: %lX", status_bits(status));
        return false;
    }
    return true;
}

bool ble_device_request_pairing(BleDevice* device) {
    TEKO_LOG_I(kTagSecurity, "Request pairing...");
    int32_t status =
        rsi_ble_smp_pair_request(peer_address(device), kIoCapabilityNone, kMitmRequired);
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTagSecurity, "Request pairing failed: %08lX", status_bits(status));
        return false;
    }
    return true;
}

bool ble_device_send_encryption_response(BleDevice* device) {
    if (device->peer == nullptr) {
        return false;
    }
    const bool paired = ble_device_is_paired(device);
    int32_t status;
    if (paired) {
        const rsi_bt_event_encryption_enabled_t* ltk =
            ble_security_get_pairing_data(device->security_data);
        // The key type is built from the stored bond: `enabled`, with sc_enable shifted into bit 7
        // and bit 0 always set.
        const uint8_t type = static_cast<uint8_t>(ltk->enabled | (ltk->sc_enable << 7) | 1);
        status = rsi_ble_ltk_req_reply(peer_address(device), type, ltk->localltk);
    } else {
        TEKO_LOG_I(kTagSecurity, "Not paired device");
        // Without a bond, the key request is answered with type 0 and no key, and pairing is then
        // requested. The result of that request is what is returned.
        status = rsi_ble_ltk_req_reply(peer_address(device), 0, nullptr);
    }
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTagSecurity, "Encryption response failed: %08lX", status_bits(status));
        return false;
    }
    if (!paired) {
        return ble_device_request_pairing(device);
    }
    return true;
}

void ble_device_handle_encryption_start(BleDevice* device,
                                        const rsi_bt_event_encryption_enabled_t* encryption) {
    if (device->connection != nullptr) {
        // The link is marked encrypted, so from now on writes reach the receiver.
        device->connection->encrypted = true;
    }
    // An existing bond is kept; only the first encryption with an unpaired device stores pairing
    // data, and a failed save is only logged.
    if (ble_device_is_paired(device)) {
        TEKO_LOG_I(kTagSecurity, "Encryption start with previously paired device");
        return;
    }
    ble_security_set_pairing_data(device->security_data, encryption);
    if (ble_security_save_data(device->security_data)) {
        TEKO_LOG_I(kTagSecurity, "Security data saved");
    } else {
        TEKO_LOG_W(kTagSecurity, "Failed to save Security");
    }
}

void ble_device_handle_security_keys(BleDevice* device,
                                     const rsi_bt_event_le_security_keys_t* keys) {
    ble_security_set_rpa_data(device->security_data, keys);
    // The keys are always stored in memory, but they are saved only when enabling the resolvable
    // address succeeds.
    if (!ble_security_rpa_enable(device->security_data)) {
        return;
    }
    if (ble_security_save_data(device->security_data)) {
        TEKO_LOG_I(kTagSecurity, "RPA keys saved");
    } else {
        TEKO_LOG_W(kTagSecurity, "Failed to save Security");
    }
}

bool ble_device_forget_paired(BleDevice* device) {
    Locked locked(device->lock);
    const BleDeviceState initial = device->state;
    bool touch_advertising = true;
    // When connected, a successful disconnect request sets Forgetting and returns false.
    // Connection close keeps Forgetting and skips advertising, so a second call is needed to
    // delete the bond. If the disconnect request fails, the bond is deleted and advertising is
    // left untouched.
    if (initial == BleDeviceStateConnected) {
        if (ble_device_disconnect(device)) {
            TEKO_LOG_I(kTagSecurity, "Disconnect before forget");
            device->state = BleDeviceStateForgetting;
            return false;
        }
        touch_advertising = false;
    }
    // From Advertising or Forgetting, advertising is stopped before the delete and restarted after
    // it. With the bond gone, the restart uses public advertising with the name. In Idle, Error or
    // Stopping, only the delete happens.
    if (touch_advertising &&
        (initial == BleDeviceStateAdvertising || initial == BleDeviceStateForgetting)) {
        ble_advertise_stop(device->advertise);
        device->state = BleDeviceStateIdle;
    }
    ble_security_rpa_disable();
    const bool deleted = ble_security_delete_data(device->security_data);
    if (touch_advertising &&
        (initial == BleDeviceStateAdvertising || initial == BleDeviceStateForgetting)) {
        device->state = BleDeviceStateIdle;
        ble_device_start(device);
    }
    if (deleted) {
        TEKO_LOG_I(kTagSecurity, "Security data removed");
    }
    return deleted;
}
