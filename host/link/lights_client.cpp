/*
 * Maps preset and colour names to values, encodes the six-byte commands of the status-lights
 * channel, and sends them through LightsClient. Every command starts with a command byte; a
 * run-preset command carries the preset and a colour in blue, green, red, alpha order, and a
 * brightness command carries a percentage followed by four zero bytes. Lookups are linear scans
 * over small constant tables and compare names without regard to ASCII case.
 */
#include "ostrel/link/lights_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "ostrel/link/frame.h"

namespace ostrel::lights {
namespace {

// The first byte of every command selects which of the two it is.
constexpr uint8_t kCommandRunPreset = 0;
constexpr uint8_t kCommandSetBrightness = 1;

struct PresetName {
    Preset preset;
    std::string_view name;
    std::string_view firmware_name;
};

// One entry per preset, each accepted under a short name and a firmware name; this order is the
// order preset_names lists them in.
constexpr PresetName kPresetNames[kPresetCount] = {
    {Preset::kOff, "off", "Off"},       {Preset::kStaticColor, "static", "StaticColor"},
    {Preset::kFade, "fade", "Fade"},    {Preset::kRainbowGradient, "rainbow", "RainbowGradient"},
    {Preset::kBlink, "blink", "Blink"}, {Preset::kNotification, "notification", "Notification"},
};

struct NamedColour {
    std::string_view name;
    Rgb colour;
};

// Checked before any hex parsing. The alpha is left to Rgb's default, which the tests expect to be
// 255.
constexpr NamedColour kNamedColours[] = {
    {"red", {255, 0, 0}},       {"green", {0, 255, 0}},    {"blue", {0, 0, 255}},
    {"white", {255, 255, 255}}, {"orange", {255, 165, 0}}, {"black", {0, 0, 0}},
};

// Case-insensitive and length-sensitive: "Off" matches "off", "of" does not, and an empty name
// matches no table entry.
bool same_text(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Strips one prefix at most, so "#0x123456" keeps its "0x" and later fails the length check.
std::string_view strip_hex_prefix(std::string_view text) {
    if (text.starts_with('#')) {
        return text.substr(1);
    }
    if (text.starts_with("0x") || text.starts_with("0X")) {
        return text.substr(2);
    }
    return text;
}

}  // namespace

std::string_view preset_name(Preset preset) {
    for (const PresetName& entry : kPresetNames) {
        if (entry.preset == preset) {
            return entry.name;
        }
    }
    // Only for a value that no table entry carries.
    return "";
}

std::optional<Preset> preset_from_name(std::string_view name) {
    for (const PresetName& entry : kPresetNames) {
        if (same_text(name, entry.name) || same_text(name, entry.firmware_name)) {
            return entry.preset;
        }
    }
    return std::nullopt;
}

std::string preset_names() {
    std::string names;
    for (const PresetName& entry : kPresetNames) {
        names += names.empty() ? "" : "|";
        names += entry.name;
    }
    return names;
}

// After an optional "#", "0x" or "0X", exactly six hex digits are required, and from_chars must
// consume them all. "ff8000" gives 0xFF8000: red 255, green 128, blue 0, alpha 255. A leading "-"
// fails because from_chars takes no sign for an unsigned type.
std::optional<Rgb> parse_colour(std::string_view text) {
    for (const NamedColour& entry : kNamedColours) {
        if (same_text(text, entry.name)) {
            return entry.colour;
        }
    }
    const std::string_view hex = strip_hex_prefix(text);
    if (hex.size() != 6) {
        return std::nullopt;
    }
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    if (error != std::errc() || end != hex.data() + hex.size()) {
        return std::nullopt;
    }
    // The alpha is always 255 for a parsed hex colour.
    return Rgb{static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
               static_cast<uint8_t>(value), 255};
}

Command encode_run_preset(Preset preset, Rgb colour) {
    // The colour travels in the firmware's memory order: blue, green, red, alpha.
    return {kCommandRunPreset, static_cast<uint8_t>(preset), colour.blue, colour.green, colour.red,
            colour.alpha};
}

std::optional<Command> encode_set_brightness(unsigned percent) {
    // 100 is accepted, 101 is refused, so a percentage never wraps in the one byte it travels in.
    if (percent > kBrightnessMax) {
        return std::nullopt;
    }
    return Command{kCommandSetBrightness, static_cast<uint8_t>(percent), 0, 0, 0, 0};
}

void LightsClient::open() {
    link_.open_channel(static_cast<uint8_t>(link::Channel::kStatusLights));
}

bool LightsClient::firmware_ready() const {
    return link_.firmware_channel_ready(static_cast<uint8_t>(link::Channel::kStatusLights));
}

// Sends without checking firmware_ready(); the link decides whether the frame goes out now or
// waits.
void LightsClient::run_preset(Preset preset, Rgb colour) {
    const Command command = encode_run_preset(preset, colour);
    link_.send(static_cast<uint8_t>(link::Channel::kStatusLights), command);
}

bool LightsClient::set_brightness(unsigned percent) {
    const auto command = encode_set_brightness(percent);
    if (!command) {
        return false;
    }
    link_.send(static_cast<uint8_t>(link::Channel::kStatusLights), *command);
    return true;
}

}  // namespace ostrel::lights
