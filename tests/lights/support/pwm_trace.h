// Records every call the firmware makes to the LED's PWM driver (start, stop, duties), with the
// tick it happened at, while still driving the chip model. Linked with --wrap for the three calls
// (see tests/lights/CMakeLists.txt).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lights_test {

struct PwmCall {
    enum class Kind : uint8_t { kStart, kStop, kRgb };
    uint32_t tick;
    Kind kind;
    uint16_t red;
    uint16_t green;
    uint16_t blue;
    bool operator==(const PwmCall&) const = default;
};

// Every call since the last clear.
std::vector<PwmCall>& pwm_trace();
void pwm_trace_clear();
// The duty calls only.
std::vector<PwmCall> pwm_duties();
std::string to_string(const PwmCall& call);

}  // namespace lights_test
