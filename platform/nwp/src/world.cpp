/*
 * Loads the world file and gives section readers checked access to it. World::load reads the file,
 * and World::parse accepts only a JSON object whose member names are all known sections; their
 * contents are left to the parts that own them. Each part wraps its section in a WorldReader,
 * whose getters check presence, type and range and throw WorldError carrying the dotted member
 * path. The caller catches that error and turns it into its own error text. A WorldReader holds a
 * reference, so the JSON it reads must outlive it.
 */
#include "world.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace nwp {
namespace {

// Every top-level member must be one of these; the same list feeds the error message.
const std::vector<std::string> kSections = {"description", "wifi", "keys", "ble", "identity"};

std::string join(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        // Puts ", " before every word but the first: {"a", "b"} gives "a, b".
        text += (text.empty() ? "" : ", ") + word;
    }
    return text;
}

std::string type_name(const nlohmann::json& value) {
    return value.type_name();
}

}  // namespace

std::optional<World> World::load(const std::string& path, std::string* error) {
    // An empty path selects the built-in default; the chosen path then names the file in every
    // message.
    const std::string file = path.empty() ? default_path() : path;
    std::ifstream stream(file);
    if (!stream) {
        *error = file + ": cannot be read";
        return std::nullopt;
    }
    std::ostringstream text;
    // The whole file is read first so that parse can report errors against the file name.
    text << stream.rdbuf();
    return parse(text.str(), file, error);
}

std::optional<World> World::parse(std::string_view text, const std::string& origin,
                                  std::string* error) {
    World world;
    world.origin_ = origin;
    try {
        world.document_ = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& failure) {
        // Syntax errors, and numbers too large for a double ("1e9999"), are both bad files.
        *error = origin + ": not valid JSON: " + failure.what();
        return std::nullopt;
    }
    // A top-level array or scalar is rejected before any section name is looked at.
    if (!world.document_.is_object()) {
        *error = origin + ": the world must be a JSON object of sections";
        return std::nullopt;
    }
    // Only names are checked here, and the first unknown name fails the whole load.
    for (const auto& [name, value] : world.document_.items()) {
        if (std::find(kSections.begin(), kSections.end(), name) == kSections.end()) {
            *error = origin + ": unknown section \"" + name + "\" (known: " + join(kSections) + ")";
            return std::nullopt;
        }
    }
    return world;
}

std::string World::default_path() {
    return OSTREL_DEFAULT_WORLD;
}

const nlohmann::json& World::section(const std::string& name) const {
    // A default-constructed json is null, so a missing section reads as null, which
    // read_world_ble, for one, treats as use-the-defaults.
    static const nlohmann::json kAbsent;
    auto it = document_.find(name);
    return it == document_.end() ? kAbsent : *it;
}

WorldReader::WorldReader(const nlohmann::json& object, std::string path)
    : object_(object), path_(std::move(path)) {
    // Throwing here lets every getter assume an object.
    if (!object_.is_object()) {
        throw WorldError(path_ + ": expected an object, found " + type_name(object_));
    }
}

void WorldReader::fail(const std::string& member, const std::string& message) const {
    // With path "wifi" and member "ssid" this gives "wifi.ssid: missing"; an empty member gives
    // just "wifi: ...".
    throw WorldError(path_ + (member.empty() ? "" : "." + member) + ": " + message);
}

bool WorldReader::has(const char* name) const {
    return object_.contains(name);
}

const nlohmann::json& WorldReader::member(const char* name) const {
    auto it = object_.find(name);
    if (it == object_.end()) {
        // fail never returns, so the end iterator is never dereferenced.
        fail(name, "missing");
    }
    return *it;
}

std::string WorldReader::string(const char* name) const {
    const nlohmann::json& value = member(name);
    if (!value.is_string()) {
        fail(name, "expected a string, found " + type_name(value));
    }
    return value.get<std::string>();
}

std::string WorldReader::string_or(const char* name, const std::string& fallback) const {
    // A member that is present but of the wrong type throws instead of falling back.
    return has(name) ? string(name) : fallback;
}

int64_t WorldReader::integer(const char* name, int64_t low, int64_t high) const {
    const nlohmann::json& value = member(name);
    // Floating values such as 3.0 are rejected even when whole.
    if (!value.is_number_integer()) {
        fail(name, "expected an integer, found " + type_name(value));
    }
    const int64_t number = value.get<int64_t>();
    // A value above INT64_MAX is stored unsigned and would convert to a negative int64, so it is
    // caught before the range test; 9223372036854775808 fails as "out of range".
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        fail(name, "out of range");
    }
    // Both bounds are inclusive.
    if (number < low || number > high) {
        fail(name, std::to_string(number) + " is outside " + std::to_string(low) + ".." +
                       std::to_string(high));
    }
    return number;
}

int64_t WorldReader::integer_or(const char* name, int64_t low, int64_t high,
                                int64_t fallback) const {
    return has(name) ? integer(name, low, high) : fallback;
}

bool WorldReader::boolean_or(const char* name, bool fallback) const {
    if (!has(name)) {
        return fallback;
    }
    const nlohmann::json& value = member(name);
    if (!value.is_boolean()) {
        fail(name, "expected true or false, found " + type_name(value));
    }
    return value.get<bool>();
}

size_t WorldReader::choice(const char* name, const std::vector<std::string>& choices) const {
    const std::string value = string(name);
    auto it = std::find(choices.begin(), choices.end(), value);
    if (it == choices.end()) {
        fail(name, "\"" + value + "\" is not one of " + join(choices));
    }
    return static_cast<size_t>(it - choices.begin());
}

std::array<uint8_t, 6> WorldReader::mac(const char* name) const {
    auto parsed = parse_mac(string(name));
    if (!parsed) {
        fail(name, "expected a MAC address like 02:00:00:00:00:01");
    }
    return *parsed;
}

std::vector<WorldReader> WorldReader::array(const char* name) const {
    std::vector<WorldReader> items;
    // An absent array gives an empty list, not an error.
    if (!has(name)) {
        return items;
    }
    const nlohmann::json& value = member(name);
    if (!value.is_array()) {
        fail(name, "expected an array, found " + type_name(value));
    }
    for (size_t i = 0; i < value.size(); ++i) {
        // Each element reader refers into this object's JSON, and its path gains the index, as in
        // "ble.centrals[1]"; an element that is not an object throws from the constructor.
        items.emplace_back(value[i], path_ + "." + name + "[" + std::to_string(i) + "]");
    }
    return items;
}

void WorldReader::allow_only(const std::vector<std::string>& known) const {
    for (const auto& [name, value] : object_.items()) {
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            fail(name, "unknown member (known: " + join(known) + ")");
        }
    }
}

std::optional<std::array<uint8_t, 6>> parse_mac(const std::string& text) {
    std::array<uint8_t, 6> mac{};
    unsigned parts[6];
    char tail = 0;
    // Needs exactly 17 characters and a sscanf count of 6, since a trailing character would be
    // read by %c and raise the count to 7: "02:00:00:00:00:01" passes.
    if (text.size() != 17 ||
        std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &parts[0], &parts[1], &parts[2],
                    &parts[3], &parts[4], &parts[5], &tail) != 6) {
        return std::nullopt;
    }
    for (size_t i = 0; i < 6; ++i) {
        mac[i] = static_cast<uint8_t>(parts[i]);
    }
    return mac;
}

std::string format_mac(const uint8_t* mac) {
    char text[18];
    // Lower-case digits; 18 bytes hold the 17 characters and the terminator.
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

}  // namespace nwp
