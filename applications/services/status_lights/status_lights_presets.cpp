/*
 * Defines each light pattern as a constant StatusLightsPresetBase. Its alloc builds a per-run
 * instance from the requested colour, its run advances that instance one step and writes the
 * colour to show, and its free releases it. status_lights_preset_list maps StatusLightsPreset
 * values to these records. status_lights_scale turns a component and brightness into a PWM duty
 * through a gamma curve with a small floor.
 */
#include "status_lights_presets.h"

#include <cmath>
#include <cstdlib>

#include "teko/core/check.h"

namespace {

template <typename Instance>
Instance* instance_of(void* instance) {
    // Halts on a null instance, so every run function needs a successful alloc first.
    teko_check(instance != nullptr);
    return static_cast<Instance*>(instance);
}

template <typename Instance>
void* alloc_instance() {
    // calloc zeroes the instance, so Fade's tick, RainbowGradient's fields and Blink's is_on start
    // at 0 or false without explicit setup.
    return calloc(1, sizeof(Instance));
}

void free_instance(void* instance) {
    teko_check(instance != nullptr);
    free(instance);
}

// ---- StaticColor ----

struct StaticColor {
    Color color;
};

void* static_color_alloc(const Color* color) {
    teko_check(color != nullptr);
    auto* instance = static_cast<StaticColor*>(alloc_instance<StaticColor>());
    instance->color = *color;
    return instance;
}

void static_color_run(void* instance, Color* out) {
    *out = instance_of<StaticColor>(instance)->color;
}

// ---- Fade ----

// A triangle of 256 steps: 1, 2, ..., 128, 127, ..., 0. Each channel of the colour counts only
// as on (>= 128) or off.
struct Fade {
    uint8_t tick;
    Color color;
};

constexpr uint8_t kFadeHalf = 128;

void* fade_alloc(const Color* color) {
    teko_check(color != nullptr);
    auto* instance = static_cast<Fade*>(alloc_instance<Fade>());
    instance->color = *color;
    return instance;
}

void fade_run(void* instance, Color* out) {
    auto* fade = instance_of<Fade>(instance);
    // Tick 0 gives level 1, tick 127 gives 128, tick 128 gives 127 and tick 255 gives 0. The
    // uint8_t tick then wraps to 0 and the 256-step cycle repeats.
    const uint8_t level = fade->tick < kFadeHalf ? static_cast<uint8_t>(fade->tick + 1)
                                                 : static_cast<uint8_t>(255 - fade->tick);
    fade->tick = static_cast<uint8_t>(fade->tick + 1);
    // Shifting by 7 leaves 1 for components 128..255 and 0 below. With colour (200, 100, 255), red
    // and blue follow the level and green stays 0.
    out->r = static_cast<uint8_t>((fade->color.r >> 7) * level);
    out->g = static_cast<uint8_t>((fade->color.g >> 7) * level);
    out->b = static_cast<uint8_t>((fade->color.b >> 7) * level);
}

// ---- RainbowGradient ----

// Walks the hue circle at a fixed, dim value; the requested colour plays no part.
struct RainbowGradient {
    ColorHsv color;
};

constexpr uint8_t kRainbowSaturation = 255;
constexpr uint8_t kRainbowValue = 16;

void* rainbow_gradient_alloc(const Color* /*color*/) {
    auto* instance = static_cast<RainbowGradient*>(alloc_instance<RainbowGradient>());
    instance->color = {.h = 0, .s = kRainbowSaturation, .v = kRainbowValue, .a = 0};
    return instance;
}

void rainbow_gradient_run(void* instance, Color* out) {
    auto* rainbow = instance_of<RainbowGradient>(instance);
    // Hue is raised before conversion, so the first step shows hue 1, and hue 0 returns on the
    // 256th step when the byte wraps.
    rainbow->color.h = static_cast<uint8_t>(rainbow->color.h + 1);
    *out = color_hsv_to_rgb(rainbow->color);
}

// ---- Blink and Notification ----

// The colour first, for one period, then black for one period.
struct Blink {
    Color color;
    bool is_on;
};

void* blink_alloc(const Color* color) {
    teko_check(color != nullptr);
    auto* instance = static_cast<Blink*>(alloc_instance<Blink>());
    instance->color = *color;
    return instance;
}

void blink_run(void* instance, Color* out) {
    auto* blink = instance_of<Blink>(instance);
    *out = blink->is_on ? Color{.b = 0, .g = 0, .r = 0, .a = 255} : blink->color;
    blink->is_on = !blink->is_on;
}

constexpr float kGammaExponent = 1.85f;
constexpr float kComponentToDuty = 257.0f;  // 255 * 257 = 65535
// Added after scaling so a lit component never reaches duty 0: at brightness 0, a component of 10
// gives 0 + 4 + 0.5, truncated to 4.
constexpr float kDutyFloor = 4.0f;
constexpr float kDutyMax = 65535.0f;

}  // namespace

const StatusLightsPresetBase status_lights_preset_static_color = {
    .alloc = static_color_alloc,
    .free = free_instance,
    .run = static_color_run,
    .period_ms = 1000,
    .repeat_count = 0,
    .override_brightness = false,
};

const StatusLightsPresetBase status_lights_preset_fade = {
    .alloc = fade_alloc,
    .free = free_instance,
    .run = fade_run,
    .period_ms = 10,
    .repeat_count = 0,
    .override_brightness = false,
};

const StatusLightsPresetBase status_lights_preset_rainbow_gradient = {
    .alloc = rainbow_gradient_alloc,
    .free = free_instance,
    .run = rainbow_gradient_run,
    .period_ms = 16,
    .repeat_count = 0,
    .override_brightness = false,
};

const StatusLightsPresetBase status_lights_preset_blink = {
    .alloc = blink_alloc,
    .free = free_instance,
    .run = blink_run,
    .period_ms = 500,
    .repeat_count = 0,
    .override_brightness = false,
};

// Three blinks at full brightness, ending dark.
const StatusLightsPresetBase status_lights_preset_notification = {
    .alloc = blink_alloc,
    .free = free_instance,
    .run = blink_run,
    .period_ms = 500,
    .repeat_count = 6,
    .override_brightness = true,
};

// Indexed by StatusLightsPreset, so entries must follow the enum order; the null Off entry is what
// run_preset treats as stop.
const StatusLightsPresetBase* const status_lights_preset_list[StatusLightsPresetsCount] = {
    nullptr,
    &status_lights_preset_static_color,
    &status_lights_preset_fade,
    &status_lights_preset_rainbow_gradient,
    &status_lights_preset_blink,
    &status_lights_preset_notification,
};

uint16_t status_lights_scale(uint8_t component, float brightness) {
    // A dark component returns 0 and skips the floor.
    if (component == 0) {
        return 0;
    }
    // Written as a negated comparison so that NaN also falls to 0.
    if (!(brightness > 0.0f)) {
        brightness = 0.0f;
    } else if (brightness > 1.0f) {
        brightness = 1.0f;
    }
    // Component 128 at brightness 1 gives 128 * 257 + 4 + 0.5 = 32900.5, truncated to 32900. At
    // brightness 0.5 the factor 0.5^1.85 is about 0.277, giving 18183 for component 255.
    const float duty =
        static_cast<float>(component) * (powf(brightness, kGammaExponent) * kComponentToDuty) +
        kDutyFloor + 0.5f;
    if (duty <= 0.0f) {
        return 0;
    }
    // Because of the floor, component 255 at brightness 1 yields 65539.5, which is capped here to
    // 65535.
    if (duty > kDutyMax) {
        return 65535;
    }
    return static_cast<uint16_t>(duty);
}
