// The "ble" section of the world: the device's Bluetooth address and the centrals around it, each
// with its radio abilities, its manners and an optional script it follows on its own.
//
//   "ble": {
//     "address": "02:4F:53:00:00:02",        the device's public address (text order: most
//                                            significant byte first, as people write it)
//     "centrals": [
//       {
//         "name": "phone",                   how commands and tests pick it (default "central",
//                                            then "central2", ...)
//         "address": "C0:FF:EE:00:00:01",    its identity address
//         "address_type": "public",          or "random" (static)
//         "privacy": false,                  true: connects from resolvable private addresses
//         "irk": "<32 hex digits>",          its identity resolving key (default: derived)
//         "mtu": 247,                        the ATT MTU it asks for when it exchanges one
//         "le_2m_phy": true,                 features it supports
//         "data_length_extension": true,
//         "secure_connections": true,
//         "connection_interval": 24,         1.25 ms units (6..3200)
//         "supervision_timeout": 500,        10 ms units (10..3200)
//         "packets_per_event": 4,            notifications it takes per connection event
//         "confirm_indications": true,       false: it never confirms an indication
//         "answer_phy_update": true,         false: it never completes a PHY update
//         "pair_on_security_request": true,  a security request makes it pair
//         "script": [                        steps, one after the other; each waits "delay_ms"
//           {"action": "connect", "delay_ms": 2000},       (waits for connectable advertising)
//           {"action": "mtu"},
//           {"action": "pair"},                            (waits for encryption)
//           {"action": "encrypt"},                         (with its bond)
//           {"action": "subscribe", "characteristic": "uart-tx", "mode": "notify"},
//           {"action": "write", "handle": 26, "hex": "68656c6c6f"},
//           {"action": "read", "characteristic": "battery-level"},
//           {"action": "disconnect"}
//         ]
//       }
//     ]
//   }
//
// Without the section the device has the default address and one central with the defaults and
// no script. A characteristic is named by a handle, a UUID ("2A19", "6E400003-B5A3-...") or a
// well-known name ("battery-level", "uart-tx"; see ble_known_characteristic).
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace nwp {

// Six address bytes, least significant first (as on the air and in the SDK's records).
using BleAddress = std::array<uint8_t, 6>;
using BleKey = std::array<uint8_t, 16>;

// "C0:FF:EE:00:00:01" <-> bytes 01 00 00 EE FF C0.
std::optional<BleAddress> parse_ble_address(const std::string& text);
std::string format_ble_address(const BleAddress& address);

// What a central's step or command names: a handle, or a characteristic's UUID (2 or 16 bytes,
// in text order) that the central looks up in the device's attribute table.
struct BleCharacteristicRef {
    uint16_t handle = 0;        // 0: look up by uuid
    std::vector<uint8_t> uuid;  // text order
    std::string text;           // as written, for messages
};
// "29", "0x1D", "2A19", "6E400003-B5A3-F393-E0A9-E50E24DCCA9E" or a well-known name.
std::optional<BleCharacteristicRef> parse_ble_characteristic(const std::string& text);
// The UUID (text order) of a well-known characteristic name, compared without case, blanks,
// dashes or underscores ("Uart Tx", "uart-tx", "UART_TX").
std::optional<std::vector<uint8_t>> ble_known_characteristic(const std::string& name);
std::string format_ble_uuid(const std::vector<uint8_t>& uuid);
// A 16-bit UUID in its 128-bit form (text order).
std::vector<uint8_t> ble_uuid_from_16(uint16_t value);

enum class BleScriptAction : uint8_t {
    kConnect,
    kMtu,
    kPair,
    kEncrypt,
    kSubscribe,
    kUnsubscribe,
    kWrite,
    kWriteCommand,
    kRead,
    kDisconnect,
    kWait,
};

struct BleScriptStep {
    BleScriptAction action = BleScriptAction::kWait;
    uint32_t delay_ms = 0;
    BleCharacteristicRef characteristic;
    bool indicate = false;  // subscribe: indications instead of notifications
    std::vector<uint8_t> data;
    uint16_t mtu = 0;  // 0: the central's own
};

struct WorldBleCentral {
    std::string name = "central";
    BleAddress address{0x01, 0x00, 0x00, 0xEE, 0xFF, 0xC0};
    bool random_address = false;
    bool privacy = false;
    BleKey irk{};  // all zero: derived from the address
    uint16_t mtu = 247;
    bool le_2m_phy = true;
    bool data_length_extension = true;
    bool secure_connections = true;
    uint16_t connection_interval = 24;
    uint16_t supervision_timeout = 500;
    uint8_t packets_per_event = 4;
    bool confirm_indications = true;
    bool answer_phy_update = true;
    bool pair_on_security_request = true;
    std::vector<BleScriptStep> script;
};

struct WorldBle {
    BleAddress address{0x02, 0x00, 0x00, 0x53, 0x4F, 0x02};  // 02:4F:53:00:00:02
    std::vector<WorldBleCentral> centrals;                   // at least one after reading
};

// The section (null: the defaults). False, with `error` naming the member, when it is malformed.
bool read_world_ble(const nlohmann::json& section, WorldBle* ble, std::string* error);

}  // namespace nwp
