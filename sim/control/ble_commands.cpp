// The world's Bluetooth LE centrals on the simulator's control interface. Actions start at once
// and finish in virtual time; `ble log` shows what the central saw since.
//   ble [@NAME] status                     the device's advertising and connection, the central
//   ble [@NAME] scan                       what the central hears: address, name, data
//   ble [@NAME] connect | disconnect | vanish
//   ble [@NAME] mtu [N] | phy TX RX        (PHY bits: 1 LE 1M, 2 LE 2M, 4 LE Coded)
//   ble [@NAME] data-length OCTETS | conn-params INTERVAL LATENCY TIMEOUT
//   ble [@NAME] pair | encrypt | forget    (forget: the central drops its bond)
//   ble [@NAME] chars                      the characteristics it discovers
//   ble [@NAME] read CHAR | write CHAR HEX | write-command CHAR HEX
//   ble [@NAME] subscribe CHAR [indicate] | unsubscribe CHAR
//   ble [@NAME] confirm | confirm-indications on|off
//   ble [@NAME] log [all]                  what it saw since the last log (or everything)
//   ble centrals                           the centrals of the world
// CHAR is a value handle, a UUID ("2A19") or a known name ("uart-tx", "battery-level").
#include <cctype>
#include <map>
#include <string>

#include "ble_central.h"
#include "ble_controller.h"
#include "control/control.h"

namespace control {
namespace {

// Two hex digits make each byte, so "6869" gives {0x68, 0x69}. An empty or odd-length string, one
// over 1024 characters (512 bytes), or any non-hex character gives nullopt. Both digits are
// checked before stoul, so stoul never sees a bad pair.
std::optional<std::vector<uint8_t>> parse_hex(const std::string& text) {
    if (text.empty() || text.size() % 2 != 0 || text.size() > 1024) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Base 0 accepts "32", "0x20" and "040" (octal 32). The whole text must be consumed, so "12x" is
// rejected, and the range is inclusive. An overflowing input comes back as LONG_MAX or LONG_MIN
// and so falls outside the narrower ranges used here.
std::optional<long> number(const std::string& text, long low, long high) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// Two lowercase digits per byte; an empty vector gives "-" so the scan reply still has a token in
// that place.
std::string hex(const std::vector<uint8_t>& data) {
    std::string text;
    char byte[3];
    for (uint8_t value : data) {
        std::snprintf(byte, sizeof(byte), "%02x", value);
        text += byte;
    }
    return text.empty() ? "-" : text;
}

// The name in a scan response or advertising data (complete or shortened local name).
std::string advertised_name(const nwp::BleAdvertisement& ad) {
    // The scan response is searched first, so its name wins over one in the advertising data. Each
    // structure is a length byte that counts the type and payload, then the type, then the
    // payload. For example, {0x05, 0x09, 'D', 'e', 's', 'k'} gives "Desk". A zero length or a
    // structure running past the end stops that buffer.
    for (const std::vector<uint8_t>* data : {&ad.scan_response, &ad.data}) {
        for (size_t i = 0; i < data->size();) {
            const uint8_t length = (*data)[i];
            if (length == 0 || i + 1 + length > data->size()) {
                break;
            }
            const uint8_t type = (*data)[i + 1];
            if (type == 0x08 || type == 0x09) {
                return std::string(data->begin() + static_cast<long>(i) + 2,
                                   data->begin() + static_cast<long>(i) + 1 + length);
            }
            i += 1 + length;
        }
    }
    return "";
}

const char* state_name(nwp::BleCentral::State state) {
    switch (state) {
        case nwp::BleCentral::State::kIdle:
            return "idle";
        case nwp::BleCentral::State::kConnecting:
            return "connecting";
        case nwp::BleCentral::State::kConnected:
            return "connected";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

// Turns the words after "ble" into calls on a central and remembers, per central, how much of its
// record list `ble log` has already shown.
class BleCommands {
  public:
    explicit BleCommands(nwp::BleController& controller) : controller_(controller) {}

    // "centrals" is handled before any @NAME and lists name|address|state for each central. A lone
    // "@" is not taken as a name; it reaches verb and is reported as unknown. Without @NAME the
    // controller's default central is used.
    std::string run(Words args) {
        if (!args.empty() && args[0] == "centrals") {
            std::string text = "ok";
            for (size_t i = 0; i < controller_.central_count(); ++i) {
                nwp::BleCentral& c = controller_.central(i);
                text += " " + c.name() + "|" + nwp::format_ble_address(c.identity_address()) + "|" +
                        state_name(c.state());
            }
            return text;
        }
        nwp::BleCentral* central = &controller_.central();
        if (!args.empty() && args[0].size() > 1 && args[0][0] == '@') {
            central = controller_.find_central(args[0].substr(1));
            if (central == nullptr) {
                return "error: no central '" + args[0].substr(1) + "' (see: ble centrals)";
            }
            args.erase(args.begin());
        }
        if (args.empty()) {
            return "error: expected status|scan|connect|disconnect|vanish|mtu|phy|data-length|"
                   "conn-params|pair|encrypt|"
                   "forget|chars|read|write|write-command|subscribe|unsubscribe|confirm|"
                   "confirm-indications|log|centrals";
        }
        return verb(*central, args[0], Words(args.begin() + 1, args.end()));
    }

  private:
    std::string verb(nwp::BleCentral& c, const std::string& verb, const Words& rest) {
        // Each action method returns whether the action started; false becomes an error that names
        // the likely reasons.
        auto done = [](bool started, const char* why) {
            return started ? std::string("ok") : std::string("error: ") + why;
        };
        // Each verb matches only with its exact argument count, and anything else falls through to
        // the unknown-or-incomplete error at the end.
        if (verb == "status" && rest.empty()) {
            return status(c);
        }
        if (verb == "scan" && rest.empty()) {
            return scan(c);
        }
        if (verb == "connect" && rest.empty()) {
            return done(c.connect(), "the central is already connecting or connected");
        }
        if (verb == "disconnect" && rest.empty()) {
            return done(c.disconnect(), "not connected");
        }
        if (verb == "vanish" && rest.empty()) {
            return done(c.vanish(), "not connected");
        }
        if (verb == "mtu" && rest.size() <= 1) {
            // A bare `mtu` passes 0. A given N must be within 23..517.
            auto mtu = rest.empty() ? std::optional<long>(0) : number(rest[0], 23, 517);
            if (!mtu) {
                return "error: MTU must be 23..517";
            }
            return done(c.exchange_mtu(static_cast<uint16_t>(*mtu)),
                        "not connected, or the MTU was exchanged already");
        }
        if (verb == "phy" && rest.size() == 2) {
            // TX and RX are bitmasks of the three PHY bits, so 1..7 is every non-empty
            // combination; 3, for example, allows LE 1M and LE 2M.
            auto tx = number(rest[0], 1, 7);
            auto rx = number(rest[1], 1, 7);
            if (!tx || !rx) {
                return "error: TX and RX are PHY bits 1..7";
            }
            return done(c.update_phy(static_cast<uint8_t>(*tx), static_cast<uint8_t>(*rx)),
                        "not connected");
        }
        if (verb == "data-length" && rest.size() == 1) {
            auto octets = number(rest[0], 27, 251);
            if (!octets) {
                return "error: OCTETS must be 27..251";
            }
            return done(c.update_data_length(static_cast<uint16_t>(*octets)),
                        "not connected, or the central has no data length extension");
        }
        if (verb == "conn-params" && rest.size() == 3) {
            // Only the ranges are checked here, in units of 1.25 ms for the interval and 10 ms for
            // the timeout (3200 is 4 s and 32 s). Whether the timeout suits the interval and
            // latency is left to update_connection.
            auto interval = number(rest[0], 6, 3200);
            auto latency = number(rest[1], 0, 499);
            auto timeout = number(rest[2], 10, 3200);
            if (!interval || !latency || !timeout) {
                return "error: INTERVAL 6..3200 (x1.25 ms), LATENCY 0..499, TIMEOUT 10..3200 (x10 "
                       "ms)";
            }
            return done(c.update_connection(static_cast<uint16_t>(*interval),
                                            static_cast<uint16_t>(*latency),
                                            static_cast<uint16_t>(*timeout)),
                        "not connected, or the timeout is too short for interval and latency");
        }
        if (verb == "pair" && rest.empty()) {
            return done(c.pair(), "not connected, or pairing already");
        }
        if (verb == "encrypt" && rest.empty()) {
            return done(c.encrypt(), "not connected, no bond, or encrypted already");
        }
        if (verb == "forget" && rest.empty()) {
            c.forget_bond();
            return "ok";
        }
        if (verb == "chars" && rest.empty()) {
            return characteristics(c);
        }
        if (verb == "confirm" && rest.empty()) {
            return done(c.confirm_indication(), "no indication waits for confirmation");
        }
        if (verb == "confirm-indications" && rest.size() == 1 &&
            (rest[0] == "on" || rest[0] == "off")) {
            // Changes the central's configuration directly, so it works without a connection and
            // always answers ok.
            c.configuration().confirm_indications = rest[0] == "on";
            return "ok";
        }
        if (verb == "log" && (rest.empty() || (rest.size() == 1 && rest[0] == "all"))) {
            // With "all" the log restarts from the first record.
            return log(c, !rest.empty());
        }
        if (verb == "read" || verb == "write" || verb == "write-command" || verb == "subscribe" ||
            verb == "unsubscribe") {
            return attribute_verb(c, verb, rest);
        }
        return "error: unknown or incomplete ble command '" + verb + "'";
    }

    // read and unsubscribe take CHAR, write and write-command take CHAR HEX, and subscribe takes
    // CHAR or CHAR indicate. indicate is true only for that last form, so "subscribe X foo" or
    // "read X indicate" fails the count check.
    std::string attribute_verb(nwp::BleCentral& c, const std::string& verb, const Words& rest) {
        const bool writes = verb == "write" || verb == "write-command";
        const size_t wanted = writes ? 2 : 1;
        const bool indicate = verb == "subscribe" && rest.size() == 2 && rest[1] == "indicate";
        if (rest.size() != wanted && !indicate) {
            return writes ? "error: expected CHAR HEX" : "error: expected CHAR";
        }
        // CHAR is resolved in two steps: text to a reference, then the reference to a value handle
        // among what the central discovered. An unrecognised word and a characteristic the device
        // lacks therefore give different errors.
        auto ref = nwp::parse_ble_characteristic(rest[0]);
        if (!ref) {
            return "error: '" + rest[0] + "' is no handle, UUID or known characteristic";
        }
        auto handle = c.value_handle(*ref);
        if (!handle) {
            return "error: the device has no characteristic " + rest[0];
        }
        bool started = false;
        if (writes) {
            auto data = parse_hex(rest[1]);
            if (!data) {
                return "error: HEX must be 1 to 512 bytes as hexadecimal digits";
            }
            started = verb == "write" ? c.write(*handle, *data) : c.write_command(*handle, *data);
        } else if (verb == "read") {
            started = c.read(*handle);
        } else if (verb == "subscribe") {
            started = c.subscribe(*handle, indicate);
        } else {
            started = c.unsubscribe(*handle);
        }
        char text[32];
        // A success reply carries the resolved handle as four uppercase hex digits, for example
        // "ok handle 0x000B".
        std::snprintf(text, sizeof(text), "ok handle 0x%04X", *handle);
        return started ? std::string(text)
                       : "error: not connected, no CCCD, or the value is longer than MTU - 3";
    }

    // The device part comes from the controller, with connected checked before advertising. The
    // central part adds the MTU and encryption only while that central is connected.
    std::string status(nwp::BleCentral& c) {
        std::string text = "ok device ";
        text += controller_.connected()     ? "connected"
                : controller_.advertising() ? "advertising"
                                            : "idle";
        text += " | " + c.name() + " " + state_name(c.state());
        if (c.connected()) {
            text += " mtu " + std::to_string(c.mtu()) + (c.encrypted() ? " encrypted" : " plain");
        }
        text += c.bond() ? " bonded" : " no-bond";
        return text;
    }

    std::string scan(nwp::BleCentral& c) {
        auto ad = c.scan();
        if (!ad) {
            return "ok nothing advertised";
        }
        std::string text = "ok " + nwp::format_ble_address(ad->address) +
                           (ad->random_address ? " random" : " public");
        // The advertiser counts as the bonded device when its address is the bond's identity
        // address, or when it is a resolvable private address that the bond's IRK resolves.
        if (c.bond() && (ad->address == c.bond()->device_identity ||
                         nwp::BleController::rpa_resolves(c.bond()->device_irk, ad->address))) {
            text += " (bonded device)";
        }
        text += ad->connectable ? " connectable" : " not-connectable";
        const std::string name = advertised_name(*ad);
        text += " name \"" + name + "\" data " + hex(ad->data) + " scan-response " +
                hex(ad->scan_response);
        return text;
    }

    // Each entry is " HANDLE|UUID|PROPERTIES|" followed by "cccd HANDLE", or "-" when the CCCD
    // handle is 0.
    std::string characteristics(nwp::BleCentral& c) {
        std::string text = "ok";
        for (const nwp::BleDiscoveredCharacteristic& ch : c.characteristics()) {
            char entry[96];
            std::snprintf(entry, sizeof(entry), " 0x%04X|%s|0x%02X|", ch.value_handle,
                          nwp::format_ble_uuid(ch.uuid).c_str(), ch.properties);
            text += entry;
            if (ch.cccd_handle != 0) {
                std::snprintf(entry, sizeof(entry), "cccd 0x%04X", ch.cccd_handle);
                text += entry;
            } else {
                text += "-";
            }
        }
        return text;
    }

    std::string log(nwp::BleCentral& c, bool all) {
        // operator[] starts an unseen central at 0. If the record list has shrunk below the
        // position, the position restarts at 0 instead of skipping entries.
        size_t& seen = seen_[&c];
        const auto& records = c.records();
        if (all || seen > records.size()) {
            seen = 0;
        }
        std::string text = "ok";
        // With 5 records and seen at 3, records 3 and 4 are joined by "; " and seen becomes 5. The
        // next call then answers just "ok".
        for (size_t i = seen; i < records.size(); ++i) {
            text += (i == seen ? " " : "; ") + c.describe(records[i]);
        }
        seen = records.size();
        return text;
    }

    nwp::BleController& controller_;
    // Keyed by the central's address; entries are never removed.
    std::map<const nwp::BleCentral*, size_t> seen_;
};

}  // namespace

void add_ble_commands(CommandSet& commands, nwp::BleController& controller) {
    // The one BleCommands is held by shared_ptr inside the handler, so the log positions persist
    // across commands for as long as the handler is kept.
    auto state = std::make_shared<BleCommands>(controller);
    commands.add("ble",
                 {"ble [@CENTRAL] status|scan|connect|disconnect|vanish|mtu [N]|phy TX RX|"
                  "data-length OCTETS|conn-params INTERVAL LATENCY TIMEOUT|pair|"
                  "encrypt|forget|chars|read CHAR|write CHAR HEX|write-command CHAR HEX|"
                  "subscribe CHAR [indicate]|unsubscribe CHAR|confirm|"
                  "confirm-indications on|off|log [all]|centrals",
                  "the world's Bluetooth LE central: what it sees of the device, and what it does",
                  [state](const Words& args) { return state->run(args); }});
}

}  // namespace control
