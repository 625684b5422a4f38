// Bluetooth LE of the network processor as the vendor SDK offers it: the local address, the GATT
// server's attribute table, extended advertising with an accept list, the one connection and its
// tuning, GATT server traffic (reads, writes, notifications, indications), pairing, encryption
// and private addresses.
//
// Every call returns a 32-bit status (0 is success) once the NWP has answered. Event callbacks run
// on the NWP's own task; they must only copy data and signal. Addresses are six bytes, least
// significant first (as on the air).
#pragma once

#include <cstddef>
#include <cstdint>

// ---- statuses ----
inline constexpr int32_t RSI_SUCCESS = 0;
inline constexpr int32_t RSI_FAILURE = -1;
inline constexpr int32_t RSI_ERROR_INVALID_PARAM = -2;
// The NWP's transmit buffers are full: notifications get this, and the more-data event follows
// when buffers have drained.
inline constexpr int32_t RSI_ERROR_BLE_NOTIFY_BUFFER_FULL = -31;
// An indication found no free buffer (or one is still unconfirmed); try again later.
inline constexpr int32_t RSI_ERROR_BLE_INDICATE_BUFFER_FULL = -39;
// No connection with the given address.
inline constexpr int32_t RSI_ERROR_BLE_DEV_NOT_CONNECTED = 0x4E02;
// The command does not fit the controller's state (advertising already on, nothing pending...).
inline constexpr int32_t RSI_ERROR_BLE_COMMAND_DISALLOWED = 0x4E0C;
// The attribute table, the accept list or the resolving list has no room left.
inline constexpr int32_t RSI_ERROR_BLE_NO_RESOURCES = 0x4E07;
// No attribute with the given handle, or no service with the given handler.
inline constexpr int32_t RSI_ERROR_BLE_INVALID_HANDLE = 0x4A01;
// The advertising or scan parameters are outside what the controller takes.
inline constexpr int32_t RSI_ERROR_BLE_INVALID_PARAMS = 0x4E12;
// The peer does not support the procedure (data length extension, a PHY).
inline constexpr int32_t RSI_ERROR_BLE_UNSUPPORTED_REMOTE_FEATURE = 0x4E1A;

// ---- addresses ----
inline constexpr size_t RSI_DEV_ADDR_LEN = 6;
inline constexpr uint8_t LE_PUBLIC_ADDRESS = 0x00;
inline constexpr uint8_t LE_RANDOM_ADDRESS = 0x01;
inline constexpr uint8_t LE_RESOLVABLE_PUBLIC_ADDRESS = 0x02;
inline constexpr uint8_t LE_RESOLVABLE_RANDOM_ADDRESS = 0x03;

// The device's public Bluetooth address.
int32_t rsi_bt_get_local_device_address(uint8_t* local_dev_addr);
// The static random address the controller uses as its own.
int32_t rsi_ble_set_random_address_with_value(const uint8_t* random_addr);

// ---- UUIDs ----
struct __attribute__((packed)) uuid128_t {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(uuid128_t) == 16);

struct __attribute__((packed)) uuid_t {
    uint8_t size;  // 2, 4 or 16
    uint8_t reserved[3];
    union __attribute__((packed)) {
        uint16_t val16;
        uint32_t val32;
        uuid128_t val128;
    } val;
};
static_assert(sizeof(uuid_t) == 20);

// ---- GATT server: the attribute table ----
inline constexpr uint8_t RSI_BLE_ATT_PROPERTY_BROADCAST = 0x01;
inline constexpr uint8_t RSI_BLE_ATT_PROPERTY_READ = 0x02;
inline constexpr uint8_t RSI_BLE_ATT_PROPERTY_WRITE_NO_RESPONSE = 0x04;
inline constexpr uint8_t RSI_BLE_ATT_PROPERTY_WRITE = 0x08;
inline constexpr uint8_t RSI_BLE_ATT_PROPERTY_NOTIFY = 0x10;
inline constexpr uint8_t RSI_BLE_ATT_PROPERTY_INDICATE = 0x20;

inline constexpr uint16_t RSI_BLE_CHAR_SERV_UUID = 0x2803;
inline constexpr uint16_t RSI_BLE_CLIENT_CHAR_UUID = 0x2902;

// Attribute configuration bits: with bit 0 a peer's read of the attribute raises the read-request
// event and waits for rsi_ble_gatt_read_response (without it the NWP answers from its own copy);
// with bit 4 a peer's write raises the write event, and a write request waits for
// rsi_ble_gatt_write_response (without it the NWP keeps the value and answers itself).
inline constexpr uint8_t RSI_BLE_ATT_CONFIG_BITMAP_READ_BY_HOST = 0x01;
inline constexpr uint8_t RSI_BLE_ATT_CONFIG_BITMAP_WRITE_TO_HOST = 0x10;

inline constexpr size_t RSI_BLE_MAX_ATT_VALUE_LEN = 240;

struct rsi_ble_resp_add_serv_t {
    void* serv_handler;     // names the service in rsi_ble_add_attribute
    uint16_t start_handle;  // the service declaration's handle
};

int32_t rsi_ble_add_service(uuid_t service_uuid, rsi_ble_resp_add_serv_t* response);

struct rsi_ble_req_add_att_t {
    void* serv_handler;
    uint16_t handle;  // must lie after the service's start handle and be free
    uuid_t att_uuid;
    uint8_t property;
    uint8_t reserved;
    uint16_t data_len;  // at most RSI_BLE_MAX_ATT_VALUE_LEN
    uint8_t data[RSI_BLE_MAX_ATT_VALUE_LEN];
    uint8_t config_bitmap;
};

int32_t rsi_ble_add_attribute(const rsi_ble_req_add_att_t* attribute);

// ---- extended advertising ----
inline constexpr uint16_t RSI_BLE_AE_EVENT_CONNECTABLE = 0x0001;
inline constexpr uint16_t RSI_BLE_AE_EVENT_SCANNABLE = 0x0002;
inline constexpr uint16_t RSI_BLE_AE_EVENT_DIRECTED = 0x0004;
inline constexpr uint16_t RSI_BLE_AE_EVENT_LEGACY = 0x0010;

inline constexpr uint8_t RSI_BLE_AE_OWN_ADDR_PUBLIC = 0;
inline constexpr uint8_t RSI_BLE_AE_OWN_ADDR_RANDOM = 1;
inline constexpr uint8_t RSI_BLE_AE_OWN_ADDR_RESOLVABLE_OR_PUBLIC = 2;
inline constexpr uint8_t RSI_BLE_AE_OWN_ADDR_RESOLVABLE_OR_RANDOM = 3;

// Filter policy: 0 anyone may scan and connect; 3 only devices in the accept list.
inline constexpr uint8_t RSI_BLE_AE_FILTER_ANYONE = 0;
inline constexpr uint8_t RSI_BLE_AE_FILTER_ACCEPT_LIST_ONLY = 3;

inline constexpr int8_t RSI_BLE_AE_TX_POWER_NO_PREFERENCE = 127;
inline constexpr uint8_t RSI_BLE_PHY_1M = 1;
inline constexpr uint8_t RSI_BLE_PHY_2M = 2;
inline constexpr uint8_t RSI_BLE_PHY_CODED = 3;

struct __attribute__((packed)) rsi_ble_ae_adv_params_t {
    uint8_t adv_handle;
    uint16_t adv_event_prop;
    uint32_t primary_adv_intterval_min;  // units of 0.625 ms, 24 bits used
    uint32_t primary_adv_intterval_max;
    uint8_t primary_adv_chnl_map;  // bits 0..2: channels 37, 38, 39
    uint8_t own_addr_type;
    uint8_t peer_addr_type;
    uint8_t peer_dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t adv_filter_policy;
    int8_t adv_tx_power;
    uint8_t primary_adv_phy;
    uint8_t sec_adv_max_skip;
    uint8_t sec_adv_phy;
    uint8_t adv_sid;
    uint8_t scan_req_notify_enable;
};

// `selected_tx_power` receives the power the controller chose (dBm).
int32_t rsi_ble_set_ae_params(const rsi_ble_ae_adv_params_t* params, int8_t* selected_tx_power);

struct __attribute__((packed)) rsi_ble_ae_scan_params_t {
    uint8_t ScanType;
    uint16_t ScanInterval;
    uint16_t ScanWindow;
};

struct __attribute__((packed)) rsi_ble_ae_set_scan_params_t {
    uint8_t own_addr_type;
    uint8_t scanning_filter_policy;
    uint8_t scanning_phys;
    rsi_ble_ae_scan_params_t ScanParams[2];
};

int32_t rsi_ble_ae_set_scan_params(const rsi_ble_ae_set_scan_params_t* params);

inline constexpr uint8_t RSI_BLE_AE_ADVERTISING_DATA = 1;
inline constexpr uint8_t RSI_BLE_AE_SCAN_RESPONSE_DATA = 2;
inline constexpr uint8_t RSI_BLE_AE_DATA_OPERATION_COMPLETE = 3;
inline constexpr size_t RSI_BLE_AE_MAX_DATA_LEN = 251;
// Legacy advertising carries at most this much data in either part.
inline constexpr size_t RSI_BLE_LEGACY_MAX_DATA_LEN = 31;

struct __attribute__((packed)) rsi_ble_ae_data_t {
    uint8_t type;  // advertising data or scan response
    uint8_t adv_handle;
    uint8_t operation;
    uint8_t frag_pref;
    uint8_t data_len;
    uint8_t data[RSI_BLE_AE_MAX_DATA_LEN];
};

int32_t rsi_ble_set_ae_data(const rsi_ble_ae_data_t* data);

struct __attribute__((packed)) rsi_ble_ae_adv_enable_t {
    uint8_t enable;
    uint8_t no_of_sets;
    uint8_t adv_handle;
    uint16_t duration;      // units of 10 ms; 0: until disabled
    uint8_t max_ae_events;  // 0: no limit
};

int32_t rsi_ble_start_ae_advertising(const rsi_ble_ae_adv_enable_t* enable);

// ---- accept list ----
int32_t rsi_ble_clear_acceptlist();
int32_t rsi_ble_addto_acceptlist(const uint8_t* dev_address, uint8_t dev_addr_type);

// ---- connection ----
int32_t rsi_ble_disconnect(const uint8_t* remote_dev_address);
// PHY bits: bit 0 LE 1M, bit 1 LE 2M, bit 2 LE Coded.
int32_t rsi_ble_setphy(const uint8_t* remote_dev_address, uint8_t tx_phy, uint8_t rx_phy,
                       uint16_t coded_phy);
int32_t rsi_ble_set_data_len(const uint8_t* remote_dev_address, uint16_t tx_octets,
                             uint16_t tx_time);
// How the NWP buffers notifications and writes without response: mode 0 a shared pool, mode 1 a
// fixed number of buffers for this connection.
int32_t rsi_ble_set_wo_resp_notify_buf_info(const uint8_t* remote_dev_address, uint8_t buf_mode,
                                            uint8_t buf_count);

// ---- GATT server traffic ----
int32_t rsi_ble_gatt_read_response(const uint8_t* remote_dev_address, uint8_t read_type,
                                   uint16_t handle, uint16_t offset, uint16_t length,
                                   const uint8_t* data);
int32_t rsi_ble_notify_value(const uint8_t* remote_dev_address, uint16_t handle, uint16_t data_len,
                             const uint8_t* data);
int32_t rsi_ble_indicate_value(const uint8_t* remote_dev_address, uint16_t handle,
                               uint16_t data_len, const uint8_t* data);
// Answers the peer's pending write request; type 0 is a write response.
int32_t rsi_ble_gatt_write_response(const uint8_t* remote_dev_address, uint8_t type);
// Answers the peer's pending read or write request on `handle` with an ATT Error Response:
// `opcode` is the request's (0x0A read, 0x0C read blob, 0x12 write, 0x16 prepare write), `error`
// the ATT error code (not 0).
int32_t rsi_ble_att_error_response(const uint8_t* remote_dev_address, uint16_t handle,
                                   uint8_t opcode, uint8_t error);
// Answers the peer's pending indication (a handle-value confirmation).
int32_t rsi_ble_indicate_confirm(const uint8_t* remote_dev_address);

// ---- security ----
inline constexpr uint8_t RSI_BLE_SMP_IO_DISPLAY_ONLY = 0;
inline constexpr uint8_t RSI_BLE_SMP_IO_DISPLAY_YES_NO = 1;
inline constexpr uint8_t RSI_BLE_SMP_IO_KEYBOARD_ONLY = 2;
inline constexpr uint8_t RSI_BLE_SMP_IO_NO_INPUT_NO_OUTPUT = 3;
inline constexpr uint8_t RSI_BLE_SMP_IO_KEYBOARD_DISPLAY = 4;

int32_t rsi_ble_smp_pair_request(const uint8_t* remote_dev_address, uint8_t io_capability,
                                 uint8_t mitm_req);
int32_t rsi_ble_smp_pair_response(const uint8_t* remote_dev_address, uint8_t io_capability,
                                  uint8_t mitm_req);
// reply_type bit 0: positive reply (the key follows), bit 7: secure connections; 0 is a negative
// reply and `localltk` may be null.
int32_t rsi_ble_ltk_req_reply(const uint8_t* remote_dev_address, uint8_t reply_type,
                              const uint8_t* localltk);

// ---- privacy ----
inline constexpr uint8_t RSI_BLE_ADD_TO_RESOLVE_LIST = 1;
inline constexpr uint8_t RSI_BLE_REMOVE_FROM_RESOLVE_LIST = 2;
inline constexpr uint8_t RSI_BLE_CLEAR_RESOLVE_LIST = 3;
inline constexpr uint8_t RSI_BLE_NETWORK_PRIVACY_MODE = 0;
inline constexpr uint8_t RSI_BLE_DEVICE_PRIVACY_MODE = 1;

int32_t rsi_ble_set_local_irk_value(const uint8_t* local_irk);
int32_t rsi_ble_get_resolving_list_size(uint8_t* resolving_list_size);
// `peer_irk` and `local_irk` are 16 bytes; all may be null for a clear.
int32_t rsi_ble_resolvlist(uint8_t process_type, uint8_t remote_dev_addr_type,
                           const uint8_t* remote_dev_address, const uint8_t* peer_irk,
                           const uint8_t* local_irk);
// `rpa_timeout` in seconds: how long a resolvable private address is used before a new one.
int32_t rsi_ble_set_addr_resolution_enable(uint8_t enable, uint16_t rpa_timeout);
int32_t rsi_ble_set_privacy_mode(uint8_t remote_dev_addr_type, const uint8_t* remote_dev_address,
                                 uint8_t privacy_mode);

// ---- event records ----
struct __attribute__((packed)) rsi_ble_event_conn_status_t {
    uint8_t dev_addr_type;
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t status;
};
static_assert(sizeof(rsi_ble_event_conn_status_t) == 9);

struct __attribute__((packed)) rsi_ble_event_enhance_conn_status_t {
    uint16_t status;
    uint8_t dev_addr_type;
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];  // the peer's identity address when resolved
    uint8_t local_resolvlable_addr[RSI_DEV_ADDR_LEN];
    uint8_t peer_resolvlable_addr[RSI_DEV_ADDR_LEN];
    uint8_t role;
    uint16_t conn_interval;
    uint16_t conn_latency;
    uint16_t supervision_timeout;
    uint8_t master_clock_accuracy;
    uint8_t reserved;
};
static_assert(sizeof(rsi_ble_event_enhance_conn_status_t) == 30);

struct __attribute__((packed)) rsi_ble_event_disconnect_t {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t dev_type;
};
static_assert(sizeof(rsi_ble_event_disconnect_t) == 7);

struct __attribute__((packed)) rsi_ble_event_phy_update_t {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t TxPhy;  // RSI_BLE_PHY_*
    uint8_t RxPhy;
};
static_assert(sizeof(rsi_ble_event_phy_update_t) == 8);

struct __attribute__((packed)) rsi_ble_event_conn_update_t {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t conn_interval;
    uint16_t conn_latency;
    uint16_t timeout;
};
static_assert(sizeof(rsi_ble_event_conn_update_t) == 12);

struct __attribute__((packed)) rsi_ble_event_data_length_update_t {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t MaxTxOctets;
    uint16_t MaxTxTime;
    uint16_t MaxRxOctets;
    uint16_t MaxRxTime;
};
static_assert(sizeof(rsi_ble_event_data_length_update_t) == 14);

struct __attribute__((packed)) rsi_ble_event_remote_features_t {
    uint8_t remote_dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t remote_features[8];  // bit n in byte n / 8
};
static_assert(sizeof(rsi_ble_event_remote_features_t) == 14);

struct __attribute__((packed)) rsi_ble_event_le_dev_buf_ind_t {
    uint8_t remote_dev_bd_addr[RSI_DEV_ADDR_LEN];
    uint8_t avail_buf_cnt;
};
static_assert(sizeof(rsi_ble_event_le_dev_buf_ind_t) == 7);

struct __attribute__((packed)) rsi_ble_read_req_t {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t handle;
    uint8_t type;  // 0 read, 1 read blob
    uint8_t reserved;
    uint16_t offset;
};
static_assert(sizeof(rsi_ble_read_req_t) == 12);

inline constexpr uint8_t RSI_BLE_WRITE_CMD_EVENT = 1;
inline constexpr uint8_t RSI_BLE_WRITE_REQUEST_EVENT = 2;
inline constexpr uint8_t RSI_BLE_NOTIFICATION_EVENT = 3;
inline constexpr uint8_t RSI_BLE_INDICATION_EVENT = 4;
inline constexpr size_t RSI_BLE_MAX_WRITE_VALUE_LEN = 241;

struct __attribute__((packed)) rsi_ble_event_write_t {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t handle[2];  // little-endian
    uint8_t length;
    uint8_t pkt_type;  // RSI_BLE_*_EVENT
    uint8_t att_value[RSI_BLE_MAX_WRITE_VALUE_LEN];
};
static_assert(sizeof(rsi_ble_event_write_t) == 251);

struct __attribute__((packed)) rsi_ble_event_mtu_t {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t mtu_size;
};
static_assert(sizeof(rsi_ble_event_mtu_t) == 8);

struct __attribute__((packed)) rsi_ble_set_att_resp_t {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
};
static_assert(sizeof(rsi_ble_set_att_resp_t) == 6);

// A pairing request from the central (or the central's answer to ours).
struct __attribute__((packed)) rsi_bt_event_smp_resp_t {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t io_capability;
    uint8_t oob_data_flag;
    uint8_t auth_req;  // bit 0 bonding, bit 2 MITM, bit 3 secure connections
    uint8_t min_req_key_size;
    uint8_t ini_key_distribution;
    uint8_t resp_key_distribution;
};
static_assert(sizeof(rsi_bt_event_smp_resp_t) == 12);

struct __attribute__((packed)) rsi_bt_event_smp_req_t {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t auth_req;
};
static_assert(sizeof(rsi_bt_event_smp_req_t) == 7);

struct __attribute__((packed)) rsi_bt_event_smp_passkey_t {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
};
static_assert(sizeof(rsi_bt_event_smp_passkey_t) == 6);

struct __attribute__((packed)) rsi_bt_event_smp_passkey_display_t {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t passkey[6];
};
static_assert(sizeof(rsi_bt_event_smp_passkey_display_t) == 12);

struct __attribute__((packed)) rsi_bt_event_sc_passkey_t {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t reserved[2];
    uint32_t passkey;
};
static_assert(sizeof(rsi_bt_event_sc_passkey_t) == 12);

struct __attribute__((packed)) rsi_bt_event_sc_method_t {
    uint8_t sc_method;
};
static_assert(sizeof(rsi_bt_event_sc_method_t) == 1);

struct __attribute__((packed)) rsi_bt_event_smp_failed_t {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
};
static_assert(sizeof(rsi_bt_event_smp_failed_t) == 6);

// Encryption is on; the key data this device hands out on reconnection.
struct __attribute__((packed)) rsi_bt_event_encryption_enabled_t {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t enabled;
    uint8_t sc_enable;
    uint16_t localediv;
    uint8_t localrand[8];
    uint8_t localltk[16];
    uint8_t dev_addr_type;
    uint8_t reserved;
};
static_assert(sizeof(rsi_bt_event_encryption_enabled_t) == 36);

struct __attribute__((packed)) rsi_bt_event_le_ltk_request_t {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t localediv;
    uint8_t localrand[8];
    uint8_t dev_addr_type;
    uint8_t reserved;
};
static_assert(sizeof(rsi_bt_event_le_ltk_request_t) == 18);

// The keys exchanged at the end of pairing.
struct __attribute__((packed)) rsi_bt_event_le_security_keys_t {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t local_irk[16];
    uint8_t remote_irk[16];
    uint16_t remote_ediv;
    uint8_t remote_rand[16];
    uint8_t remote_ltk[16];
    uint8_t Identity_addr_type;
    uint8_t Identity_addr[RSI_DEV_ADDR_LEN];
    uint8_t dev_addr_type;
};
static_assert(sizeof(rsi_bt_event_le_security_keys_t) == 80);

// Reports of the GATT client role and of advertising reports; the peripheral only stubs them.
struct __attribute__((packed)) rsi_ble_event_adv_report_t {
    uint8_t dev_addr_type;
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t adv_data_len;
    uint8_t adv_data[31];
    int8_t rssi;
    uint8_t report_type;
};

struct __attribute__((packed)) rsi_ble_event_le_ping_time_expired_t {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
};

struct __attribute__((packed)) rsi_ble_event_directedadv_report_t {
    uint16_t event_type;
    uint8_t dev_addr_type;
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint8_t directed_addr_type;
    uint8_t directed_dev_addr[RSI_DEV_ADDR_LEN];
    int8_t rssi;
};

struct __attribute__((packed)) rsi_ble_event_remote_conn_param_req_t {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t conn_interval_min;
    uint16_t conn_interval_max;
    uint16_t conn_latency;
    uint16_t timeout;
};

struct __attribute__((packed)) rsi_ble_event_gatt_client_t {
    uint8_t dev_addr[RSI_DEV_ADDR_LEN];
    uint16_t handle;
    uint16_t length;
    uint8_t data[RSI_BLE_MAX_ATT_VALUE_LEN];
};

// ---- callbacks ----
// GAP
using rsi_ble_on_adv_report_event_t = void (*)(rsi_ble_event_adv_report_t* report);
using rsi_ble_on_connect_t = void (*)(rsi_ble_event_conn_status_t* status);
using rsi_ble_on_disconnect_t = void (*)(rsi_ble_event_disconnect_t* disconnect, uint16_t reason);
using rsi_ble_on_le_ping_payload_timeout_t = void (*)(rsi_ble_event_le_ping_time_expired_t* event);
using rsi_ble_on_phy_update_complete_t = void (*)(uint16_t status,
                                                  rsi_ble_event_phy_update_t* phy_update);
using rsi_ble_on_data_length_update_t = void (*)(uint16_t status,
                                                 rsi_ble_event_data_length_update_t* update);
using rsi_ble_on_enhance_connect_t = void (*)(rsi_ble_event_enhance_conn_status_t* status);
using rsi_ble_on_directed_adv_report_event_t = void (*)(rsi_ble_event_directedadv_report_t* report);
using rsi_ble_on_conn_update_complete_t = void (*)(rsi_ble_event_conn_update_t* update,
                                                   uint16_t status);
using rsi_ble_on_remote_conn_params_request_t =
    void (*)(rsi_ble_event_remote_conn_param_req_t* request, uint16_t status);

int32_t rsi_ble_gap_register_callbacks(
    rsi_ble_on_adv_report_event_t on_adv_report, rsi_ble_on_connect_t on_connect,
    rsi_ble_on_disconnect_t on_disconnect, rsi_ble_on_le_ping_payload_timeout_t on_ping_timeout,
    rsi_ble_on_phy_update_complete_t on_phy_update,
    rsi_ble_on_data_length_update_t on_data_length_update,
    rsi_ble_on_enhance_connect_t on_enhance_connect,
    rsi_ble_on_directed_adv_report_event_t on_directed_adv_report,
    rsi_ble_on_conn_update_complete_t on_conn_update_complete,
    rsi_ble_on_remote_conn_params_request_t on_remote_conn_params_request);

// GAP extended
using rsi_ble_on_remote_features_t = void (*)(rsi_ble_event_remote_features_t* features);
using rsi_ble_on_le_more_data_req_t = void (*)(rsi_ble_event_le_dev_buf_ind_t* buffers);

int32_t rsi_ble_gap_extended_register_callbacks(rsi_ble_on_remote_features_t on_remote_features,
                                                rsi_ble_on_le_more_data_req_t on_more_data_req);

// GATT (server events act; the client-role reports get a common record)
using rsi_ble_on_gatt_client_event_t = void (*)(uint16_t status,
                                                rsi_ble_event_gatt_client_t* event);
using rsi_ble_on_gatt_write_event_t = void (*)(uint16_t event_id, rsi_ble_event_write_t* write);
using rsi_ble_on_read_req_event_t = void (*)(uint16_t event_id, rsi_ble_read_req_t* request);
using rsi_ble_on_mtu_event_t = void (*)(rsi_ble_event_mtu_t* mtu);
using rsi_ble_on_event_indication_confirmation_t = void (*)(uint16_t resp_status,
                                                            rsi_ble_set_att_resp_t* confirmation);

int32_t rsi_ble_gatt_register_callbacks(
    rsi_ble_on_gatt_client_event_t on_profiles_list_resp,
    rsi_ble_on_gatt_client_event_t on_profile_resp,
    rsi_ble_on_gatt_client_event_t on_char_services_resp,
    rsi_ble_on_gatt_client_event_t on_inc_services_resp,
    rsi_ble_on_gatt_client_event_t on_att_desc_resp, rsi_ble_on_gatt_client_event_t on_read_resp,
    rsi_ble_on_gatt_client_event_t on_write_resp, rsi_ble_on_gatt_write_event_t on_write,
    rsi_ble_on_gatt_client_event_t on_prepare_write,
    rsi_ble_on_gatt_client_event_t on_execute_write, rsi_ble_on_read_req_event_t on_read_req,
    rsi_ble_on_mtu_event_t on_mtu, rsi_ble_on_gatt_client_event_t on_error_resp,
    rsi_ble_on_gatt_client_event_t on_desc_val,
    rsi_ble_on_gatt_client_event_t on_event_profiles_list,
    rsi_ble_on_gatt_client_event_t on_event_profile_by_uuid,
    rsi_ble_on_gatt_client_event_t on_event_read_by_char_services,
    rsi_ble_on_gatt_client_event_t on_event_read_by_inc_services,
    rsi_ble_on_gatt_client_event_t on_event_read_att_value,
    rsi_ble_on_gatt_client_event_t on_event_read_resp,
    rsi_ble_on_gatt_client_event_t on_event_write_resp,
    rsi_ble_on_event_indication_confirmation_t on_indication_confirmation,
    rsi_ble_on_gatt_client_event_t on_event_prepare_write_resp);

// SMP
using rsi_bt_on_smp_request_t = void (*)(rsi_bt_event_smp_req_t* request);
using rsi_bt_on_smp_response_t = void (*)(rsi_bt_event_smp_resp_t* response);
using rsi_bt_on_smp_passkey_t = void (*)(rsi_bt_event_smp_passkey_t* passkey);
using rsi_bt_on_smp_failed_t = void (*)(uint16_t status, rsi_bt_event_smp_failed_t* failed);
using rsi_bt_on_encrypt_started_t = void (*)(uint16_t status,
                                             rsi_bt_event_encryption_enabled_t* encryption);
using rsi_bt_on_smp_passkey_display_t = void (*)(rsi_bt_event_smp_passkey_display_t* display);
using rsi_bt_on_sc_passkey_t = void (*)(rsi_bt_event_sc_passkey_t* passkey);
using rsi_bt_on_le_ltk_req_event_t = void (*)(rsi_bt_event_le_ltk_request_t* request);
using rsi_bt_on_le_security_keys_t = void (*)(rsi_bt_event_le_security_keys_t* keys);
using rsi_bt_on_cli_smp_response_t = void (*)(rsi_bt_event_smp_resp_t* response);
using rsi_bt_on_sc_method_t = void (*)(rsi_bt_event_sc_method_t* method);

int32_t rsi_ble_smp_register_callbacks(
    rsi_bt_on_smp_request_t on_smp_request, rsi_bt_on_smp_response_t on_smp_response,
    rsi_bt_on_smp_passkey_t on_smp_passkey, rsi_bt_on_smp_failed_t on_smp_failed,
    rsi_bt_on_encrypt_started_t on_encrypt_started,
    rsi_bt_on_smp_passkey_display_t on_smp_passkey_display, rsi_bt_on_sc_passkey_t on_sc_passkey,
    rsi_bt_on_le_ltk_req_event_t on_le_ltk_request,
    rsi_bt_on_le_security_keys_t on_le_security_keys,
    rsi_bt_on_cli_smp_response_t on_cli_smp_response, rsi_bt_on_sc_method_t on_sc_method);
