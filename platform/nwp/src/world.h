// The world a simulated device lives in, read from a JSON file (sim/worlds/): one object whose
// members are sections, each owned by a part of the network-processor stand-in:
//
//   "description"  free text
//   "wifi"         access points, timings and scripted link events (world_wifi.h)
//   "keys"         initial key store and object store (flash_world.h)
//   "ble"          the simulated central
//   "identity"     firmware version, addresses, boot record
//
// A part reads its own section when the device is assembled and reports what is wrong with it;
// a bad file never stops the simulator with anything but a clear message.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nwp {

class World {
  public:
    // Reads `path` (empty: the default world). Nullopt, with `error` saying where and what, when
    // the file cannot be read, is not JSON, or has a member that is no known section.
    static std::optional<World> load(const std::string& path, std::string* error);
    // The same from text; `origin` names it in messages.
    static std::optional<World> parse(std::string_view text, const std::string& origin,
                                      std::string* error);
    // sim/worlds/default.json of this source tree.
    static std::string default_path();

    // The section, or null when the file has none (every part then uses its defaults).
    const nlohmann::json& section(const std::string& name) const;
    const std::string& origin() const { return origin_; }

  private:
    nlohmann::json document_;
    std::string origin_;
};

// What a section reader throws; the text names the member ("wifi.access_points[2].ssid: ...").
class WorldError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Typed, checked access to one JSON object of a section, with the member path for messages.
// Readers throw WorldError.
class WorldReader {
  public:
    WorldReader(const nlohmann::json& object, std::string path);

    bool has(const char* name) const;
    std::string string(const char* name) const;
    std::string string_or(const char* name, const std::string& fallback) const;
    int64_t integer(const char* name, int64_t low, int64_t high) const;
    int64_t integer_or(const char* name, int64_t low, int64_t high, int64_t fallback) const;
    bool boolean_or(const char* name, bool fallback) const;
    // One of `choices`; returns its index.
    size_t choice(const char* name, const std::vector<std::string>& choices) const;
    // A MAC address written "aa:bb:cc:dd:ee:ff".
    std::array<uint8_t, 6> mac(const char* name) const;
    std::vector<WorldReader> array(const char* name) const;
    // Fails on members not in `known`, so that a misspelt one does not pass unnoticed.
    void allow_only(const std::vector<std::string>& known) const;

    [[noreturn]] void fail(const std::string& member, const std::string& message) const;
    const std::string& path() const { return path_; }

  private:
    const nlohmann::json& member(const char* name) const;

    const nlohmann::json& object_;
    std::string path_;
};

std::optional<std::array<uint8_t, 6>> parse_mac(const std::string& text);
std::string format_mac(const uint8_t* mac);

}  // namespace nwp
