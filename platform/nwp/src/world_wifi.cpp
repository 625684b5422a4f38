/*
 * Turns the "wifi" section of a parsed world into a WorldWifi, checking each member's type, range
 * and combination with others through a WorldReader. The reader throws a WorldError naming the
 * member's path at the first problem. read_world_wifi resets its output, then read_section reads
 * the section-level timings, then each access point and each event in order. read_world_wifi
 * catches the error so callers get a flag and a message. kSecurityNames is shared by the reader
 * and by the two name functions: a name's position is used as the sl_wifi_security_t value, so the
 * list's order must follow that enum.
 */
#include "world_wifi.h"

#include "world.h"

namespace nwp {
namespace {

const std::vector<std::string> kSecurityNames = {
    "open",
    "wpa",
    "wpa2",
    "wep",
    "wpa-enterprise",
    "wpa2-enterprise",
    "wpa-wpa2",
    "wpa3",
    "wpa3-transition",
    "wpa3-enterprise",
    "wpa3-transition-enterprise",
};

// For these modes, as for open, read_access_point requires the passphrase to be empty.
bool is_enterprise(sl_wifi_security_t security) {
    return security == SL_WIFI_WPA_ENTERPRISE || security == SL_WIFI_WPA2_ENTERPRISE ||
           security == SL_WIFI_WPA3_ENTERPRISE || security == SL_WIFI_WPA3_TRANSITION_ENTERPRISE;
}

// The reader's 1..177 range check runs first. This function then rejects the gap between the
// bands, so 20 fails while 14 and 36 pass.
bool valid_channel(int64_t channel) {
    return (channel >= 1 && channel <= 14) || (channel >= 36 && channel <= 177);
}

WorldAccessPoint read_access_point(const WorldReader& reader, size_t index) {
    reader.allow_only(
        {"ssid", "bssid", "channel", "security", "passphrase", "rssi", "on_air", "association_ms"});
    WorldAccessPoint ap;
    ap.ssid = reader.string("ssid");
    if (ap.ssid.empty() || ap.ssid.size() > 32) {
        reader.fail("ssid", "must hold 1 to 32 bytes");
    }
    if (reader.has("bssid")) {
        ap.bssid = reader.mac("bssid");
    } else {
        // Without a bssid, the address is 0a:00:00:00 followed by index+1 split into a high and a
        // low byte. The first point gets 0a:00:00:00:00:01 and the third gets 0a:00:00:00:00:03.
        ap.bssid = {0x0a,
                    0x00,
                    0x00,
                    0x00,
                    static_cast<uint8_t>(index >> 8),
                    static_cast<uint8_t>(index + 1)};
    }
    // When channel is absent it is 6.
    const int64_t channel = reader.integer_or("channel", 1, 177, 6);
    if (!valid_channel(channel)) {
        reader.fail("channel", "not a 2.4 GHz (1..14) or 5 GHz (36..177) channel");
    }
    ap.channel = static_cast<uint8_t>(channel);
    // Absent security stays 0, the position of "open". Otherwise the chosen name's position
    // becomes the enum value, so "wpa3" at position 7 gives SL_WIFI_WPA3.
    ap.security = static_cast<sl_wifi_security_t>(
        reader.has("security") ? reader.choice("security", kSecurityNames) : 0);
    ap.passphrase = reader.string_or("passphrase", "");
    // Every mode except open and the enterprise ones needs 1 to 63 bytes of passphrase, and open
    // and enterprise must have none. For example, wpa2 without a passphrase fails the first check,
    // and a passphrase with no security fails the second.
    const bool needs_passphrase = ap.security != SL_WIFI_OPEN && !is_enterprise(ap.security);
    if (needs_passphrase && (ap.passphrase.empty() || ap.passphrase.size() > 63)) {
        reader.fail("passphrase", "a secured access point needs 1 to 63 characters");
    }
    if (!needs_passphrase && !ap.passphrase.empty()) {
        reader.fail("passphrase", "only WEP and WPA access points have one");
    }
    // rssi defaults to -50 dBm. association_ms defaults to 0, which lies below its 1..120000 range
    // and so can only come from an absent member.
    ap.rssi = static_cast<int32_t>(reader.integer_or("rssi", -100, -1, -50));
    ap.on_air = reader.boolean_or("on_air", true);
    ap.association_ms = static_cast<uint32_t>(reader.integer_or("association_ms", 1, 120000, 0));
    return ap;
}

// Reads the common members first, then lets the action decide which members are allowed and which
// are required. Because allow_only runs per action, an "rssi" member on a drop event is rejected.
// kActions must follow the order of WorldWifiAction, since the chosen position is cast to it.
WorldWifiEvent read_event(const WorldReader& reader) {
    static const std::vector<std::string> kActions = {"drop",       "restore", "deauth",
                                                      "passphrase", "rssi",    "module_state"};
    WorldWifiEvent event;
    // The upper bound keeps at_ms multiplied by 1,000,000 within int64.
    event.at_ms = static_cast<uint64_t>(reader.integer("at_ms", 0, INT64_MAX / 1'000'000));
    event.action = static_cast<WorldWifiAction>(reader.choice("action", kActions));
    event.ssid = reader.string_or("ssid", "");
    switch (event.action) {
        case WorldWifiAction::kPassphrase:
            reader.allow_only({"at_ms", "action", "ssid", "passphrase"});
            event.passphrase = reader.string("passphrase");
            // ssid was read with an empty default, so this action has to check for its presence
            // itself.
            if (event.ssid.empty()) {
                reader.fail("ssid", "missing");
            }
            break;
        case WorldWifiAction::kRssi:
            reader.allow_only({"at_ms", "action", "ssid", "rssi"});
            event.rssi = static_cast<int32_t>(reader.integer("rssi", -100, -1));
            break;
        case WorldWifiAction::kModuleState:
            // module_state allows no ssid, so an ssid given here fails allow_only even though
            // string_or already read it above.
            reader.allow_only({"at_ms", "action", "state", "reason"});
            event.state = static_cast<uint8_t>(reader.integer("state", 0, 255));
            event.reason = static_cast<uint8_t>(reader.integer("reason", 0, 255));
            break;
        default:
            reader.allow_only({"at_ms", "action", "ssid"});
            break;
    }
    return event;
}

// Each timing falls back to the value already in *wifi, which read_world_wifi has reset to the
// WorldWifi defaults, so absent members keep those defaults.
void read_section(const WorldReader& reader, WorldWifi* wifi) {
    reader.allow_only({"mac", "boot_ms", "scan_ms", "association_ms", "not_found_ms",
                       "beacon_interval_ms", "phy_rate_mbps", "echo_group_frames", "access_points",
                       "events"});
    if (reader.has("mac")) {
        wifi->mac = reader.mac("mac");
        // The low bit of the first octet marks a group address, so 01:00:00:00:00:01 is rejected
        // while the default 02:4f:... passes.
        if ((wifi->mac[0] & 1) != 0) {
            reader.fail("mac", "a station address may not be a group address");
        }
    }
    wifi->boot_ms = static_cast<uint32_t>(reader.integer_or("boot_ms", 0, 10000, wifi->boot_ms));
    wifi->scan_ms = static_cast<uint32_t>(reader.integer_or("scan_ms", 1, 60000, wifi->scan_ms));
    wifi->association_ms =
        static_cast<uint32_t>(reader.integer_or("association_ms", 1, 120000, wifi->association_ms));
    wifi->not_found_ms =
        static_cast<uint32_t>(reader.integer_or("not_found_ms", 1, 120000, wifi->not_found_ms));
    wifi->beacon_interval_ms = static_cast<uint32_t>(
        reader.integer_or("beacon_interval_ms", 10, 1000, wifi->beacon_interval_ms));
    wifi->phy_rate_mbps =
        static_cast<uint32_t>(reader.integer_or("phy_rate_mbps", 1, 1200, wifi->phy_rate_mbps));
    wifi->echo_group_frames = reader.boolean_or("echo_group_frames", wifi->echo_group_frames);
    size_t index = 0;
    // An absent array yields no items; index numbers the points for their default bssid.
    for (const WorldReader& item : reader.array("access_points")) {
        wifi->access_points.push_back(read_access_point(item, index++));
    }
    for (const WorldReader& item : reader.array("events")) {
        wifi->events.push_back(read_event(item));
    }
}

}  // namespace

// *wifi is reset before reading so the defaults apply and nothing from an earlier call survives.
// It is reset again on failure so a caller never sees a half-read section. A null section is not
// an error: it leaves the defaults, with no access points or events.
bool read_world_wifi(const nlohmann::json& section, WorldWifi* wifi, std::string* error) {
    *wifi = WorldWifi{};
    if (section.is_null()) {
        return true;
    }
    try {
        read_section(WorldReader(section, "wifi"), wifi);
        return true;
    } catch (const WorldError& failure) {
        *error = failure.what();
        *wifi = WorldWifi{};
        return false;
    }
}

// A value past the end of the list gives "unknown" instead of indexing out of range.
const char* world_security_name(sl_wifi_security_t security) {
    return security < kSecurityNames.size() ? kSecurityNames[security].c_str() : "unknown";
}

// The match is exact and case-sensitive. When it returns false, *security is left untouched.
bool world_security_from_name(const std::string& name, sl_wifi_security_t* security) {
    for (size_t i = 0; i < kSecurityNames.size(); ++i) {
        if (kSecurityNames[i] == name) {
            *security = static_cast<sl_wifi_security_t>(i);
            return true;
        }
    }
    return false;
}

}  // namespace nwp
