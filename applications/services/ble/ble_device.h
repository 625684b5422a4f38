// The peripheral role: advertising, the one connection and its tuning, the peer's reads and
// writes, values split into chunks for the transmitters, and the bond's pairing operations. All
// of it runs in the BLE worker thread unless noted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ble_security.h"
#include "nwp/ble.h"

struct BleReceiverContext;
struct BleServiceObject;
struct BleServiceRegistry;
struct BleTransmitter;
struct TekoEventLoop;
struct TekoEventLoopTimer;
struct TekoMutex;

// The product's Bluetooth company identifier in the manufacturer data (0xFFFF: none assigned).
inline constexpr uint16_t kBleAdvertiseCompanyId = 0xFFFF;
inline constexpr const char* kBleDefaultDeviceName = "VORN Rir";
// Every link starts at ATT's minimum MTU; only the peer's MTU exchange raises it.
inline constexpr uint16_t kBleDefaultMtu = 23;

// ATT errors for a write on a link that is not encrypted yet.
inline constexpr uint8_t kBleAttOpcodeReadBlobRequest = 0x0C;
inline constexpr uint8_t kBleAttOpcodeWriteRequest = 0x12;
inline constexpr uint8_t kBleAttErrorInvalidOffset = 0x07;
inline constexpr uint8_t kBleAttErrorInsufficientAuthentication = 0x05;
inline constexpr uint8_t kBleAttErrorInsufficientEncryption = 0x0F;

enum BleDeviceState : uint8_t {
    BleDeviceStateIdle = 0,
    BleDeviceStateAdvertising = 1,
    BleDeviceStateConnected = 2,
    BleDeviceStateStopping = 3,
    BleDeviceStateForgetting = 4,
    BleDeviceStateError = 5,
};

enum BleDeviceRole : uint8_t {
    BleDeviceRoleUnknown = 0,
    BleDeviceRoleRemote = 1,   // this device
    BleDeviceRoleCentral = 2,  // the peer
    BleDeviceRoleCount = 3,
};

enum BleDeviceAddressType : uint8_t {
    BleDeviceAddressTypeUnknown = 0,
    BleDeviceAddressTypeOrigin = 1,
    BleDeviceAddressTypeResolvable = 2,
    BleDeviceAddressTypeCount = 3,
};

enum BleDeviceFeatures : uint8_t {
    BleDeviceFeaturesLEEncryption = 0,
    BleDeviceFeaturesConnectionParametersRequestProcedure = 1,
    BleDeviceFeaturesExtendedRejectIndication = 2,
    BleDeviceFeaturesPeripheralInitiatedFeaturesExchange = 3,
    BleDeviceFeaturesLEPing = 4,
    BleDeviceFeaturesLEDataPacketLengthExtension = 5,
    BleDeviceFeaturesLLPrivacy = 6,
    BleDeviceFeaturesExtendedScanningFilterPolicies = 7,
    BleDeviceFeaturesLE2MPhy = 8,
    BleDeviceFeaturesStableModulationIndexTransmitter = 9,
    BleDeviceFeaturesStableModulationIndexReceiver = 10,
    BleDeviceFeaturesLECodedPhy = 11,
    BleDeviceFeaturesLEExtendedAdvertising = 12,
    BleDeviceFeaturesLEPeriodicAdvertising = 13,
    BleDeviceFeaturesChannelSelectionAlgorithm2 = 14,
    BleDeviceFeaturesLEPowerClass1 = 15,
};

struct BleDeviceBase {
    BleDeviceRole role;
    BleDeviceAddressType addr_type;
    uint8_t dev_addr[6];  // Origin
    uint8_t resolvable_addr[6];
    uint8_t features[8];  // bit n in byte n / 8
};

struct BleConnectionTimings {
    uint16_t interval;
    uint16_t latency;
    uint16_t timeout;
};

struct BleConnectionDataLength {
    uint16_t MaxTxOctets;
    uint16_t MaxTxTime;
    uint16_t MaxRxOctets;
    uint16_t MaxRxTime;
};

enum BlePhy : uint8_t {
    BlePhyLE1M = 1,
    BlePhyLE2M = 2,
    BlePhyLECoded = 4,
};

enum BleConnectionUpdateStatus : uint8_t {
    BleConnectionUpdateStatusPhy2mUpdateDone = 1,
    BleConnectionUpdateStatusLengthUpdateDone = 2,
    BleConnectionUpdateStatusDleDone = 4,
};

enum BleConnectionCommand : uint8_t {
    BleConnectionCommandUpdatePhy = 0,
    BleConnectionCommandUpdateDataLength = 1,
    BleConnectionCommandEnableNwpDLE = 2,
    BleConnectionCommandCount = 3,
};

using BleDoneCallback = void (*)(void* context);

struct BleConnectionContext {
    BleConnectionTimings timings;
    BleConnectionDataLength data_length_params;
    uint8_t TxPhy;
    uint8_t RxPhy;
    BleDeviceBase* peer;
    uint8_t current_status;
    uint8_t expected_status;
    BleConnectionCommand next_update_command;
    uint8_t update_param_retry_count;
    TekoEventLoopTimer* update_param_timer;
    BleDoneCallback done_cb;
    void* done_ctx;
    bool encrypted;  // the peer's writes are taken only on an encrypted link
};

inline constexpr size_t kBleLocalNameMax = 29;
inline constexpr uint8_t kBleConnectionUpdateRetries = 10;
inline constexpr uint32_t kBleConnectionUpdateIntervalMs = 500;

struct BleAdvertiseContext {
    TekoMutex* lock;
    uint8_t local_name[31];  // length, 0x09, up to 29 name bytes
};

struct BleDevice {
    BleDeviceBase* base;
    BleDeviceState state;
    uint16_t mtu_size;
    uint16_t max_payload_size;
    BleConnectionContext* connection;
    BleDeviceBase* peer;
    BleServiceRegistry* registry;
    BleSecurityData* security_data;
    BleAdvertiseContext* advertise;
    BleTransmitter* transmitter;
    BleReceiverContext* receiver;
    BleDoneCallback update_done_cb;
    void* update_done_context;
    // Guards the state and the connection's objects against the BLE service thread (renaming,
    // sending, confirming) while the worker changes them.
    TekoMutex* lock;
};

// ---- device ----
BleDevice* ble_device_alloc(BleTransmitter* transmitter);
bool ble_device_start(BleDevice* device);
bool ble_device_stop(BleDevice* device);
BleDeviceState ble_device_get_state(const BleDevice* device);
void ble_device_set_name(BleDevice* device, const char* name);  // BLE service thread
void ble_device_set_mtu(BleDevice* device, uint16_t mtu);
bool ble_device_register_service(BleDevice* device, BleServiceObject* service);
bool ble_device_connection_open(BleDevice* device, BleDeviceAddressType type,
                                const uint8_t* peer_addr);
bool ble_device_connection_close(BleDevice* device);
bool ble_device_disconnect(BleDevice* device);
void ble_device_connection_update(BleDevice* device, TekoEventLoop* event_loop,
                                  BleDoneCallback done_cb, void* ctx);
BleConnectionContext* ble_device_get_connection_context(BleDevice* device);
bool ble_device_process_read_request(BleDevice* device, const uint8_t* addr, uint8_t type,
                                     uint16_t handle, uint16_t offset);
bool ble_device_process_write_request(BleDevice* device, const uint8_t* addr, uint16_t handle,
                                      size_t size, const uint8_t* data);
// BLE service thread. `cccd_value` says what the peer subscribed to (indications win over
// notifications); with neither nothing is sent. False when a chunk could not be handed over.
bool ble_device_send_data(BleDevice* device, uint16_t handle, size_t size, const uint8_t* data,
                          uint8_t cccd_value);
void ble_device_receive_confirm(BleDevice* device, uint16_t handle, uint8_t cccd_value);
// The peer's Origin address as text, 18 bytes with the NUL.
void ble_device_peer_address_text(BleDevice* device, char* text);

// ---- pairing and the bond ----
bool ble_device_is_paired(const BleDevice* device);
BleSecurityData* ble_device_get_security_data(BleDevice* device);
bool ble_device_response_pairing_capabilities(BleDevice* device);
bool ble_device_request_pairing(BleDevice* device);
bool ble_device_send_encryption_response(BleDevice* device);
void ble_device_handle_encryption_start(BleDevice* device,
                                        const rsi_bt_event_encryption_enabled_t* encryption);
void ble_device_handle_security_keys(BleDevice* device,
                                     const rsi_bt_event_le_security_keys_t* keys);
bool ble_device_forget_paired(BleDevice* device);

// ---- advertising ----
BleAdvertiseContext* ble_advertise_alloc();
void ble_advertise_set_name(BleAdvertiseContext* ctx, const char* name);
bool ble_advertise_start(BleAdvertiseContext* ctx, bool advertise_to_paired_only,
                         const rsi_bt_event_le_security_keys_t* keys);
bool ble_advertise_stop(BleAdvertiseContext* ctx);

// ---- connection ----
BleConnectionContext* ble_connection_alloc(BleDeviceAddressType type, const uint8_t* peer_addr);
void ble_connection_free(BleConnectionContext* connection);
BleDeviceBase* ble_connection_get_peer(BleConnectionContext* connection);
void ble_connection_set_timings(BleConnectionContext* connection, uint16_t interval,
                                uint16_t latency, uint16_t timeout);
void ble_connection_set_data_length(BleConnectionContext* connection,
                                    const BleConnectionDataLength* params);
void ble_connection_set_phy(BleConnectionContext* connection, uint8_t tx, uint8_t rx);
void ble_connection_start_update_parameters(BleConnectionContext* connection,
                                            TekoEventLoop* event_loop, BleDoneCallback done_cb,
                                            void* ctx);

// ---- device base ----
BleDeviceBase* ble_device_base_alloc(BleDeviceRole role);
void ble_device_base_set_address(BleDeviceBase* base, BleDeviceAddressType type,
                                 const uint8_t* addr);
const uint8_t* ble_device_base_get_address(const BleDeviceBase* base, BleDeviceAddressType type);
// "06:05:04:03:02:01" for the stored bytes 01..06; `string` holds 18 bytes.
void ble_device_base_format_address(const BleDeviceBase* base, BleDeviceAddressType type,
                                    char* string);
void ble_device_base_set_features(BleDeviceBase* base, const uint8_t* features);
bool ble_device_base_is_feature_supported(const BleDeviceBase* base, BleDeviceFeatures feature);

// The address text of six stored bytes (pure).
void ble_format_address(const uint8_t* addr, char* string);
// The advertising payload: the 7-byte anonymous part or all 15 bytes; returns the length.
size_t ble_advertise_build_payload(uint8_t* out, bool anonymous);
