// The Wi-Fi service object, shared by the control side (wifi.cpp) and the data path (wifi_net.cpp).
#pragma once

#include <cstdint>

#include "lwip/netif.h"
#include "nwp/wifi.h"
#include "wifi/wifi_protocol.h"

struct IntercomChannel;
struct TekoEventLoop;
struct TekoEventLoopTimer;
struct TekoMessageQueue;
struct TekoPubSub;
struct TekoSemaphore;

enum WifiEventType : uint8_t {
    WifiEventTypeScanFinished = 0,
    WifiEventTypeModuleStats = 1,
    WifiEventTypeMax = 2,
};

struct WifiScanFinishedEvent {
    sl_status_t status;
};

struct WifiModuleStatsEvent {
    uint8_t state_code;
    uint8_t reason_code;
};

struct WifiEvent {
    WifiEventType type;
    union {
        WifiScanFinishedEvent scan_finished;
        WifiModuleStatsEvent module_stats;
    };
};
static_assert(sizeof(WifiEvent) == 8);

inline constexpr uint32_t kWifiEventQueueLength = 16;
inline constexpr uint32_t kWifiInfoPeriodMs = 15000;
inline constexpr uint32_t kWifiEventDeliveryTimeoutMs = 200;

struct Wifi {
    TekoEventLoop* event_loop;
    TekoMessageQueue* event_queue;
    TekoMessageQueue* request_queue;
    TekoEventLoopTimer* info_timer;
    TekoPubSub* event_pubsub;
    IntercomChannel* intercom_ch_control;
    IntercomChannel* intercom_ch_data;
    TekoSemaphore* tcpip_lock;
    TekoSemaphore* ipv6_ready_semaphore;
    struct netif netif;
    uint32_t tx_drop_count;
    uint32_t rx_drop_count;
    WifiBackendState state;
    bool scan_in_progress;
    // Requests turned away before a handler saw them (wrong size, one already queued).
    uint32_t rejected_request_count;
};

// ---- tables (wifi_tables.cpp) ----
WifiStatus wifi_status_from_sdk(sl_status_t status);
// Modes above WifiSecurityModeUnsupported are a failed check: validate outside input first.
sl_wifi_security_t wifi_security_encode(WifiSecurityMode mode);
// Values without a translation (above 10) are reported as Unsupported.
WifiSecurityMode wifi_security_decode(uint8_t security);
