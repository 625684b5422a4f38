// The "wifi" section of the world: the access points around the device, how long the radio takes
// for things, and link events scripted in virtual time.
//
//   "wifi": {
//     "mac": "02:4f:53:00:00:01",        the station's address
//     "boot_ms": 300,                    NWP start-up
//     "scan_ms": 2400,                   one scan over every channel
//     "association_ms": 800,             a successful association (an access point may override)
//     "not_found_ms": 2400,              giving up on an access point that is not there
//     "beacon_interval_ms": 102,         the link counts as lost after the configured missed
//     beacons "phy_rate_mbps": 65,               air time of data frames "echo_group_frames": true,
//     the access point repeats the station's group frames to it "access_points": [
//       {"ssid": "Home", "bssid": "0a:00:00:00:00:01", "channel": 6, "security": "wpa2",
//        "passphrase": "secret-passphrase", "rssi": -48, "on_air": true, "association_ms": 800}
//     ],
//     "events": [
//       {"at_ms": 60000, "action": "drop", "ssid": "Home"},
//       {"at_ms": 90000, "action": "restore", "ssid": "Home"},
//       {"at_ms": 120000, "action": "deauth"},
//       {"at_ms": 130000, "action": "passphrase", "ssid": "Home", "passphrase": "changed-it"},
//       {"at_ms": 140000, "action": "rssi", "ssid": "Home", "rssi": -80},
//       {"at_ms": 150000, "action": "module_state", "state": 144, "reason": 16}
//     ]
//   }
//
// Security: open, wep, wpa, wpa2, wpa-wpa2, wpa3, wpa3-transition, wpa-enterprise,
// wpa2-enterprise, wpa3-enterprise, wpa3-transition-enterprise.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nwp/wifi.h"

namespace nwp {

struct WorldAccessPoint {
    std::string ssid;
    std::array<uint8_t, 6> bssid{};
    uint8_t channel = 1;
    sl_wifi_security_t security = SL_WIFI_OPEN;
    std::string passphrase;
    int32_t rssi = -50;  // dBm
    bool on_air = true;
    uint32_t association_ms = 0;  // 0: the world's
};

enum class WorldWifiAction : uint8_t {
    kDrop,
    kRestore,
    kDeauthenticate,
    kPassphrase,
    kRssi,
    kModuleState,
};

struct WorldWifiEvent {
    uint64_t at_ms = 0;
    WorldWifiAction action = WorldWifiAction::kDrop;
    std::string ssid;  // empty: the associated access point
    std::string passphrase;
    int32_t rssi = 0;
    uint8_t state = 0;
    uint8_t reason = 0;
};

struct WorldWifi {
    std::array<uint8_t, 6> mac{0x02, 0x4f, 0x53, 0x00, 0x00, 0x01};
    uint32_t boot_ms = 300;
    uint32_t scan_ms = 2400;
    uint32_t association_ms = 800;
    uint32_t not_found_ms = 2400;
    uint32_t beacon_interval_ms = 102;
    uint32_t phy_rate_mbps = 65;
    bool echo_group_frames = true;
    std::vector<WorldAccessPoint> access_points;
    std::vector<WorldWifiEvent> events;
};

// The section (null: no access points, default timings). False, with `error` naming the member,
// when it is malformed.
bool read_world_wifi(const nlohmann::json& section, WorldWifi* wifi, std::string* error);

// The world's name of a security mode, and back (false for an unknown name).
const char* world_security_name(sl_wifi_security_t security);
bool world_security_from_name(const std::string& name, sl_wifi_security_t* security);

}  // namespace nwp
