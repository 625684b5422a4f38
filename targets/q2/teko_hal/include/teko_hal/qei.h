// The quadrature decoder for the rotary encoder: signed step counts reported from its interrupt.
#pragma once

#include <cstdint>

enum TekoHalQeiState : uint8_t {
    HalQeiStateIDLE = 0,
    HalQeiStateStart = 1,
    HalQeiStateRotation = 2,
    HalQeiStateStop = 3,
};

// Runs in interrupt context: it may only queue.
using TekoHalQeiDeltaPosCallback = void (*)(int16_t delta, void* context);

void teko_hal_qei_init();
void teko_hal_qei_set_delta_pos_callback(TekoHalQeiDeltaPosCallback callback, void* context);
