// The Wi-Fi service: start-up of the NWP, the requests of the WifiControl channel, the NWP's scan
// and module-state events, and the link reports. Everything runs in the service thread; the
// Intercom and SDK callbacks only queue.
#include "wifi/wifi.h"

#include <cstdlib>
#include <cstring>

#include "config/wifi_config.h"
#include "intercom/intercom.h"
#include "nwp/net.h"
#include "teko/core/check.h"
#include "teko/core/event_loop.h"
#include "teko/core/event_loop_timer.h"
#include "teko/core/log.h"
#include "teko/core/message_queue.h"
#include "teko/core/pubsub.h"
#include "teko/core/record.h"
#include "teko/core/semaphore.h"
#include "teko/core/thread.h"
#include "wifi/wifi_net.h"
#include "wifi_internal.h"

namespace {

constexpr const char* kTag = "Wifi";
constexpr uint32_t kConnectAttempts = 3;
constexpr uint32_t kConnectRetryDelayMs = 250;
constexpr uint8_t kModuleStateMask = 0xF0;
constexpr uint8_t kModuleReasonMask = 0x7F;

using WifiRequestHandler = sl_status_t (*)(Wifi* wifi, const WifiRequest& request,
                                           WifiResponse& response);

// ---- state and reports ----

void wifi_set_state(Wifi* wifi, WifiBackendState state) {
    // Publishes only on a real change, so subscribers to the wifi record never see the same state
    // twice in a row.
    if (wifi->state == state) {
        return;
    }
    wifi->state = state;
    // Subscribers receive a pointer to the state field itself, not a copy of the value.
    teko_pubsub_publish(wifi->event_pubsub, &wifi->state);
}

void wifi_send_response(Wifi* wifi, const WifiResponse& response) {
    const size_t sent =
        intercom_tx(wifi->intercom_ch_control, &response, sizeof(response), TekoWaitForever);
    // Every response and link report is the full 1016-byte WifiResponse. A short send is fatal.
    teko_check(sent == sizeof(response));
}

void wifi_send_link_report(Wifi* wifi) {
    WifiResponse response{};
    response.type = WifiRequestTypeBackendInfo;
    response.backend_info.state = wifi->state;
    // When not connected, the report carries only the state, with status Ok and the other fields
    // zero.
    if (wifi->state != WifiBackendStateConnected) {
        response.status = WifiStatusOk;
        wifi_send_response(wifi, response);
        return;
    }
    sl_wifi_interface_info_t info{};
    sl_status_t status = sl_wifi_get_interface_info(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &info);
    if (status != SL_STATUS_OK) {
        TEKO_LOG_E(kTag, "Failed to get wireless info: %lX", static_cast<unsigned long>(status));
    } else {
        int32_t rssi = 0;
        status = sl_wifi_get_signal_strength(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &rssi);
        if (status != SL_STATUS_OK) {
            TEKO_LOG_E(kTag, "Failed to get RSSI: %lX", static_cast<unsigned long>(status));
        } else {
            memcpy(response.backend_info.bssid, info.bssid, sizeof(info.bssid));
            response.backend_info.channel = info.channel;
            response.backend_info.rssi = rssi;
        }
    }
    // The status is that of the first query that failed, or Ok. On a failure the BSSID, channel
    // and RSSI stay zero.
    response.status = wifi_status_from_sdk(status);
    wifi_send_response(wifi, response);
}

void wifi_link_report_callback(void* context) {
    wifi_send_link_report(static_cast<Wifi*>(context));
}

void wifi_start_link_polling(Wifi* wifi) {
    // Starts the periodic report timer and also queues one report at once, so the main processor
    // does not wait a full period for the first one.
    teko_event_loop_timer_start(wifi->info_timer, kWifiInfoPeriodMs);
    teko_event_loop_pend_callback(wifi->event_loop, wifi_link_report_callback, wifi);
}

void wifi_stop_link_polling(Wifi* wifi) {
    teko_event_loop_timer_stop(wifi->info_timer);
    // Stopping also queues one last report, so the main processor learns the state that ended
    // polling.
    teko_event_loop_pend_callback(wifi->event_loop, wifi_link_report_callback, wifi);
}

// ---- request handlers ----

sl_status_t wifi_handle_init(Wifi* /*wifi*/, const WifiRequest& /*request*/,
                             WifiResponse& response) {
    TEKO_LOG_D(kTag, "Init");
    sl_mac_address_t mac{};
    const sl_status_t status = sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac);
    if (status != SL_STATUS_OK) {
        TEKO_LOG_E(kTag, "Failed to get MAC address: %lX", static_cast<unsigned long>(status));
        return status;
    }
    // The response type and status are set by wifi_dispatch_request; this handler fills in only
    // the MAC.
    memcpy(response.hw_address, mac.octet, sizeof(mac.octet));
    return status;
}

sl_status_t wifi_handle_scan(Wifi* wifi, const WifiRequest& /*request*/,
                             WifiResponse& /*response*/) {
    TEKO_LOG_D(kTag, "Scan");
    sl_wifi_scan_configuration_t configuration = default_wifi_scan_configuration;
    configuration.type = SL_WIFI_SCAN_TYPE_EXTENDED;
    const sl_status_t status =
        sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, nullptr, &configuration);
    // SL_STATUS_IN_PROGRESS is the success case here. The dispatcher then sends no response, and
    // wifi_handle_scan_finished answers later, guarded by scan_in_progress. Any other status,
    // including OK, is logged as a failure and answered at once.
    if (status == SL_STATUS_IN_PROGRESS) {
        wifi->scan_in_progress = true;
        return status;
    }
    TEKO_LOG_E(kTag, "Failed to initiate scan: %lX", static_cast<unsigned long>(status));
    return status;
}

sl_net_wifi_client_profile_t wifi_build_profile(const WifiCredentials& credentials) {
    sl_net_wifi_client_profile_t profile{};
    profile.config.security = wifi_security_encode(credentials.security_mode);
    // Open networks carry no credential id. Every other mode points at the default client
    // credential, which wifi_handle_connect sets with the passphrase.
    profile.config.credential_id = credentials.security_mode == WifiSecurityModeOpen
                                       ? SL_NET_NO_CREDENTIAL_ID
                                       : SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID;
    // Takes the SSID up to its first NUL, but no more than the profile's SSID field holds.
    const size_t ssid_length = strnlen(credentials.ssid, sizeof(profile.config.ssid.value));
    memcpy(profile.config.ssid.value, credentials.ssid, ssid_length);
    profile.config.ssid.length = static_cast<uint8_t>(ssid_length);
    return profile;
}

sl_status_t wifi_handle_connect(Wifi* wifi, const WifiRequest& request,
                                WifiResponse& /*response*/) {
    TEKO_LOG_D(kTag, "Connect");
    const WifiCredentials& credentials = request.connect_request.credentials;
    // The mode comes from the other side: an unknown one is its mistake, not a reason to stop.
    if (credentials.security_mode >= WifiSecurityModeMax) {
        TEKO_LOG_W(kTag, "Invalid security mode %u in Connect",
                   static_cast<unsigned>(credentials.security_mode));
        return SL_STATUS_INVALID_PARAMETER;
    }
    // The NWP would refuse the association only after taking the new profile and passphrase,
    // which its re-association of the current network then uses.
    if (wifi->state == WifiBackendStateConnected) {
        TEKO_LOG_W(kTag, "Connect while connected, disconnect first");
        return SL_STATUS_BUSY;
    }
    const sl_net_wifi_client_profile_t profile = wifi_build_profile(credentials);
    sl_status_t status =
        sl_net_set_profile(SL_NET_WIFI_CLIENT_1_INTERFACE, SL_NET_PROFILE_ID_0, &profile);
    if (status != SL_STATUS_OK) {
        TEKO_LOG_E(kTag, "Failed to set Wifi profile: %lX", static_cast<unsigned long>(status));
        return status;
    }
    if (credentials.security_mode != WifiSecurityModeOpen) {
        // The length is capped at 63 characters, so an unterminated passphrase field is never read
        // past its last byte.
        const size_t length = strnlen(credentials.passphrase, sizeof(credentials.passphrase) - 1);
        status = sl_net_set_credential(SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID, SL_NET_WIFI_PSK,
                                       credentials.passphrase, static_cast<uint32_t>(length));
        if (status != SL_STATUS_OK) {
            TEKO_LOG_E(kTag, "Failed to set Wifi passphrase: %lX",
                       static_cast<unsigned long>(status));
            return status;
        }
    }
    // Tries sl_net_up up to three times, with 250 ms between attempts. The delay also follows the
    // last failure, so a total failure costs at least 750 ms before it is reported.
    for (uint32_t attempt = 0; attempt < kConnectAttempts; ++attempt) {
        status = sl_net_up(SL_NET_WIFI_CLIENT_1_INTERFACE, SL_NET_PROFILE_ID_0);
        if (status == SL_STATUS_OK) {
            break;
        }
        teko_delay_ms(kConnectRetryDelayMs);
    }
    if (status != SL_STATUS_OK) {
        TEKO_LOG_E(kTag, "Failed to bring Wifi interface UP: %lX",
                   static_cast<unsigned long>(status));
        return status;
    }
    // The state changes only after the interface is up. A failure at any earlier step leaves the
    // state as it was.
    wifi_set_state(wifi, WifiBackendStateConnected);
    return SL_STATUS_OK;
}

sl_status_t wifi_handle_disconnect(Wifi* wifi, const WifiRequest& /*request*/,
                                   WifiResponse& /*response*/) {
    TEKO_LOG_D(kTag, "Disconnect");
    const sl_status_t status = sl_net_down(SL_NET_WIFI_CLIENT_1_INTERFACE);
    if (status != SL_STATUS_OK) {
        TEKO_LOG_E(kTag, "Failed to bring Wifi interface DOWN: %lX",
                   static_cast<unsigned long>(status));
        return status;
    }
    // The state changes only if sl_net_down succeeds; otherwise the old state stays and the error
    // is returned.
    wifi_set_state(wifi, WifiBackendStateDisconnected);
    return status;
}

}  // namespace

// Indexed by WifiRequestType; the types without a handler are answered with an error.
const WifiRequestHandler wifi_request_handlers[WifiRequestTypeMax] = {
    wifi_handle_init, wifi_handle_scan, wifi_handle_connect, wifi_handle_disconnect, nullptr,
    nullptr,          nullptr,
};

namespace {

// Builds the response for every synchronous request. Handlers fill only the payload, and the
// status is the handler's SDK status mapped to a WifiStatus.
void wifi_dispatch_request(Wifi* wifi, const WifiRequest& request) {
    WifiResponse response{};
    response.type = request.type;
    const WifiRequestHandler handler =
        request.type < WifiRequestTypeMax ? wifi_request_handlers[request.type] : nullptr;
    if (handler == nullptr) {
        TEKO_LOG_W(kTag, "No handler for request type %u", static_cast<unsigned>(request.type));
        response.status = WifiStatusError;
        wifi_send_response(wifi, response);
        return;
    }
    const sl_status_t status = handler(wifi, request, response);
    if (status == SL_STATUS_IN_PROGRESS) {
        return;  // answered when the NWP reports the end
    }
    response.type = request.type;
    response.status = wifi_status_from_sdk(status);
    wifi_send_response(wifi, response);
}

void wifi_request_queue_callback(TekoEventLoopObject /*object*/, void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    WifiRequest request{};
    // Drains the queue without waiting. Its capacity is one, so normally a single request is
    // handled per wake-up.
    while (teko_message_queue_get(wifi->request_queue, &request, 0) == TekoStatusOk) {
        wifi_dispatch_request(wifi, request);
    }
}

// ---- NWP events ----

void wifi_fill_scan_results(WifiScanResults& results, const sl_wifi_extended_scan_result_t* found,
                            size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // Entries past count stay zeroed, because the caller passes a value-initialised response.
        WifiScanResult& result = results.data[i];
        const auto* ssid = reinterpret_cast<const char*>(found[i].ssid);
        // An SSID is cut to 33 characters and always NUL-terminated within the 34-byte field.
        const size_t length = strnlen(ssid, sizeof(result.ssid) - 1);
        memcpy(result.ssid, ssid, length);
        result.ssid[length] = '\0';
        result.security_mode = wifi_security_decode(found[i].security_mode);
        result.rssi = found[i].rssi;
    }
    results.count = static_cast<uint8_t>(count);
}

void wifi_handle_scan_finished(Wifi* wifi, const WifiScanFinishedEvent& event) {
    // Scan results arrive only after a scan request returned in progress. Without one pending, the
    // event is ignored and nothing is sent.
    if (!wifi->scan_in_progress) {
        TEKO_LOG_W(kTag, "BUG: Unexpected scan response from NWP");
        return;
    }
    wifi->scan_in_progress = false;
    WifiResponse response{};
    response.type = WifiRequestTypeScan;
    response.status = wifi_status_from_sdk(event.status);
    if (event.status != SL_STATUS_OK) {
        TEKO_LOG_W(kTag, "Scan finished with error: 0x%lX",
                   static_cast<unsigned long>(event.status));
        wifi_send_response(wifi, response);
        return;
    }
    // Room for exactly 28 entries, which is also array_length. The count used below is capped at
    // 28 in case the reported count is larger.
    auto* found = static_cast<sl_wifi_extended_scan_result_t*>(
        calloc(kWifiScanResultsMax, sizeof(sl_wifi_extended_scan_result_t)));
    uint16_t count = 0;
    sl_wifi_extended_scan_result_parameters_t parameters{};
    parameters.scan_results = found;
    parameters.array_length = kWifiScanResultsMax;
    parameters.result_count = &count;
    const sl_status_t status =
        sl_wifi_get_stored_scan_results(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &parameters);
    response.status = wifi_status_from_sdk(status);
    if (status == SL_STATUS_OK) {
        wifi_fill_scan_results(response.scan_results, found,
                               count < kWifiScanResultsMax ? count : kWifiScanResultsMax);
    }
    // The SDK's stored results are flushed after every read, successful or not, so a later scan
    // starts from an empty database.
    sli_wifi_flush_scan_results_database();
    free(found);
    wifi_send_response(wifi, response);
}

void wifi_handle_associated(Wifi* wifi) {
    if (wifi->state == WifiBackendStateReconnecting) {
        // Coming back from Reconnecting, the local interface is raised (waiting up to 5000 ms for
        // its address) before Connected is published.
        wifi_net_tcpip_netif_up(wifi);
        wifi_set_state(wifi, WifiBackendStateConnected);
    } else if (wifi->state == WifiBackendStateDisconnected) {
        TEKO_LOG_W(kTag, "Association while disconnected");
    }
    // Polling starts on every association, including one seen while Disconnected or already
    // Connected.
    wifi_start_link_polling(wifi);
}

void wifi_handle_unassociated(Wifi* wifi, uint8_t state, uint8_t reason) {
    // Reason codes are grouped by the log messages below. Only 1 or 16 while Connected starts
    // reconnecting, and 2, 8 or 3 while Reconnecting end in Disconnected.
    switch (reason) {
        case 1:
        case 16:
            if (wifi->state == WifiBackendStateConnected) {
                wifi_set_state(wifi, WifiBackendStateReconnecting);
                wifi_net_tcpip_netif_down();
            }
            TEKO_LOG_D(kTag, "No response from AP, current state: %d",
                       static_cast<int>(wifi->state));
            break;
        case 2:
        case 8:
            if (wifi->state == WifiBackendStateReconnecting) {
                TEKO_LOG_W(kTag, "AP credentials were changed, disconnecting");
                wifi_set_state(wifi, WifiBackendStateDisconnected);
            } else {
                TEKO_LOG_T(kTag, "Authentication error");
            }
            break;
        case 3:
            if (wifi->state == WifiBackendStateReconnecting) {
                wifi_set_state(wifi, WifiBackendStateDisconnected);
            }
            TEKO_LOG_D(kTag, "AP not found, current state: %d", static_cast<int>(wifi->state));
            break;
        case 6:
            if (wifi->state != WifiBackendStateDisconnected) {
                TEKO_LOG_W(kTag, "Deassociation by user request while disconnected");
            }
            break;
        case 15:
            if (wifi->state != WifiBackendStateDisconnected) {
                TEKO_LOG_W(kTag, "Unknown error while connected/reconnecting");
            }
            break;
        default:
            TEKO_LOG_E(kTag, "BUG: Unhandled module state 0x%hhX | 0x%hhX, please report", state,
                       reason);
            break;
    }
    // Every unassociated event stops polling and so sends one final report, whatever the reason.
    wifi_stop_link_polling(wifi);
}

void wifi_handle_retrying(Wifi* wifi, uint8_t state, uint8_t reason) {
    // Only reason 2 while Connected changes state here. The others only log, and reason 0 is
    // silent.
    switch (reason) {
        case 0:
            break;
        case 1:
            if (wifi->state != WifiBackendStateReconnecting) {
                TEKO_LOG_W(kTag, "No response from AP while connected/disconnected");
            }
            break;
        case 2:
            TEKO_LOG_W(kTag, "Forcefully disconnected from AP");
            if (wifi->state == WifiBackendStateConnected) {
                wifi_set_state(wifi, WifiBackendStateReconnecting);
                wifi_net_tcpip_netif_down();
                wifi_stop_link_polling(wifi);
            }
            break;
        case 3:
            if (wifi->state != WifiBackendStateReconnecting) {
                TEKO_LOG_W(kTag, "AP not found while connected/disconnected");
            }
            break;
        default:
            TEKO_LOG_E(kTag, "BUG: Unhandled module state 0x%hhX | 0x%hhX, please report", state,
                       reason);
            break;
    }
}

void wifi_handle_module_state(Wifi* wifi, const WifiModuleStatsEvent& event) {
    // The state is the high nibble and the reason the low seven bits: state_code 0x8A gives state
    // 0x80, and reason_code 0x83 gives reason 0x03.
    const uint8_t state = event.state_code & kModuleStateMask;
    const uint8_t reason = event.reason_code & kModuleReasonMask;
    switch (state) {
        case SL_WIFI_MODULE_STATE_ASSOCIATED:
            wifi_handle_associated(wifi);
            break;
        case SL_WIFI_MODULE_STATE_UNASSOCIATED:
            wifi_handle_unassociated(wifi, state, reason);
            break;
        case SL_WIFI_MODULE_STATE_RETRYING:
            wifi_handle_retrying(wifi, state, reason);
            break;
        default:
            TEKO_LOG_T(kTag, "Module state: 0x%hhX, reason: 0x%hhX", state, reason);
            break;
    }
}

void wifi_event_queue_callback(TekoEventLoopObject /*object*/, void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    WifiEvent event{};
    while (teko_message_queue_get(wifi->event_queue, &event, 0) == TekoStatusOk) {
        switch (event.type) {
            case WifiEventTypeScanFinished:
                wifi_handle_scan_finished(wifi, event.scan_finished);
                break;
            case WifiEventTypeModuleStats:
                wifi_handle_module_state(wifi, event.module_stats);
                break;
            default:
                // Only the two callbacks below put events on this queue, so any other type is
                // treated as fatal.
                teko_check(false);
        }
    }
}

void wifi_deliver_event(Wifi* wifi, const WifiEvent& event, const char* callback_name) {
    // Waits at most kWifiEventDeliveryTimeoutMs for room on the queue.
    const TekoStatus status =
        teko_message_queue_put(wifi->event_queue, &event, kWifiEventDeliveryTimeoutMs);
    // A full queue or a resource error drops the event with a log. Any other non-Ok status is
    // fatal.
    if (status == TekoStatusErrorTimeout || status == TekoStatusErrorResource) {
        TEKO_LOG_E(kTag, "BUG: %s failed to deliver event", callback_name);
        return;
    }
    teko_check(status == TekoStatusOk);
}

// The SDK's event thread: only queue.
sl_status_t wifi_scan_callback(sl_wifi_event_t event, void* data, uint32_t data_length,
                               void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    sl_status_t status = SL_STATUS_OK;
    sl_status_t result = SL_STATUS_OK;
    if ((event & SL_WIFI_EVENT_FAIL_INDICATION) != 0) {
        status = SL_STATUS_FAIL;
        // A failure carries its SDK status in data when the payload is large enough; otherwise it
        // is reported as SL_STATUS_FAIL.
        if (data != nullptr && data_length >= sizeof(sl_status_t)) {
            memcpy(&status, data, sizeof(status));
        }
        result = SL_STATUS_FAIL;
    }
    // The fail flag is masked off before comparing, so both a successful and a failed scan-result
    // event queue a ScanFinished event. Other events are ignored.
    if ((event & ~SL_WIFI_EVENT_FAIL_INDICATION) == SL_WIFI_SCAN_RESULT_EVENT) {
        WifiEvent queued{};
        queued.type = WifiEventTypeScanFinished;
        queued.scan_finished.status = status;
        wifi_deliver_event(wifi, queued, "wifi_scan_callback");
    }
    return result;
}

sl_status_t wifi_stats_callback(sl_wifi_event_t event, void* data, uint32_t data_length,
                                void* context) {
    if ((event & SL_WIFI_EVENT_FAIL_INDICATION) != 0) {
        return SL_STATUS_FAIL;
    }
    // Only module-state events with a payload at least as large as sl_wifi_module_state_stats_t
    // are forwarded. Everything else is acknowledged and ignored.
    if (event != SL_WIFI_STATS_MODULE_STATE_EVENT || data == nullptr ||
        data_length < sizeof(sl_wifi_module_state_stats_t)) {
        return SL_STATUS_OK;
    }
    sl_wifi_module_state_stats_t report{};
    // The report is copied into a local with memcpy rather than read through a cast, so the read
    // does not depend on how data is aligned.
    memcpy(&report, data, sizeof(report));
    WifiEvent queued{};
    queued.type = WifiEventTypeModuleStats;
    queued.module_stats.state_code = report.state_code;
    queued.module_stats.reason_code = report.reason_code;
    wifi_deliver_event(static_cast<Wifi*>(context), queued, "wifi_stats_callback");
    return SL_STATUS_OK;
}

// The Intercom's receive thread: check the size and queue without waiting.
void wifi_control_receive_callback(const void* data, size_t size, void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    if (size != sizeof(WifiRequest)) {
        wifi->rejected_request_count++;
        TEKO_LOG_W(kTag, "Dropped request of %lu bytes (expected %lu)",
                   static_cast<unsigned long>(size),
                   static_cast<unsigned long>(sizeof(WifiRequest)));
        return;
    }
    // The put does not wait and the queue holds one request, so a request that arrives before the
    // previous one has been dequeued is dropped and counted, with no response.
    if (teko_message_queue_put(wifi->request_queue, data, 0) != TekoStatusOk) {
        wifi->rejected_request_count++;
        TEKO_LOG_W(kTag, "Dropped request: another one is still pending");
    }
}

// ---- start-up ----

sl_status_t wifi_init_driver(Wifi* wifi) {
    // Each step runs only if the previous one succeeded. A failure returns its status and skips
    // the rest, including the callbacks and wifi_net_tcpip_init.
    sl_status_t status = sl_net_init(SL_NET_WIFI_CLIENT_1_INTERFACE, &wifi_config_client);
    if (status != SL_STATUS_OK) {
        return status;
    }
    sl_wifi_advanced_client_configuration_t advanced{};
    advanced.max_retry_attempts = 0xFFFFFFFFu;
    advanced.scan_interval = 5;
    advanced.beacon_missed_count = 40;
    advanced.first_time_retry_enable = 0;
    status = sl_wifi_set_advanced_client_configuration(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &advanced);
    if (status != SL_STATUS_OK) {
        return status;
    }
    // Both SDK callbacks get this Wifi object as their context, so they can reach its event queue.
    status = sli_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, wifi_scan_callback, wifi);
    if (status != SL_STATUS_OK) {
        return status;
    }
    status = sli_wifi_set_callback(SL_WIFI_STATS_RESPONSE_EVENTS, wifi_stats_callback, wifi);
    if (status != SL_STATUS_OK) {
        return status;
    }
    sl_mac_address_t mac{};
    status = sl_wifi_get_mac_address(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &mac);
    if (status != SL_STATUS_OK) {
        return status;
    }
    // Called at most once per boot, because wifi_net_tcpip_init treats a second call as a failed
    // check.
    wifi_net_tcpip_init(wifi, mac.octet);
    return SL_STATUS_OK;
}

void wifi_info_timer_callback(void* context) {
    wifi_send_link_report(static_cast<Wifi*>(context));
}

Wifi* wifi_alloc() {
    auto* wifi = static_cast<Wifi*>(calloc(1, sizeof(Wifi)));
    wifi->event_loop = teko_event_loop_alloc();
    wifi->event_queue = teko_message_queue_alloc(kWifiEventQueueLength, sizeof(WifiEvent));
    // Capacity one: the receive callback holds at most one request waiting for the service thread.
    wifi->request_queue = teko_message_queue_alloc(1, sizeof(WifiRequest));
    wifi->event_pubsub = teko_pubsub_alloc();
    wifi->info_timer = teko_event_loop_timer_alloc(wifi->event_loop, wifi_info_timer_callback,
                                                   TekoEventLoopTimerTypePeriodic, wifi);
    wifi->tcpip_lock = teko_semaphore_alloc(1, 0);
    wifi->ipv6_ready_semaphore = teko_semaphore_alloc(1, 0);
    // calloc already makes the state 0, which is WifiBackendStateDisconnected; the assignment
    // makes that start state explicit.
    wifi->state = WifiBackendStateDisconnected;
    return wifi;
}

}  // namespace

int32_t wifi_srv(void* /*context*/) {
    Wifi* wifi = wifi_alloc();
    teko_record_open("network");
    // Both queues are subscribed before the intercom channels and SDK callbacks that fill them are
    // set up.
    teko_event_loop_subscribe_message_queue(wifi->event_loop, wifi->event_queue,
                                            TekoEventLoopEventIn, wifi_event_queue_callback, wifi);
    teko_event_loop_subscribe_message_queue(wifi->event_loop, wifi->request_queue,
                                            TekoEventLoopEventIn, wifi_request_queue_callback,
                                            wifi);
    auto* intercom = static_cast<Intercom*>(teko_record_open("intercom"));
    wifi->intercom_ch_control = intercom_channel_open(intercom, IntercomChannelIdWifiControl,
                                                      wifi_control_receive_callback, wifi);
    // Frames on the data channel go to wifi_net_data_receive_callback with this object as its
    // context.
    wifi->intercom_ch_data = intercom_channel_open(intercom, IntercomChannelIdWifiData,
                                                   wifi_net_data_receive_callback, wifi);
    const sl_status_t status = wifi_init_driver(wifi);
    if (status != SL_STATUS_OK) {
        TEKO_LOG_E(kTag, "Failed to initialise Wifi: %lX", static_cast<unsigned long>(status));
    }
    // The record is created even when driver start-up failed, so its readers never wait for it;
    // they then simply see no state changes.
    teko_record_create(kWifiRecordName, wifi->event_pubsub);
    teko_event_loop_run(wifi->event_loop);
    return 0;
}
