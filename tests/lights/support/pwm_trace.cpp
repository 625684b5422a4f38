/*
 * Records every PWM driver call in one process-wide list, stamped with teko_get_tick(), then
 * forwards it to the real driver so the chip model still sees it. pwm_duties() copies out just the
 * rgb entries. to_string() renders a call as its tick, its kind and, for rgb, the duties: tick 12
 * with 100,0,50 gives "12 rgb 100,0,50".
 */
#include "pwm_trace.h"

#include "teko/core/thread.h"

namespace lights_test {
namespace {

std::vector<PwmCall> calls;

void record(PwmCall::Kind kind, uint16_t red = 0, uint16_t green = 0, uint16_t blue = 0) {
    calls.push_back({teko_get_tick(), kind, red, green, blue});
}

}  // namespace

std::vector<PwmCall>& pwm_trace() {
    return calls;
}

void pwm_trace_clear() {
    calls.clear();
}

std::vector<PwmCall> pwm_duties() {
    std::vector<PwmCall> duties;
    for (const PwmCall& call : calls) {
        if (call.kind == PwmCall::Kind::kRgb) {
            duties.push_back(call);
        }
    }
    return duties;
}

std::string to_string(const PwmCall& call) {
    // Indexed by the Kind value, so the order must stay kStart, kStop, kRgb.
    const char* kinds[] = {"start", "stop", "rgb"};
    std::string text = std::to_string(call.tick) + " " + kinds[static_cast<int>(call.kind)];
    if (call.kind == PwmCall::Kind::kRgb) {
        text += " " + std::to_string(call.red) + "," + std::to_string(call.green) + "," +
                std::to_string(call.blue);
    }
    return text;
}

}  // namespace lights_test

using lights_test::PwmCall;

extern "C" {
void __real__Z18teko_hal_pwm_startv();
void __real__Z17teko_hal_pwm_stopv();
void __real__Z20teko_hal_pwm_set_rgbttt(uint16_t red, uint16_t green, uint16_t blue);

// Under the linker's --wrap, calls to the driver land in these __wrap_ functions, and the __real_
// symbols reach the original ones. Recording first stamps the tick before the driver runs.
void __wrap__Z18teko_hal_pwm_startv() {
    lights_test::record(PwmCall::Kind::kStart);
    __real__Z18teko_hal_pwm_startv();
}

void __wrap__Z17teko_hal_pwm_stopv() {
    lights_test::record(PwmCall::Kind::kStop);
    __real__Z17teko_hal_pwm_stopv();
}

void __wrap__Z20teko_hal_pwm_set_rgbttt(uint16_t red, uint16_t green, uint16_t blue) {
    lights_test::record(PwmCall::Kind::kRgb, red, green, blue);
    __real__Z20teko_hal_pwm_set_rgbttt(red, green, blue);
}
}
