// The SDK's Wi-Fi operations over the simulated station (wifi_radio.h).
#include "nwp/wifi.h"
#include "wifi_radio.h"

namespace {

// True for any interface value with the client bit set, even if other bits are set too. Every
// operation below rejects values without that bit with SL_STATUS_INVALID_PARAMETER.
bool is_client(sl_wifi_interface_t interface) {
    return (interface & SL_WIFI_CLIENT_INTERFACE) != 0;
}

// Looked up on every call rather than cached, so the SDK functions follow the simulation being
// run. It is null when there is none, which the callers turn into SL_STATUS_NOT_INITIALIZED.
nwp::WifiRadio* radio() {
    return nwp::WifiRadio::current();
}

}  // namespace

// An active scan with no periodic interval: 0x3FFF sets the low 14 bits of the 2.4 GHz bitmap, and
// all eight 32-bit words of the 5 GHz bitmap have every bit set.
const sl_wifi_scan_configuration_t default_wifi_scan_configuration = {
    .type = SL_WIFI_SCAN_TYPE_ACTIVE,
    .flags = 0,
    .periodic_scan_interval = 0,
    .channel_bitmap_2g4 = 0x3FFF,
    .channel_bitmap_5g = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
                          0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
    .lp_mode = 0,
};

// The context argument is ignored. The handler is kept by the radio, and deliver_event later hands
// events to it.
sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t* configuration, void* /*context*/,
                         sl_wifi_event_handler_t event_handler) {
    return radio() != nullptr ? radio()->sdk_init(configuration, event_handler)
                              : SL_STATUS_NOT_INITIALIZED;
}

sl_status_t sl_wifi_default_event_handler(sl_wifi_event_t event, sl_wifi_buffer_t* buffer) {
    // Unlike the other operations, this acknowledges with SL_STATUS_OK when no radio exists, so a
    // handler that falls back to the default one sees no failure between simulations.
    return radio() != nullptr ? radio()->sdk_dispatch_event(event, buffer) : SL_STATUS_OK;
}

sl_status_t sli_wifi_set_callback(sl_wifi_event_group_t group, sl_wifi_callback_function_t callback,
                                  void* optional_arg) {
    // Group, callback and argument are passed through as given; any check on the group is left to
    // the radio.
    return radio() != nullptr ? radio()->sdk_set_callback(group, callback, optional_arg)
                              : SL_STATUS_NOT_INITIALIZED;
}

sl_status_t sl_wifi_set_advanced_client_configuration(
    sl_wifi_interface_t interface, const sl_wifi_advanced_client_configuration_t* configuration) {
    // The radio check comes before the interface check, so with no radio even a non-client
    // interface reports SL_STATUS_NOT_INITIALIZED rather than INVALID_PARAMETER.
    if (radio() == nullptr) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    return is_client(interface) ? radio()->sdk_set_advanced(configuration)
                                : SL_STATUS_INVALID_PARAMETER;
}

sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface, sl_mac_address_t* mac) {
    if (radio() == nullptr) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    return is_client(interface) ? radio()->sdk_mac(mac) : SL_STATUS_INVALID_PARAMETER;
}

sl_status_t sl_wifi_start_scan(sl_wifi_interface_t interface, const sl_wifi_ssid_t* optional_ssid,
                               const sl_wifi_scan_configuration_t* configuration) {
    if (radio() == nullptr) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    // A null optional_ssid and the configuration pointer go to the radio unchanged.
    return is_client(interface) ? radio()->sdk_start_scan(optional_ssid, configuration)
                                : SL_STATUS_INVALID_PARAMETER;
}

sl_status_t sl_wifi_get_stored_scan_results(sl_wifi_interface_t interface,
                                            sl_wifi_extended_scan_result_parameters_t* parameters) {
    if (radio() == nullptr) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    return is_client(interface) ? radio()->sdk_stored_results(parameters)
                                : SL_STATUS_INVALID_PARAMETER;
}

sl_status_t sli_wifi_flush_scan_results_database() {
    // This call takes no interface, so it has no client check.
    return radio() != nullptr ? radio()->sdk_flush_results() : SL_STATUS_NOT_INITIALIZED;
}

sl_status_t sl_wifi_connect(sl_wifi_interface_t interface,
                            const sl_wifi_client_configuration_t* configuration,
                            uint32_t timeout_ms) {
    if (radio() == nullptr) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    return is_client(interface) ? radio()->sdk_connect(configuration, timeout_ms)
                                : SL_STATUS_INVALID_PARAMETER;
}

sl_status_t sl_wifi_disconnect(sl_wifi_interface_t interface) {
    if (radio() == nullptr) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    return is_client(interface) ? radio()->sdk_disconnect() : SL_STATUS_INVALID_PARAMETER;
}

sl_status_t sl_wifi_get_interface_info(sl_wifi_interface_t interface,
                                       sl_wifi_interface_info_t* info) {
    if (radio() == nullptr) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    return is_client(interface) ? radio()->sdk_interface_info(info) : SL_STATUS_INVALID_PARAMETER;
}

sl_status_t sl_wifi_get_signal_strength(sl_wifi_interface_t interface, int32_t* rssi) {
    if (radio() == nullptr) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    return is_client(interface) ? radio()->sdk_signal_strength(rssi) : SL_STATUS_INVALID_PARAMETER;
}

sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t interface, const void* data,
                                        uint16_t data_length) {
    if (radio() == nullptr) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    // The length is a uint16_t, so a single frame handed to the radio is at most 65535 bytes.
    return is_client(interface) ? radio()->sdk_send_frame(data, data_length)
                                : SL_STATUS_INVALID_PARAMETER;
}

// Returns a pointer into the buffer's own bytes, so it is valid only while that buffer lives and
// is unchanged. For example, length 100 and offset 14 give a data_length of 86 and a pointer 14
// bytes in.
void* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t* buffer, uint16_t offset,
                                    uint16_t* data_length) {
    // An offset equal to length passes this check and yields length 0 with a non-null pointer.
    // Only an offset beyond length, or a null buffer, returns null.
    if (buffer == nullptr || offset > buffer->length) {
        if (data_length != nullptr) {
            *data_length = 0;
        }
        return nullptr;
    }
    // data_length is optional; a null one still gets the pointer.
    if (data_length != nullptr) {
        *data_length = static_cast<uint16_t>(buffer->length - offset);
    }
    return buffer->bytes.data() + offset;
}
