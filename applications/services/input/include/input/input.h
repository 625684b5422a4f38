// The input service: debounces the front panel's buttons and mode switch, reads the rotary
// encoder, keeps the absolute state (buttons held, switch position), publishes every event on the
// record "input_events" and forwards it to the other side on the Intercom channel Input.
#pragma once

#include <cstdint>

#include "teko_hal/resources.h"

enum InputAction : uint8_t {
    InputActionPress = 0,
    InputActionRelease = 1,
};

// The unit of the local event stream and the message of the Input channel. The padding byte
// carries no meaning.
struct __attribute__((packed)) InputCommonEvent {
    InputDevice device;
    uint8_t padding;
    union __attribute__((packed)) {
        struct __attribute__((packed)) {
            InputButton button;
            InputAction action;
        } button_event;
        InputSwitchPosition switch_position;
        int16_t encoder_delta;  // steps since the previous encoder event
    };
};
static_assert(sizeof(InputCommonEvent) == 4);

struct InputAbsoluteState {
    uint8_t buttons;                      // InputButtonMask bits of the buttons now held
    InputSwitchPosition switch_position;  // last position entered; 0 until one is seen
};
static_assert(sizeof(InputAbsoluteState) == 2);

struct Input;

// The service thread's entry ("InputSrv").
int32_t input_srv(void* context);

// A copy taken under the state's lock.
InputAbsoluteState input_get_absolute_state(Input* instance);
