// The light patterns: one constant record of operations and timing per preset.
#pragma once

#include <cstdint>

#include "status_lights/status_lights.h"

struct StatusLightsPresetBase {
    void* (*alloc)(const Color* color);
    void (*free)(void* instance);
    // One step: the colour to show now.
    void (*run)(void* instance, Color* out);
    uint32_t period_ms;
    uint32_t repeat_count;  // steps after which the preset ends; 0 = never
    bool override_brightness;
};

extern const StatusLightsPresetBase status_lights_preset_static_color;
extern const StatusLightsPresetBase status_lights_preset_fade;
extern const StatusLightsPresetBase status_lights_preset_rainbow_gradient;
extern const StatusLightsPresetBase status_lights_preset_blink;
extern const StatusLightsPresetBase status_lights_preset_notification;

// By StatusLightsPreset; Off has no record.
extern const StatusLightsPresetBase* const status_lights_preset_list[StatusLightsPresetsCount];

// The PWM duty (0..65535) for a colour component at `brightness` (clamped to 0..1). Any lit
// component stays visibly on even at brightness 0.
uint16_t status_lights_scale(uint8_t component, float brightness);
