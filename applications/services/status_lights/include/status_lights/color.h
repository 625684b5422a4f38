// Colours of the status LED: 8-bit RGB with an alpha byte that rides along, and HSV for the
// presets that walk the hue circle.
#pragma once

#include <cstdint>

// In memory b, g, r, a: read as a little-endian word it is 0xAARRGGBB.
struct Color {
    uint8_t b;
    uint8_t g;
    uint8_t r;
    uint8_t a;
};
static_assert(sizeof(Color) == 4);

struct ColorHsv {
    uint8_t h;
    uint8_t s;
    uint8_t v;
    uint8_t a;
};
static_assert(sizeof(ColorHsv) == 4);

// Integer conversion over six hue regions of 43 steps; alpha is copied through.
Color color_hsv_to_rgb(ColorHsv hsv);
