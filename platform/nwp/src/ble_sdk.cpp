// The SDK's Bluetooth LE operations over the simulated controller (ble_controller.h).
#include <cstring>

#include "ble_controller.h"
#include "nwp/ble.h"

namespace {

using nwp::BleAddress;
using nwp::BleController;
using nwp::BleKey;

// The controller is looked up again on every call rather than cached, so each entry point and each
// command body use whichever controller is current at that moment; a null result means there is no
// simulated radio.
BleController* controller() {
    return BleController::current();
}

// Copies exactly out.size() bytes, so a non-null pointer must reach a full address. A null pointer
// gives a value-initialised address, which is what rsi_ble_resolvlist passes on when it clears the
// list without an address.
BleAddress address(const uint8_t* bytes) {
    BleAddress out{};
    if (bytes != nullptr) {
        std::memcpy(out.data(), bytes, out.size());
    }
    return out;
}

// Works like address() for keys: it reads out.size() bytes, or yields a value-initialised key for
// null, as in a negative LTK reply or a resolving-list call that is not an add.
BleKey key(const uint8_t* bytes) {
    BleKey out{};
    if (bytes != nullptr) {
        std::memcpy(out.data(), bytes, out.size());
    }
    return out;
}

// Runs `action` as an NWP command: the caller waits for the NWP's answer.
template <typename Action>
int32_t command(const char* operation, Action action) {
    // With no controller no command can run, so every entry point routed here fails with
    // RSI_FAILURE; rsi_bt_get_local_device_address checks this case first and answers it itself.
    if (controller() == nullptr) {
        return RSI_FAILURE;
    }
    return controller()->sdk_command(operation, action);
}

}  // namespace

// Fills the caller's buffer with the local address. On the fallback path the buffer receives
// exactly kDefaultBleAddress.size() bytes.
int32_t rsi_bt_get_local_device_address(uint8_t* local_dev_addr) {
    if (local_dev_addr == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    if (controller() == nullptr) {
        // A device without a simulated radio still has its factory address.
        std::memcpy(local_dev_addr, nwp::kDefaultBleAddress.data(), nwp::kDefaultBleAddress.size());
        return RSI_SUCCESS;
    }
    // The lambda holds the caller's pointer, not a copy, so the controller writes the address
    // straight into the caller's buffer; this depends on command returning only after the answer,
    // while the buffer is still alive.
    return command(__func__,
                   [local_dev_addr] { return controller()->do_get_local_address(local_dev_addr); });
}

int32_t rsi_ble_set_random_address_with_value(const uint8_t* random_addr) {
    if (random_addr == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    // Input pointers are turned into values before the lambda is built, so the command body never
    // reads caller memory; only pointers that receive results, such as response below, are
    // captured as pointers.
    const BleAddress value = address(random_addr);
    return command(__func__, [value] { return controller()->do_set_random_address(value); });
}

int32_t rsi_ble_add_service(uuid_t service_uuid, rsi_ble_resp_add_serv_t* response) {
    if (response == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    // response is captured as a pointer so the controller can fill in the caller's struct with the
    // new service's details.
    return command(__func__, [service_uuid, response] {
        return controller()->do_add_service(service_uuid, response);
    });
}

int32_t rsi_ble_add_attribute(const rsi_ble_req_add_att_t* attribute) {
    if (attribute == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    // The request struct is copied by value, so the command sees the attribute as it was at the
    // call even if the caller reuses its struct afterwards.
    const rsi_ble_req_add_att_t copy = *attribute;
    return command(__func__, [copy] { return controller()->do_add_attribute(copy); });
}

int32_t rsi_ble_set_ae_params(const rsi_ble_ae_adv_params_t* params, int8_t* selected_tx_power) {
    if (params == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const rsi_ble_ae_adv_params_t copy = *params;
    // Only params is checked; selected_tx_power is captured as a pointer, unchecked, for the
    // controller to write through.
    return command(__func__, [copy, selected_tx_power] {
        return controller()->do_set_ae_params(copy, selected_tx_power);
    });
}

int32_t rsi_ble_ae_set_scan_params(const rsi_ble_ae_set_scan_params_t* params) {
    if (params == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const rsi_ble_ae_set_scan_params_t copy = *params;
    return command(__func__, [copy] { return controller()->do_set_scan_params(copy); });
}

int32_t rsi_ble_set_ae_data(const rsi_ble_ae_data_t* data) {
    if (data == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const rsi_ble_ae_data_t copy = *data;
    return command(__func__, [copy] { return controller()->do_set_ae_data(copy); });
}

int32_t rsi_ble_start_ae_advertising(const rsi_ble_ae_adv_enable_t* enable) {
    if (enable == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const rsi_ble_ae_adv_enable_t copy = *enable;
    return command(__func__, [copy] { return controller()->do_advertising_enable(copy); });
}

int32_t rsi_ble_clear_acceptlist() {
    // Takes no arguments, so there is nothing to check before the command runs.
    return command(__func__, [] { return controller()->do_clear_accept_list(); });
}

int32_t rsi_ble_addto_acceptlist(const uint8_t* dev_address, uint8_t dev_addr_type) {
    if (dev_address == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const BleAddress value = address(dev_address);
    // dev_addr_type is not checked here and reaches the controller unchanged; the privacy tests
    // show a type of 2 being refused with RSI_ERROR_INVALID_PARAM.
    return command(__func__, [value, dev_addr_type] {
        return controller()->do_add_to_accept_list(value, dev_addr_type);
    });
}

int32_t rsi_ble_disconnect(const uint8_t* remote_dev_address) {
    if (remote_dev_address == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const BleAddress value = address(remote_dev_address);
    return command(__func__, [value] { return controller()->do_disconnect(value); });
}

int32_t rsi_ble_setphy(const uint8_t* remote_dev_address, uint8_t tx_phy, uint8_t rx_phy,
                       uint16_t /*coded_phy*/) {
    if (remote_dev_address == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const BleAddress value = address(remote_dev_address);
    // Only tx_phy and rx_phy go with the address to the controller.
    return command(__func__, [value, tx_phy, rx_phy] {
        return controller()->do_set_phy(value, tx_phy, rx_phy);
    });
}

int32_t rsi_ble_set_data_len(const uint8_t* remote_dev_address, uint16_t tx_octets,
                             uint16_t tx_time) {
    if (remote_dev_address == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const BleAddress value = address(remote_dev_address);
    return command(__func__, [value, tx_octets, tx_time] {
        return controller()->do_set_data_length(value, tx_octets, tx_time);
    });
}

int32_t rsi_ble_set_wo_resp_notify_buf_info(const uint8_t* remote_dev_address, uint8_t buf_mode,
                                            uint8_t buf_count) {
    if (remote_dev_address == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const BleAddress value = address(remote_dev_address);
    return command(__func__, [value, buf_mode, buf_count] {
        return controller()->do_set_buffers(value, buf_mode, buf_count);
    });
}

int32_t rsi_ble_gatt_read_response(const uint8_t* remote_dev_address, uint8_t read_type,
                                   uint16_t handle, uint16_t offset, uint16_t length,
                                   const uint8_t* data) {
    // A null data pointer is accepted only with a zero length: length 0 with null builds an empty
    // vector from the empty range [nullptr, nullptr + 0), while null with any non-zero length is
    // refused.
    if (remote_dev_address == nullptr || (data == nullptr && length != 0)) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const BleAddress value = address(remote_dev_address);
    // The vector owns a copy of the payload, so the lambda carries the bytes by value and never
    // reads the caller's buffer.
    std::vector<uint8_t> bytes(data, data + length);
    return command(__func__, [value, read_type, handle, offset, bytes] {
        return controller()->do_read_response(value, read_type, handle, offset, bytes);
    });
}

int32_t rsi_ble_notify_value(const uint8_t* remote_dev_address, uint16_t handle, uint16_t data_len,
                             const uint8_t* data) {
    // Same payload rule as rsi_ble_gatt_read_response: null data passes only with data_len 0.
    if (remote_dev_address == nullptr || (data == nullptr && data_len != 0)) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const BleAddress value = address(remote_dev_address);
    std::vector<uint8_t> bytes(data, data + data_len);
    return command(
        __func__, [value, handle, bytes] { return controller()->do_notify(value, handle, bytes); });
}

int32_t rsi_ble_indicate_value(const uint8_t* remote_dev_address, uint16_t handle,
                               uint16_t data_len, const uint8_t* data) {
    // Same payload rule again: a null pointer needs data_len 0.
    if (remote_dev_address == nullptr || (data == nullptr && data_len != 0)) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const BleAddress value = address(remote_dev_address);
    std::vector<uint8_t> bytes(data, data + data_len);
    return command(__func__, [value, handle, bytes] {
        return controller()->do_indicate(value, handle, bytes);
    });
}

int32_t rsi_ble_gatt_write_response(const uint8_t* remote_dev_address, uint8_t type) {
    if (remote_dev_address == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const BleAddress value = address(remote_dev_address);
    return command(__func__,
                   [value, type] { return controller()->do_write_response(value, type); });
}

int32_t rsi_ble_att_error_response(const uint8_t* remote_dev_address, uint16_t handle,
                                   uint8_t opcode, uint8_t error) {
    // An error code of zero is refused here, before the controller sees it; any non-zero code is
    // passed on.
    if (remote_dev_address == nullptr || error == 0) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const BleAddress value = address(remote_dev_address);
    return command(__func__, [value, handle, opcode, error] {
        return controller()->do_att_error_response(value, handle, opcode, error);
    });
}

int32_t rsi_ble_indicate_confirm(const uint8_t* remote_dev_address) {
    if (remote_dev_address == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const BleAddress value = address(remote_dev_address);
    return command(__func__, [value] { return controller()->do_indicate_confirm(value); });
}

int32_t rsi_ble_smp_pair_request(const uint8_t* remote_dev_address, uint8_t io_capability,
                                 uint8_t /*mitm_req*/) {
    // io_capability is only range-checked here: values up to RSI_BLE_SMP_IO_KEYBOARD_DISPLAY pass,
    // larger ones are refused, and the controller receives the address alone.
    if (remote_dev_address == nullptr || io_capability > RSI_BLE_SMP_IO_KEYBOARD_DISPLAY) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const BleAddress value = address(remote_dev_address);
    return command(__func__, [value] { return controller()->do_pair_request(value); });
}

int32_t rsi_ble_smp_pair_response(const uint8_t* remote_dev_address, uint8_t io_capability,
                                  uint8_t /*mitm_req*/) {
    // Same range check as rsi_ble_smp_pair_request; again only the address is sent on.
    if (remote_dev_address == nullptr || io_capability > RSI_BLE_SMP_IO_KEYBOARD_DISPLAY) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const BleAddress value = address(remote_dev_address);
    return command(__func__, [value] { return controller()->do_pair_response(value); });
}

int32_t rsi_ble_ltk_req_reply(const uint8_t* remote_dev_address, uint8_t reply_type,
                              const uint8_t* localltk) {
    // Bit 0 of reply_type decides whether a key is needed. For example, 0x81 has it set, so
    // localltk must not be null; 0x00 has it clear, so null is accepted and key() turns it into a
    // value-initialised BleKey.
    if (remote_dev_address == nullptr || ((reply_type & 0x01) != 0 && localltk == nullptr)) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const BleAddress value = address(remote_dev_address);
    const BleKey ltk = key(localltk);
    return command(__func__, [value, reply_type, ltk] {
        return controller()->do_ltk_reply(value, reply_type, ltk);
    });
}

int32_t rsi_ble_set_local_irk_value(const uint8_t* local_irk) {
    if (local_irk == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const BleKey irk = key(local_irk);
    return command(__func__, [irk] { return controller()->do_set_local_irk(irk); });
}

int32_t rsi_ble_get_resolving_list_size(uint8_t* resolving_list_size) {
    if (resolving_list_size == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    // The size is written by the controller through the caller's pointer, which is valid because
    // command waits for the answer.
    return command(__func__, [resolving_list_size] {
        return controller()->do_resolving_list_size(resolving_list_size);
    });
}

int32_t rsi_ble_resolvlist(uint8_t process_type, uint8_t remote_dev_addr_type,
                           const uint8_t* remote_dev_address, const uint8_t* peer_irk,
                           const uint8_t* local_irk) {
    // Every process type except a clear needs an address; RSI_BLE_CLEAR_RESOLVE_LIST with three
    // null pointers passes both checks.
    if (process_type != RSI_BLE_CLEAR_RESOLVE_LIST && remote_dev_address == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    // Only an add needs both IRKs. Any other process type, known or not, is passed on with
    // whatever pointers it has.
    if (process_type == RSI_BLE_ADD_TO_RESOLVE_LIST &&
        (peer_irk == nullptr || local_irk == nullptr)) {
        return RSI_ERROR_INVALID_PARAM;
    }
    // Pointers that the checks above allow to be null become value-initialised values here, so the
    // lambda always captures full values.
    const BleAddress value = address(remote_dev_address);
    const BleKey peer = key(peer_irk);
    const BleKey local = key(local_irk);
    return command(__func__, [process_type, remote_dev_addr_type, value, peer, local] {
        return controller()->do_resolving_list(process_type, remote_dev_addr_type, value, peer,
                                               local);
    });
}

int32_t rsi_ble_set_addr_resolution_enable(uint8_t enable, uint16_t rpa_timeout) {
    // Nothing is checked here: enable and rpa_timeout go to the controller unchanged, and the
    // tests show the controller refusing a timeout of 0.
    return command(__func__, [enable, rpa_timeout] {
        return controller()->do_resolution_enable(enable, rpa_timeout);
    });
}

int32_t rsi_ble_set_privacy_mode(uint8_t remote_dev_addr_type, const uint8_t* remote_dev_address,
                                 uint8_t privacy_mode) {
    if (remote_dev_address == nullptr) {
        return RSI_ERROR_INVALID_PARAM;
    }
    const BleAddress value = address(remote_dev_address);
    return command(__func__, [remote_dev_addr_type, value, privacy_mode] {
        return controller()->do_privacy_mode(remote_dev_addr_type, value, privacy_mode);
    });
}

int32_t rsi_ble_gap_register_callbacks(
    rsi_ble_on_adv_report_event_t on_adv_report, rsi_ble_on_connect_t on_connect,
    rsi_ble_on_disconnect_t on_disconnect, rsi_ble_on_le_ping_payload_timeout_t on_ping_timeout,
    rsi_ble_on_phy_update_complete_t on_phy_update,
    rsi_ble_on_data_length_update_t on_data_length_update,
    rsi_ble_on_enhance_connect_t on_enhance_connect,
    rsi_ble_on_directed_adv_report_event_t on_directed_adv_report,
    rsi_ble_on_conn_update_complete_t on_conn_update_complete,
    rsi_ble_on_remote_conn_params_request_t on_remote_conn_params_request) {
    // The aggregate is filled by position, so each handler lands in the slot that matches its
    // place in the list, and the two trailing slots stay null in this call.
    const BleController::GapCallbacks callbacks{on_adv_report,
                                                on_connect,
                                                on_disconnect,
                                                on_ping_timeout,
                                                on_phy_update,
                                                on_data_length_update,
                                                on_enhance_connect,
                                                on_directed_adv_report,
                                                on_conn_update_complete,
                                                on_remote_conn_params_request,
                                                nullptr,
                                                nullptr};
    return command(__func__, [callbacks] { return controller()->do_register_gap(callbacks); });
}

int32_t rsi_ble_gap_extended_register_callbacks(rsi_ble_on_remote_features_t on_remote_features,
                                                rsi_ble_on_le_more_data_req_t on_more_data_req) {
    // The two extended GAP handlers are sent in a command of their own, separate from the main GAP
    // registration.
    return command(__func__, [on_remote_features, on_more_data_req] {
        return controller()->do_register_gap_extended(on_remote_features, on_more_data_req);
    });
}

int32_t rsi_ble_gatt_register_callbacks(
    rsi_ble_on_gatt_client_event_t /*on_profiles_list_resp*/,
    rsi_ble_on_gatt_client_event_t /*on_profile_resp*/,
    rsi_ble_on_gatt_client_event_t /*on_char_services_resp*/,
    rsi_ble_on_gatt_client_event_t /*on_inc_services_resp*/,
    rsi_ble_on_gatt_client_event_t /*on_att_desc_resp*/,
    rsi_ble_on_gatt_client_event_t /*on_read_resp*/,
    rsi_ble_on_gatt_client_event_t /*on_write_resp*/, rsi_ble_on_gatt_write_event_t on_write,
    rsi_ble_on_gatt_client_event_t /*on_prepare_write*/,
    rsi_ble_on_gatt_client_event_t /*on_execute_write*/, rsi_ble_on_read_req_event_t on_read_req,
    rsi_ble_on_mtu_event_t on_mtu, rsi_ble_on_gatt_client_event_t /*on_error_resp*/,
    rsi_ble_on_gatt_client_event_t /*on_desc_val*/,
    rsi_ble_on_gatt_client_event_t /*on_event_profiles_list*/,
    rsi_ble_on_gatt_client_event_t /*on_event_profile_by_uuid*/,
    rsi_ble_on_gatt_client_event_t /*on_event_read_by_char_services*/,
    rsi_ble_on_gatt_client_event_t /*on_event_read_by_inc_services*/,
    rsi_ble_on_gatt_client_event_t /*on_event_read_att_value*/,
    rsi_ble_on_gatt_client_event_t /*on_event_read_resp*/,
    rsi_ble_on_gatt_client_event_t /*on_event_write_resp*/,
    rsi_ble_on_event_indication_confirmation_t on_indication_confirmation,
    rsi_ble_on_gatt_client_event_t /*on_event_prepare_write_resp*/) {
    // The GATT client role is never used by the peripheral: its reports are never raised.
    const BleController::GattCallbacks callbacks{on_write, on_read_req, on_mtu,
                                                 on_indication_confirmation};
    // Only these four handlers are stored, filled by position into GattCallbacks; the client
    // handlers go nowhere.
    return command(__func__, [callbacks] { return controller()->do_register_gatt(callbacks); });
}

int32_t rsi_ble_smp_register_callbacks(
    rsi_bt_on_smp_request_t on_smp_request, rsi_bt_on_smp_response_t on_smp_response,
    rsi_bt_on_smp_passkey_t /*on_smp_passkey*/, rsi_bt_on_smp_failed_t on_smp_failed,
    rsi_bt_on_encrypt_started_t on_encrypt_started,
    rsi_bt_on_smp_passkey_display_t /*on_smp_passkey_display*/,
    rsi_bt_on_sc_passkey_t /*on_sc_passkey*/, rsi_bt_on_le_ltk_req_event_t on_le_ltk_request,
    rsi_bt_on_le_security_keys_t on_le_security_keys,
    rsi_bt_on_cli_smp_response_t /*on_cli_smp_response*/, rsi_bt_on_sc_method_t /*on_sc_method*/) {
    // Just works on this side: the passkey and method reports are never raised.
    const BleController::SmpCallbacks callbacks{on_smp_request,    on_smp_response,
                                                on_smp_failed,     on_encrypt_started,
                                                on_le_ltk_request, on_le_security_keys};
    // Six handlers are stored, by position, in SmpCallbacks; the others stay in this function.
    return command(__func__, [callbacks] { return controller()->do_register_smp(callbacks); });
}
