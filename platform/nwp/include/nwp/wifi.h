// The Wi-Fi station of the network processor as the vendor SDK offers it: start-up, scans,
// association, link figures, module-state reports and raw Ethernet frames to and from the radio.
//
// Every call returns a status (0 is success). Event callbacks and the received-frame hook run on
// the SDK's own threads; they must only copy data and signal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nwp/status.h"

// ---- statuses the Wi-Fi calls return ----
inline constexpr sl_status_t SL_STATUS_BUSY = 0x4;
inline constexpr sl_status_t SL_STATUS_IN_PROGRESS = 0x5;
inline constexpr sl_status_t SL_STATUS_NOT_FOUND = 0xC;
inline constexpr sl_status_t SL_STATUS_NOT_SUPPORTED = 0xF;
inline constexpr sl_status_t SL_STATUS_NOT_INITIALIZED = 0x11;
inline constexpr sl_status_t SL_STATUS_ALREADY_INITIALIZED = 0x12;
inline constexpr sl_status_t SL_STATUS_NO_MORE_RESOURCE = 0x19;
inline constexpr sl_status_t SL_STATUS_WIFI_SCAN_NOT_POSSIBLE = 0x10002;
inline constexpr sl_status_t SL_STATUS_WIFI_NO_AP_FOUND = 0x10003;
inline constexpr sl_status_t SL_STATUS_WIFI_WRONG_PASSPHRASE = 0x10008;
inline constexpr sl_status_t SL_STATUS_WIFI_SECURITY_MISMATCH = 0x10028;
inline constexpr sl_status_t SL_STATUS_WIFI_NOT_CONNECTED = 0x10030;

// ---- interfaces ----
enum sl_wifi_interface_t : uint32_t {
    SL_WIFI_INVALID_INTERFACE = 0,
    SL_WIFI_CLIENT_INTERFACE = 1u << 0,
    SL_WIFI_AP_INTERFACE = 1u << 1,
    SL_WIFI_2_4GHZ_INTERFACE = 1u << 2,
    SL_WIFI_5GHZ_INTERFACE = 1u << 3,
    SL_WIFI_CLIENT_2_4GHZ_INTERFACE = SL_WIFI_CLIENT_INTERFACE | SL_WIFI_2_4GHZ_INTERFACE,
};

struct sl_mac_address_t {
    uint8_t octet[6];
};

struct sl_wifi_ssid_t {
    uint8_t length;
    uint8_t value[32];
};

// Security as the station reports and uses it. The enterprise modes are listed by scans but not
// offered for association.
enum sl_wifi_security_t : uint8_t {
    SL_WIFI_OPEN = 0,
    SL_WIFI_WPA = 1,
    SL_WIFI_WPA2 = 2,
    SL_WIFI_WEP = 3,
    SL_WIFI_WPA_ENTERPRISE = 4,
    SL_WIFI_WPA2_ENTERPRISE = 5,
    SL_WIFI_WPA_WPA2_MIXED = 6,
    SL_WIFI_WPA3 = 7,
    SL_WIFI_WPA3_TRANSITION = 8,
    SL_WIFI_WPA3_ENTERPRISE = 9,
    SL_WIFI_WPA3_TRANSITION_ENTERPRISE = 10,
    SL_WIFI_SECURITY_UNKNOWN = 0xFF,
};

enum sl_wifi_encryption_t : uint8_t {
    SL_WIFI_DEFAULT_ENCRYPTION = 0,
    SL_WIFI_NO_ENCRYPTION = 1,
    SL_WIFI_TKIP_ENCRYPTION = 3,
    SL_WIFI_CCMP_ENCRYPTION = 4,
};

// Credential ids name entries of the SDK's credential store (sl_net_set_credential).
using sl_net_credential_id_t = uint32_t;
inline constexpr sl_net_credential_id_t SL_NET_NO_CREDENTIAL_ID = 0;
inline constexpr sl_net_credential_id_t SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID = 1;

// What the station associates with.
struct sl_wifi_client_configuration_t {
    sl_wifi_ssid_t ssid;
    uint8_t channel;         // 0: any
    sl_mac_address_t bssid;  // all zero: any
    sl_wifi_security_t security;
    sl_wifi_encryption_t encryption;
    uint32_t client_options;
    sl_net_credential_id_t credential_id;
};

// ---- the device configuration the NWP boots with ----
enum sl_wifi_band_mode_t : uint8_t {
    SL_WIFI_BAND_MODE_2_4GHZ = 1,
    SL_WIFI_BAND_MODE_5GHZ = 2,
    SL_WIFI_DUAL_BAND = 3,
};

enum sl_wifi_region_code_t : uint8_t {
    SL_WIFI_DEFAULT_REGION = 0,
    SL_WIFI_REGION_US = 1,
    SL_WIFI_REGION_EU = 2,
    SL_WIFI_REGION_JP = 3,
    SL_WIFI_REGION_WORLD_DOMAIN = 4,
};

struct sl_wifi_buffer_ratios_t {
    uint8_t tx_ratio_in_buffer_pool;
    uint8_t rx_ratio_in_buffer_pool;
    uint8_t global_ratio_in_buffer_pool;
};

// The feature bit maps are handed to the NWP unchanged.
struct sl_wifi_device_configuration_t {
    uint8_t boot_option;
    const sl_mac_address_t* mac_address;  // null: the NWP's own
    sl_wifi_band_mode_t band;
    sl_wifi_region_code_t region_code;
    uint32_t oper_mode;  // 0: client
    uint32_t coex_mode;
    uint32_t feature_bit_map;
    uint32_t tcp_ip_feature_bit_map;
    uint32_t custom_feature_bit_map;
    uint32_t ext_custom_feature_bit_map;
    uint32_t bt_feature_bit_map;
    uint32_t ext_tcp_ip_feature_bit_map;
    uint32_t ble_feature_bit_map;
    uint32_t ble_ext_feature_bit_map;
    uint32_t config_feature_bit_map;
    sl_wifi_buffer_ratios_t ta_pool;
    uint8_t efuse_data_type;
    uint8_t nwp_fw_image_number;
};

// ---- events ----
// An event number carries its group in bits 16..23; bit 31 marks a failure report, whose data is
// the 32-bit status of the failed operation.
using sl_wifi_event_t = uint32_t;
inline constexpr sl_wifi_event_t SL_WIFI_EVENT_FAIL_INDICATION = 1u << 31;

enum sl_wifi_event_group_t : uint8_t {
    SL_WIFI_SCAN_RESULT_EVENTS = 0,
    SL_WIFI_JOIN_EVENTS = 1,
    SL_WIFI_STATS_RESPONSE_EVENTS = 2,
    SL_WIFI_EVENT_GROUP_COUNT = 3,
};

constexpr sl_wifi_event_t sl_wifi_event_in_group(sl_wifi_event_group_t group, uint32_t number) {
    return (static_cast<uint32_t>(group) << 16) | number;
}

// A scan has finished; the results wait in the NWP's scan database.
inline constexpr sl_wifi_event_t SL_WIFI_SCAN_RESULT_EVENT =
    sl_wifi_event_in_group(SL_WIFI_SCAN_RESULT_EVENTS, 0);
inline constexpr sl_wifi_event_t SL_WIFI_JOIN_EVENT =
    sl_wifi_event_in_group(SL_WIFI_JOIN_EVENTS, 0);
// Statistics reports; the module-state report's data is an sl_wifi_module_state_stats_t.
inline constexpr sl_wifi_event_t SL_WIFI_STATS_EVENT =
    sl_wifi_event_in_group(SL_WIFI_STATS_RESPONSE_EVENTS, 0);
inline constexpr sl_wifi_event_t SL_WIFI_STATS_ASYNC_EVENT =
    sl_wifi_event_in_group(SL_WIFI_STATS_RESPONSE_EVENTS, 1);
inline constexpr sl_wifi_event_t SL_WIFI_STATS_MODULE_STATE_EVENT =
    sl_wifi_event_in_group(SL_WIFI_STATS_RESPONSE_EVENTS, 2);

constexpr sl_wifi_event_group_t sl_wifi_event_group(sl_wifi_event_t event) {
    return static_cast<sl_wifi_event_group_t>((event >> 16) & 0xFF);
}

// The station's state machine as the NWP reports it. state_code: high nibble the state, low
// nibble detail; reason_code: bit 7 reserved, bits 0..6 the reason.
struct __attribute__((packed)) sl_wifi_module_state_stats_t {
    uint32_t timestamp;  // NWP milliseconds
    uint8_t state_code;
    uint8_t reason_code;
    uint8_t channel;
    uint8_t rssi;  // magnitude in dBm
    uint8_t bssid[6];
};
static_assert(sizeof(sl_wifi_module_state_stats_t) == 14);

// Module states and reasons the station reports.
inline constexpr uint8_t SL_WIFI_MODULE_STATE_SCANNING = 0x10;
inline constexpr uint8_t SL_WIFI_MODULE_STATE_ASSOCIATED = 0x80;
inline constexpr uint8_t SL_WIFI_MODULE_STATE_UNASSOCIATED = 0x90;
inline constexpr uint8_t SL_WIFI_MODULE_STATE_RETRYING = 0x00;
inline constexpr uint8_t SL_WIFI_MODULE_REASON_NONE = 0;
inline constexpr uint8_t SL_WIFI_MODULE_REASON_NO_AP_RESPONSE = 1;
inline constexpr uint8_t SL_WIFI_MODULE_REASON_DEAUTHENTICATED = 2;
inline constexpr uint8_t SL_WIFI_MODULE_REASON_AP_NOT_FOUND = 3;
inline constexpr uint8_t SL_WIFI_MODULE_REASON_USER_REQUEST = 6;
inline constexpr uint8_t SL_WIFI_MODULE_REASON_WRONG_PASSPHRASE = 8;
inline constexpr uint8_t SL_WIFI_MODULE_REASON_UNKNOWN = 15;
inline constexpr uint8_t SL_WIFI_MODULE_REASON_BEACON_LOSS = 16;

using sl_wifi_callback_function_t = sl_status_t (*)(sl_wifi_event_t event, void* data,
                                                    uint32_t data_length, void* optional_arg);

// Events reach the system through the handler given to sl_wifi_init; the SDK's default handler
// hands each to the callback registered for its group.
struct sl_wifi_buffer_t;
using sl_wifi_event_handler_t = sl_status_t (*)(sl_wifi_event_t event, sl_wifi_buffer_t* buffer);
sl_status_t sl_wifi_default_event_handler(sl_wifi_event_t event, sl_wifi_buffer_t* buffer);

sl_status_t sli_wifi_set_callback(sl_wifi_event_group_t group, sl_wifi_callback_function_t callback,
                                  void* optional_arg);

// ---- start-up and configuration ----
sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t* configuration, void* context,
                         sl_wifi_event_handler_t event_handler);

struct sl_wifi_advanced_client_configuration_t {
    uint32_t max_retry_attempts;       // re-association attempts after a loss; 0xFFFFFFFF: no limit
    uint32_t scan_interval;            // seconds between re-association attempts
    uint32_t beacon_missed_count;      // missed beacons before the link counts as lost
    uint32_t first_time_retry_enable;  // retry a first association that failed
};
sl_status_t sl_wifi_set_advanced_client_configuration(
    sl_wifi_interface_t interface, const sl_wifi_advanced_client_configuration_t* configuration);

sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface, sl_mac_address_t* mac);

// ---- scans ----
enum sl_wifi_scan_type_t : uint8_t {
    SL_WIFI_SCAN_TYPE_ACTIVE = 0,
    SL_WIFI_SCAN_TYPE_PASSIVE = 1,
    SL_WIFI_SCAN_TYPE_EXTENDED = 2,
};

struct sl_wifi_scan_configuration_t {
    sl_wifi_scan_type_t type;
    uint32_t flags;
    uint32_t periodic_scan_interval;
    uint16_t channel_bitmap_2g4;  // bit n: channel n + 1
    uint32_t channel_bitmap_5g[8];
    uint8_t lp_mode;
};

// Every 2.4 GHz and 5 GHz channel, active.
extern const sl_wifi_scan_configuration_t default_wifi_scan_configuration;

// Starts a scan; returns SL_STATUS_IN_PROGRESS when it runs, and the scan-result event reports its
// end. An extended scan keeps its results in the scan database.
sl_status_t sl_wifi_start_scan(sl_wifi_interface_t interface, const sl_wifi_ssid_t* optional_ssid,
                               const sl_wifi_scan_configuration_t* configuration);

struct __attribute__((packed)) sl_wifi_extended_scan_result_t {
    uint8_t rf_channel;
    uint8_t security_mode;  // sl_wifi_security_t
    uint8_t rssi;           // magnitude in dBm
    uint8_t network_type;   // 1: infrastructure
    uint8_t ssid[34];       // NUL-terminated
    uint8_t bssid[6];
};
static_assert(sizeof(sl_wifi_extended_scan_result_t) == 44);

// Filters are optional (null: no filter). `result_count` receives the number of networks in the
// database, which may exceed `array_length`; at most `array_length` are copied.
struct sl_wifi_extended_scan_result_parameters_t {
    sl_wifi_extended_scan_result_t* scan_results;
    uint16_t array_length;
    uint16_t* result_count;
    const uint8_t* channel_filter;
    const uint8_t* security_mode_filter;
    const uint8_t* rssi_filter;
    const uint8_t* network_type_filter;
};

sl_status_t sl_wifi_get_stored_scan_results(sl_wifi_interface_t interface,
                                            sl_wifi_extended_scan_result_parameters_t* parameters);
sl_status_t sli_wifi_flush_scan_results_database();

// ---- association ----
// Blocks until associated, failed, or `timeout_ms` has passed.
sl_status_t sl_wifi_connect(sl_wifi_interface_t interface,
                            const sl_wifi_client_configuration_t* configuration,
                            uint32_t timeout_ms);
sl_status_t sl_wifi_disconnect(sl_wifi_interface_t interface);

struct sl_wifi_interface_info_t {
    sl_wifi_ssid_t ssid;
    uint8_t bssid[6];
    uint16_t channel;
    sl_wifi_security_t security;
    uint8_t mac_address[6];
};
sl_status_t sl_wifi_get_interface_info(sl_wifi_interface_t interface,
                                       sl_wifi_interface_info_t* info);
// dBm of the associated access point's signal.
sl_status_t sl_wifi_get_signal_strength(sl_wifi_interface_t interface, int32_t* rssi);

// ---- raw data frames ----
// An Ethernet II frame without check sequence, sent to the associated access point.
sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t interface, const void* data,
                                        uint16_t data_length);
// The bytes of a received buffer from `offset`, and how many there are.
void* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t* buffer, uint16_t offset,
                                    uint16_t* data_length);

// ---- hooks the system supplies ----
// Every data frame the radio received, on the SDK's receive thread; the buffer is the SDK's and
// is valid only during the call.
sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t interface,
                                             sl_wifi_buffer_t* buffer);
