// The StatusLights channel (3) from the main processor's side: the firmware's light presets and
// brightness, as six-byte commands. The firmware never answers on this channel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/link/link.h"

namespace ostrel::lights {

enum class Preset : uint8_t {
    kOff = 0,
    kStaticColor = 1,
    kFade = 2,
    kRainbowGradient = 3,
    kBlink = 4,
    kNotification = 5,
};
inline constexpr uint8_t kPresetCount = 6;
inline constexpr uint8_t kBrightnessMax = 100;

// "off", "static", "fade", "rainbow", "blink", "notification".
std::string_view preset_name(Preset preset);
// Also accepts the firmware's own names ("StaticColor", "RainbowGradient"), in any case.
std::optional<Preset> preset_from_name(std::string_view name);
// Every preset name, joined by "|", for help texts.
std::string preset_names();

struct Rgb {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    uint8_t alpha = 255;
    bool operator==(const Rgb&) const = default;
};

// "ff8000", "#ff8000", "0xff8000", or one of red, green, blue, white, orange, black.
std::optional<Rgb> parse_colour(std::string_view text);

using Command = std::array<uint8_t, 6>;
Command encode_run_preset(Preset preset, Rgb colour);
// Null when `percent` is above 100.
std::optional<Command> encode_set_brightness(unsigned percent);

// Sends lights commands over a link. The firmware takes them only once it has announced the
// channel (firmware_ready()).
class LightsClient {
  public:
    explicit LightsClient(link::Link& link) : link_(link) {}

    // Announces the channel to the firmware.
    void open();
    bool firmware_ready() const;
    void run_preset(Preset preset, Rgb colour = {});
    // False (and nothing sent) when `percent` is above 100.
    bool set_brightness(unsigned percent);

  private:
    link::Link& link_;
};

}  // namespace ostrel::lights
