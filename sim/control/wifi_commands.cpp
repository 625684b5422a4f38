// The world's Wi-Fi on the simulator's control interface:
//   wifi aps                      the access points, one "ssid|channel|security|rssi|on-air" each
//   wifi status                   the station: idle, associated SSID, or lost
//   wifi drop [SSID]              an access point goes off the air (default: the station's)
//   wifi restore [SSID]           it comes back
//   wifi deauth                   the station's access point sends it a deauthentication
//   wifi passphrase SSID TEXT     the access point's passphrase changes
//   wifi rssi SSID DBM            its signal strength changes (-100..-1)
//   wifi state STATE REASON       the NWP reports a module state (numbers, 0..255)
//   wifi scan-fail STATUS         the next scan ends with this SDK status (hexadecimal)
#include <cerrno>
#include <cstdlib>
#include <string>

#include "control/control.h"
#include "wifi_radio.h"

namespace control {
namespace {

std::optional<long> number(const std::string& text, long low, long high, int base = 10) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, base);
    if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

std::string list_access_points(const nwp::WifiRadio& radio) {
    std::string text = "ok";
    for (const nwp::WorldAccessPoint& ap : radio.access_points()) {
        text += " " + ap.ssid + "|" + std::to_string(ap.channel) + "|" +
                nwp::world_security_name(ap.security) + "|" + std::to_string(ap.rssi) + "|" +
                (ap.on_air ? "on-air" : "off-air");
    }
    return text;
}

std::string station_status(const nwp::WifiRadio& radio) {
    switch (radio.link()) {
        case nwp::WifiRadio::Link::kAssociated:
            return "ok associated " + radio.associated_access_point()->ssid;
        case nwp::WifiRadio::Link::kLost:
            return "ok lost (re-associating)";
        default:
            return radio.initialised() ? "ok idle" : "ok not started";
    }
}

std::string unknown_ssid(const std::string& ssid) {
    return ssid.empty() ? "error: the station has no access point"
                        : "error: no access point '" + ssid + "'";
}

std::string wifi_command(nwp::WifiRadio& radio, const Words& args) {
    if (args.empty()) {
        return "error: expected aps|status|drop|restore|deauth|passphrase|rssi|state|scan-fail";
    }
    const std::string& verb = args[0];
    const std::string ssid = args.size() > 1 ? args[1] : "";
    if (verb == "aps" && args.size() == 1) {
        return list_access_points(radio);
    }
    if (verb == "status" && args.size() == 1) {
        return station_status(radio);
    }
    if ((verb == "drop" || verb == "restore") && args.size() <= 2) {
        const bool done = verb == "drop" ? radio.drop(ssid) : radio.restore(ssid);
        return done ? "ok" : unknown_ssid(ssid);
    }
    if (verb == "deauth" && args.size() == 1) {
        return radio.deauthenticate() ? "ok" : "error: the station is not associated";
    }
    if (verb == "passphrase" && args.size() == 3) {
        if (args[2].empty() || args[2].size() > 63) {
            return "error: a passphrase has 1 to 63 characters";
        }
        return radio.set_passphrase(ssid, args[2]) ? "ok" : unknown_ssid(ssid);
    }
    if (verb == "rssi" && args.size() == 3) {
        auto rssi = number(args[2], -100, -1);
        if (!rssi) {
            return "error: RSSI must be -100..-1 dBm";
        }
        return radio.set_rssi(ssid, static_cast<int32_t>(*rssi)) ? "ok" : unknown_ssid(ssid);
    }
    if (verb == "state" && args.size() == 3) {
        auto state = number(args[1], 0, 255, 0);
        auto reason = number(args[2], 0, 255, 0);
        if (!state || !reason) {
            return "error: STATE and REASON must be 0..255";
        }
        radio.report_module_state(static_cast<uint8_t>(*state), static_cast<uint8_t>(*reason));
        return "ok";
    }
    if (verb == "scan-fail" && args.size() == 2) {
        auto status = number(args[1], 1, 0x7FFFFFFF, 16);
        if (!status) {
            return "error: STATUS must be a hexadecimal SDK status above 0";
        }
        radio.fail_next_scan(static_cast<sl_status_t>(*status));
        return "ok";
    }
    return "error: unknown or incomplete wifi command '" + verb + "'";
}

}  // namespace

void add_wifi_commands(CommandSet& commands, nwp::WifiRadio& radio) {
    commands.add("wifi", {"wifi aps|status|drop [SSID]|restore [SSID]|deauth|passphrase SSID TEXT|"
                          "rssi SSID DBM|state STATE REASON|scan-fail STATUS",
                          "the world's access points and the station's link",
                          [&radio](const Words& args) { return wifi_command(radio, args); }});
}

}  // namespace control
