// The status lights service: plays one light pattern (a preset) at a time on the RGB status LED,
// scaled by a global brightness and put through a gamma curve. The other side asks for patterns on
// the Intercom channel StatusLights; local services use the record "status_lights".
#pragma once

#include <cstdint>

#include "status_lights/color.h"

enum StatusLightsPreset : uint8_t {
    StatusLightsPresetOff = 0,
    StatusLightsPresetStaticColor = 1,
    StatusLightsPresetFade = 2,
    StatusLightsPresetRainbowGradient = 3,
    StatusLightsPresetBlink = 4,
    StatusLightsPresetNotification = 5,
    StatusLightsPresetsCount = 6,
};

enum StatusLightsCommandId : uint8_t {
    StatusLightsCommandIdRunPreset = 0,
    StatusLightsCommandIdSetBrightness = 1,
    StatusLightsCommandIdMax = 2,
};

// The message of the StatusLights channel and of the service's command queue.
struct __attribute__((packed)) StatusLightsCommand {
    StatusLightsCommandId id;
    union __attribute__((packed)) {
        struct __attribute__((packed)) {
            StatusLightsPreset preset;
            Color color;
        } run_preset;
        struct __attribute__((packed)) {
            uint8_t brightness;  // percent, 0..100
        } set_brightness;
    };
};
static_assert(sizeof(StatusLightsCommand) == 6);

inline constexpr uint8_t kStatusLightsBrightnessMax = 100;

struct StatusLights;

// The service thread's entry ("StatusLightsSrv").
int32_t status_lights_srv(void* context);

// Queues a RunPreset for the service thread (waiting for room as long as needed) and returns.
void status_lights_run_preset(StatusLights* instance, StatusLightsPreset preset, Color color);
