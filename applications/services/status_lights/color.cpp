/*
 * Converts HSV to RGB in integer steps. The hue is split into regions of 43 steps, and the
 * position within a region is scaled by 6 to 0..252. Scaled products give the falling (q) and
 * rising (t) channel values and the floor value (p). For example, h=21, s=v=255 gives region 0 and
 * remainder 126; then t=(255*(255-((255*129)>>8)))>>8=126 and p=0, so the colour is (255,126,0).
 */
#include "status_lights/color.h"

namespace {

constexpr uint32_t kHueRegionSize = 43;

// Dividing by 256 rather than 255 makes full values come out one short. At h=43,
// q=(255*255)>>8=254, so red is 254.
uint8_t scale_down(uint32_t value) {
    return static_cast<uint8_t>(value >> 8);
}

}  // namespace

Color color_hsv_to_rgb(ColorHsv hsv) {
    Color rgb{};
    rgb.a = hsv.a;
    // With no saturation every channel is simply the value.
    if (hsv.s == 0) {
        rgb.r = rgb.g = rgb.b = hsv.v;
        return rgb;
    }
    const uint32_t v = hsv.v;
    const uint32_t s = hsv.s;
    // For h from 0 to 255 the region is 0..5. For example, h=255 gives region 5 and remainder 240,
    // so q=15 and the colour is (255,0,15).
    const uint32_t region = hsv.h / kHueRegionSize;
    const uint32_t remainder = (hsv.h - region * kHueRegionSize) * 6;
    const uint8_t p = scale_down(v * (255 - s));
    const uint8_t q = scale_down(v * (255 - ((s * remainder) >> 8)));
    const uint8_t t = scale_down(v * (255 - ((s * (255 - remainder)) >> 8)));
    const uint8_t value = hsv.v;
    switch (region) {
        case 0:
            rgb.r = value, rgb.g = t, rgb.b = p;
            break;
        case 1:
            rgb.r = q, rgb.g = value, rgb.b = p;
            break;
        case 2:
            rgb.r = p, rgb.g = value, rgb.b = t;
            break;
        case 3:
            rgb.r = p, rgb.g = q, rgb.b = value;
            break;
        case 4:
            rgb.r = t, rgb.g = p, rgb.b = value;
            break;
        // Region 5 is the only value that reaches this branch.
        default:
            rgb.r = value, rgb.g = p, rgb.b = q;
            break;
    }
    return rgb;
}
