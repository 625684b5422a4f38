/*
 * Reads the "ble" section of the world into a WorldBle: the device's own address and a list of
 * simulated centrals, each with link settings and a script of steps. read_world_ble passes each
 * central to read_central, which applies defaults and ranges and reads each script step through
 * read_step. Alongside are the text forms the file uses. Addresses are written most significant
 * byte first but stored reversed. UUIDs are 16-bit short forms or 36-character strings, the short
 * ones expanded on the base UUID. Characteristic references may be a UUID, a known name or a
 * handle.
 */
#include "world_ble.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "world.h"

namespace nwp {
namespace {

// The Bluetooth base UUID 00000000-0000-1000-8000-00805F9B34FB, text order.
constexpr std::array<uint8_t, 16> kBaseUuid = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

struct KnownCharacteristic {
    const char* name;
    const char* uuid;
};

// The characteristics people are likely to ask a central for, by their usual names.
constexpr KnownCharacteristic kKnown[] = {
    {"devicename", "2A00"},
    {"appearance", "2A01"},
    {"servicechanged", "2A05"},
    {"serialnumber", "2A25"},
    {"hardwarerevision", "2A27"},
    {"softwarerevision", "2A26"},
    {"batterylevel", "2A19"},
    {"batterystatus", "2BED"},
    {"uartrx", "6E400002-B5A3-F393-E0A9-E50E24DCCA9E"},
    {"uarttx", "6E400003-B5A3-F393-E0A9-E50E24DCCA9E"},
    {"uartcnt", "6E400004-B5A3-F393-E0A9-E50E24DCCA9E"},
    {"uartsession", "6E400004-B5A3-F393-E0A9-E50E24DCCA9E"},
    {"hm10rx", "0000FFE2-0000-1000-8000-00805F9B34FB"},
    {"hm10tx", "0000FFE1-0000-1000-8000-00805F9B34FB"},
};

// Lower-cases the text and keeps only letters and digits, so "Battery Level" and "battery_level"
// both become "batterylevel".
std::string squeeze(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return out;
}

std::optional<std::vector<uint8_t>> parse_hex(const std::string& text) {
    // An odd number of digits is rejected; an empty string gives an empty vector, which callers
    // that need data reject themselves.
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            return std::nullopt;
        }
        // Both characters were checked as hex digits, so stoul does not throw here.
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// "2A19" (16-bit) or the 36-character form; 16-bit UUIDs become their 128-bit form.
std::optional<std::vector<uint8_t>> parse_uuid(const std::string& text) {
    // Four hex digits form a 16-bit UUID placed in bytes 2 and 3 of the base, so "2A19" gives 00
    // 00 2A 19 followed by the base's last twelve bytes.
    if (text.size() == 4) {
        auto bytes = parse_hex(text);
        if (!bytes) {
            return std::nullopt;
        }
        std::vector<uint8_t> uuid(kBaseUuid.begin(), kBaseUuid.end());
        uuid[2] = (*bytes)[0];
        uuid[3] = (*bytes)[1];
        return uuid;
    }
    // The dashes must sit at the four standard positions; the 32 characters left must be hex
    // digits.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-') {
        return std::nullopt;
    }
    std::string digits = text;
    digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
    auto bytes = parse_hex(digits);
    if (!bytes || bytes->size() != 16) {
        return std::nullopt;
    }
    return bytes;
}

BleScriptStep read_step(const WorldReader& reader) {
    static const std::vector<std::string> kActions = {
        "connect", "mtu",           "pair", "encrypt",    "subscribe", "unsubscribe",
        "write",   "write-command", "read", "disconnect", "wait"};
    BleScriptStep step;
    // choice returns the list index, which is cast straight to BleScriptAction, so this list's
    // order must follow that enum's.
    step.action = static_cast<BleScriptAction>(reader.choice("action", kActions));
    // An optional pause before the step, from 0 to 86 400 000 ms (one day); it defaults to 0.
    step.delay_ms = static_cast<uint32_t>(reader.integer_or("delay_ms", 0, 86'400'000, 0));
    std::vector<std::string> allowed = {"action", "delay_ms"};
    // Only these actions name a characteristic; allowed grows with each action's own members, so
    // allow_only rejects members that belong to other actions.
    const bool targets =
        step.action == BleScriptAction::kSubscribe ||
        step.action == BleScriptAction::kUnsubscribe || step.action == BleScriptAction::kWrite ||
        step.action == BleScriptAction::kWriteCommand || step.action == BleScriptAction::kRead;
    if (targets) {
        allowed.insert(allowed.end(), {"handle", "characteristic"});
        // Both present or both absent fails, which leaves exactly one.
        if (reader.has("handle") == reader.has("characteristic")) {
            reader.fail("", "needs exactly one of \"handle\" and \"characteristic\"");
        }
        if (reader.has("handle")) {
            step.characteristic.handle = static_cast<uint16_t>(reader.integer("handle", 1, 0xFFFF));
            // The text keeps the handle in decimal for messages.
            step.characteristic.text = std::to_string(step.characteristic.handle);
        } else {
            auto ref = parse_ble_characteristic(reader.string("characteristic"));
            if (!ref) {
                reader.fail("characteristic", "not a handle, UUID or known characteristic name");
            }
            step.characteristic = *ref;
        }
    }
    if (step.action == BleScriptAction::kSubscribe) {
        allowed.push_back("mode");
        // An absent mode means notify; "indicate" is index 1.
        step.indicate = reader.has("mode") && reader.choice("mode", {"notify", "indicate"}) == 1;
    }
    if (step.action == BleScriptAction::kWrite || step.action == BleScriptAction::kWriteCommand) {
        allowed.push_back("hex");
        auto data = parse_hex(reader.string("hex"));
        // One write carries 1 to 512 bytes.
        if (!data || data->empty() || data->size() > 512) {
            reader.fail("hex", "expected 1 to 512 bytes as hexadecimal digits");
        }
        step.data = *data;
    }
    if (step.action == BleScriptAction::kMtu) {
        allowed.push_back("mtu");
        // An mtu step without "mtu" gets 0; when "mtu" is given it must lie in 23..517.
        step.mtu = static_cast<uint16_t>(reader.integer_or("mtu", 23, 517, 0));
    }
    // Runs last, once allowed is complete for this action.
    reader.allow_only(allowed);
    return step;
}

WorldBleCentral read_central(const WorldReader& reader, size_t index) {
    reader.allow_only({"name", "address", "address_type", "privacy", "irk", "mtu", "le_2m_phy",
                       "data_length_extension", "secure_connections", "connection_interval",
                       "supervision_timeout", "packets_per_event", "confirm_indications",
                       "answer_phy_update", "pair_on_security_request", "script"});
    WorldBleCentral central;
    // Default names follow the position: index 0 gives "central" and index 1 gives "central2".
    central.name =
        reader.string_or("name", index == 0 ? "central" : "central" + std::to_string(index + 1));
    // Names are compared across centrals in read_world_ble; they may not contain blanks or '@'.
    if (central.name.empty() || central.name.size() > 32 ||
        central.name.find_first_of(" \t@") != std::string::npos) {
        reader.fail("name", "1 to 32 characters, no blanks or '@'");
    }
    if (reader.has("address")) {
        auto address = parse_ble_address(reader.string("address"));
        if (!address) {
            reader.fail("address", "expected an address like C0:FF:EE:00:00:01");
        }
        central.address = *address;
    } else {
        // Without an address, the first stored byte (the last pair in text form) is the position
        // plus one, so the second central's address ends in :02.
        central.address[0] = static_cast<uint8_t>(index + 1);
    }
    central.random_address =
        reader.has("address_type") && reader.choice("address_type", {"public", "random"}) == 1;
    // address[5] is the first pair as written, so with a random type C0:FF:EE:00:00:01 passes and
    // 40:FF:EE:00:00:01 fails; the test also covers the default address.
    if (central.random_address && (central.address[5] & 0xC0) != 0xC0) {
        reader.fail("address", "a static random address has its two top bits set");
    }
    central.privacy = reader.boolean_or("privacy", false);
    if (reader.has("irk")) {
        auto irk = parse_hex(reader.string("irk"));
        if (!irk || irk->size() != 16) {
            reader.fail("irk", "expected 32 hexadecimal digits");
        }
        std::copy(irk->begin(), irk->end(), central.irk.begin());
    }
    central.mtu = static_cast<uint16_t>(reader.integer_or("mtu", 23, 517, 247));
    central.le_2m_phy = reader.boolean_or("le_2m_phy", true);
    central.data_length_extension = reader.boolean_or("data_length_extension", true);
    central.secure_connections = reader.boolean_or("secure_connections", true);
    central.connection_interval =
        static_cast<uint16_t>(reader.integer_or("connection_interval", 6, 3200, 24));
    central.supervision_timeout =
        static_cast<uint16_t>(reader.integer_or("supervision_timeout", 10, 3200, 500));
    central.packets_per_event =
        static_cast<uint8_t>(reader.integer_or("packets_per_event", 1, 32, 4));
    central.confirm_indications = reader.boolean_or("confirm_indications", true);
    central.answer_phy_update = reader.boolean_or("answer_phy_update", true);
    central.pair_on_security_request = reader.boolean_or("pair_on_security_request", true);
    // Steps keep array order; an absent script leaves the list empty.
    for (const WorldReader& step : reader.array("script")) {
        central.script.push_back(read_step(step));
    }
    return central;
}

}  // namespace

std::optional<BleAddress> parse_ble_address(const std::string& text) {
    auto mac = parse_mac(text);
    if (!mac) {
        return std::nullopt;
    }
    BleAddress address;
    // Text runs most significant byte first and storage least first: "C0:FF:EE:00:00:01" gives
    // address[0] = 0x01 and address[5] = 0xC0.
    std::reverse_copy(mac->begin(), mac->end(), address.begin());
    return address;
}

std::string format_ble_address(const BleAddress& address) {
    char text[18];
    // Prints in reverse storage order with upper-case digits, undoing parse_ble_address.
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", address[5], address[4],
                  address[3], address[2], address[1], address[0]);
    return text;
}

std::optional<std::vector<uint8_t>> ble_known_characteristic(const std::string& name) {
    const std::string key = squeeze(name);
    for (const KnownCharacteristic& known : kKnown) {
        if (key == known.name) {
            // The comparison uses the squeezed name, so spacing, case and punctuation do not
            // matter.
            return parse_uuid(known.uuid);
        }
    }
    return std::nullopt;
}

std::optional<BleCharacteristicRef> parse_ble_characteristic(const std::string& text) {
    BleCharacteristicRef ref;
    ref.text = text;
    // UUID forms are tried first, so exactly four hex digits, such as "1234", always read as a
    // 16-bit UUID, never as handle 1234.
    if (auto uuid = parse_uuid(text)) {
        ref.uuid = *uuid;
        return ref;
    }
    if (auto uuid = ble_known_characteristic(text)) {
        ref.uuid = *uuid;
        return ref;
    }
    char* end = nullptr;
    // Base 0 accepts decimal, 0x hex or leading-zero octal; the first character must be a digit
    // and nothing may follow, so "0x2A" gives handle 42.
    const unsigned long handle = std::strtoul(text.c_str(), &end, 0);
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) && *end == '\0' &&
        handle >= 1 && handle <= 0xFFFF) {
        ref.handle = static_cast<uint16_t>(handle);
        return ref;
    }
    return std::nullopt;
}

std::vector<uint8_t> ble_uuid_from_16(uint16_t value) {
    std::vector<uint8_t> uuid(kBaseUuid.begin(), kBaseUuid.end());
    // Big-endian into bytes 2 and 3, matching the 16-bit form in parse_uuid.
    uuid[2] = static_cast<uint8_t>(value >> 8);
    uuid[3] = static_cast<uint8_t>(value);
    return uuid;
}

std::string format_ble_uuid(const std::vector<uint8_t>& uuid) {
    if (uuid.size() != 16) {
        return "?";
    }
    // Bytes 0 and 1 must be zero and bytes 4 to 15 must match the base, so only UUIDs built from a
    // 16-bit short form print as four digits.
    const bool base = std::equal(uuid.begin() + 4, uuid.end(), kBaseUuid.begin() + 4) &&
                      uuid[0] == 0 && uuid[1] == 0;
    char text[40];
    if (base) {
        std::snprintf(text, sizeof(text), "%02X%02X", uuid[2], uuid[3]);
        return text;
    }
    std::string out;
    for (size_t i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        std::snprintf(text, sizeof(text), "%02X", uuid[i]);
        out += text;
    }
    return out;
}

bool read_world_ble(const nlohmann::json& section, WorldBle* ble, std::string* error) {
    *ble = WorldBle{};
    try {
        // A null section, meaning no "ble" in the file, keeps every default.
        if (!section.is_null()) {
            WorldReader reader(section, "ble");
            reader.allow_only({"address", "centrals"});
            if (reader.has("address")) {
                auto address = parse_ble_address(reader.string("address"));
                if (!address) {
                    reader.fail("address", "expected an address like 02:4F:53:00:00:02");
                }
                ble->address = *address;
            }
            std::vector<WorldReader> centrals = reader.array("centrals");
            for (size_t i = 0; i < centrals.size(); ++i) {
                ble->centrals.push_back(read_central(centrals[i], i));
                // Each new name is checked against the ones before it, so of two equal names the
                // later one is reported.
                for (size_t j = 0; j < i; ++j) {
                    if (ble->centrals[j].name == ble->centrals[i].name) {
                        centrals[i].fail("name", "\"" + ble->centrals[i].name + "\" is taken");
                    }
                }
            }
        }
    } catch (const WorldError& e) {
        *error = e.what();
        // On failure *ble may already hold the centrals read so far.
        return false;
    }
    if (ble->centrals.empty()) {
        // With no centrals listed, one default central is added, so a successful read yields at
        // least one.
        ble->centrals.emplace_back();
    }
    return true;
}

}  // namespace nwp
