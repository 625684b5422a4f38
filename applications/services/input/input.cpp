/*
 * Debounces each front-panel pin by counting, records settled changes in the shared absolute state
 * and passes them on as events. Dispatched events are published locally and, while the link status
 * is Ok, sent over Intercom. Pin interrupts only raise a custom event; the loop then starts a
 * periodic debounce timer that stops itself once no key is counting. Until the channel is ready,
 * events are held, and a hold timer retries every 50 ms so they go out in order. Keys already held
 * at start are reported before the records are published, and again after the channel is opened.
 */
#include "input/input.h"

#include <cstdlib>

#include "input_internal.h"
#include "intercom/intercom.h"
#include "teko/core/check.h"
#include "teko/core/event_loop.h"
#include "teko/core/event_loop_timer.h"
#include "teko/core/log.h"
#include "teko/core/message_queue.h"
#include "teko/core/pubsub.h"
#include "teko/core/record.h"
#include "teko/core/state.h"
#include "teko_hal/gpio.h"
#include "teko_hal/qei.h"

namespace {

enum InputEventFlag : uint32_t {
    InputEventFlagActivity = 1,
};

constexpr const char* kTag = "Input";
constexpr uint32_t kDebouncePeriodMs = 2;
constexpr uint16_t kDebounceCount = 10;
constexpr uint32_t kSendTimeoutMs = 100;
constexpr uint32_t kHoldRetryMs = 50;

// ---- link status ----

void store_intercom_status(Input* input, IntercomStatus status) {
    // The status is written by the state subscription callback and read on the service loop, so
    // both sides use sequentially consistent atomics.
    __atomic_store_n(&input->intercom_status, static_cast<uint8_t>(status), __ATOMIC_SEQ_CST);
}

bool intercom_is_ok(Input* input) {
    return __atomic_load_n(&input->intercom_status, __ATOMIC_SEQ_CST) == IntercomStatusOk;
}

void intercom_status_callback(const void* item, void* context) {
    teko_check(item != nullptr && context != nullptr);
    store_intercom_status(static_cast<Input*>(context), *static_cast<const IntercomStatus*>(item));
}

// ---- reports ----

uint8_t button_mask(InputButton button) {
    // Button 3, for example, gives 0x08.
    return static_cast<uint8_t>(1u << button);
}

void report_button(Input* input, const InputPin* pin, InputAction action) {
    InputCommonEvent event{};
    event.device = InputDeviceButton;
    event.button_event.button = pin->button;
    event.button_event.action = action;
    auto* state = static_cast<InputAbsoluteState*>(teko_state_acquire(input->absolute_state));
    if (action == InputActionPress) {
        state->buttons |= button_mask(pin->button);
    } else {
        state->buttons &= static_cast<uint8_t>(~button_mask(pin->button));
    }
    teko_state_release(input->absolute_state);
    input_queue_put_key_event(input, &event);
}

// A switch only ever reports the position it enters: leaving one is implied by entering another.
void report_switch(Input* input, const InputPin* pin, InputAction action) {
    if (action == InputActionRelease) {
        return;
    }
    InputCommonEvent event{};
    event.device = InputDeviceSwitch;
    event.switch_position = pin->pos;
    auto* state = static_cast<InputAbsoluteState*>(teko_state_acquire(input->absolute_state));
    state->switch_position = pin->pos;
    teko_state_release(input->absolute_state);
    input_queue_put_key_event(input, &event);
}

void report(Input* input, const InputKeyState* key, InputAction action) {
    switch (key->pin->device) {
        case InputDeviceButton:
            report_button(input, key->pin, action);
            break;
        case InputDeviceSwitch:
            report_switch(input, key->pin, action);
            break;
        default:
            teko_crash("Invalid InputDevice value");
    }
}

// ---- debouncing ----

bool pin_is_pressed(const InputPin* pin) {
    // The pins are active low, so a pin reading 0 counts as pressed.
    return !teko_hal_gpio_read(pin->gpio);  // active low
}

// A settled key reports only in a pass where no key before it in the table is still counting.
void debounce_pass(void* context) {
    auto* input = static_cast<Input*>(context);
    bool changing = false;
    for (size_t i = 0; i < kInputPinsCount; ++i) {
        InputKeyState* key = &input->key_states[i];
        const bool pressed = pin_is_pressed(key->pin);
        // The counter climbs toward 10 while the pin reads pressed and falls toward 0 while it
        // reads released. A key reports only once its count is saturated and its level differs: at
        // 2 ms per pass, a clean press settles after 10 passes, about 20 ms.
        if (pressed && key->debounce_count < kDebounceCount) {
            key->debounce_count++;
            changing = true;
        } else if (!pressed && key->debounce_count > 0) {
            key->debounce_count--;
            changing = true;
        } else if (!changing && key->level != pressed) {
            key->level = pressed;
            report(input, key, pressed ? InputActionPress : InputActionRelease);
        }
    }
    // A pass with `changing` false reached every key's last branch, so all keys are settled and
    // reported, and the timer can stop until the next interrupt.
    if (!changing) {
        teko_event_loop_timer_stop(input->debounce_timer);
    }
}

void gpio_activity_callback(void* context) {
    // Registered as the pins' interrupt callback; it only signals the loop, and the debouncing
    // happens there.
    teko_event_loop_set_custom_event(static_cast<Input*>(context)->event_loop,
                                     InputEventFlagActivity);
}

void custom_event_callback(uint32_t events, void* context) {
    auto* input = static_cast<Input*>(context);
    teko_check(input != nullptr);
    // An already running timer is left alone, so a burst of edges does not restart its period.
    if ((events & InputEventFlagActivity) &&
        !teko_event_loop_timer_is_running(input->debounce_timer)) {
        teko_event_loop_timer_start(input->debounce_timer, kDebouncePeriodMs);
    }
}

// ---- encoder ----

void encoder_callback(int16_t delta, void* context) {
    input_queue_put_encoder(static_cast<Input*>(context), delta);
}

// ---- dispatch ----

void send_event(Input* input, const InputCommonEvent* event) {
    // intercom_tx may accept only part of the 4 bytes, so the loop sends the rest, for example 2
    // and then 2. If the link stops being Ok, the loop ends and the remainder is abandoned.
    const auto* bytes = reinterpret_cast<const uint8_t*>(event);
    size_t sent = 0;
    while (sent < sizeof(*event) && intercom_is_ok(input)) {
        sent +=
            intercom_tx(input->intercom_ch, bytes + sent, sizeof(*event) - sent, kSendTimeoutMs);
    }
}

// Waiting for the other side to open its channel would stall debouncing, so events wait here.
void hold_event(Input* input, const InputCommonEvent* event) {
    input_queue_hold(input, event);
    if (!teko_event_loop_timer_is_running(input->hold_timer)) {
        teko_event_loop_timer_start(input->hold_timer, kHoldRetryMs);
    }
}

// Hold timer: once the channel is open the held events go out in order; a failed link ends
// sending altogether, so they are given up.
void deliver_held_events(void* context) {
    auto* input = static_cast<Input*>(context);
    // The timer keeps waiting only while the link is Ok and the channel not yet ready. Once the
    // link is lost, every send_event returns at once, so the held events are dropped when the
    // count is reset.
    if (intercom_is_ok(input) && !intercom_channel_is_ready(input->intercom_ch)) {
        return;
    }
    teko_event_loop_timer_stop(input->hold_timer);
    if (intercom_is_ok(input)) {
        TEKO_LOG_I(kTag, "Input channel open, sending %lu held events",
                   static_cast<unsigned long>(input->held_count));
    }
    for (uint32_t i = 0; i < input->held_count; ++i) {
        send_event(input, &input->held[i]);
    }
    input->held_count = 0;
}

void input_queue_callback(TekoEventLoopObject object, void* context) {
    auto* input = static_cast<Input*>(context);
    // Each callback takes exactly one event from the queue.
    teko_check(input != nullptr && object == input->input_queue);
    InputCommonEvent event{};
    teko_check(teko_message_queue_get(input->input_queue, &event, 0) == TekoStatusOk);
    input_dispatch_event(input, &event);
    input_queue_flush_encoder_backlog(input);
}

// ---- start-up ----

Input* input_alloc() {
    // calloc leaves held_count, every debounce count and every level at zero; pins are assigned in
    // scan_keys_at_start.
    auto* input = static_cast<Input*>(calloc(1, sizeof(Input)));
    input->event_pubsub = teko_pubsub_alloc();
    input->input_queue = teko_message_queue_alloc(kInputQueueLength, sizeof(InputCommonEvent));
    input->event_loop = teko_event_loop_alloc();
    // Both timers are periodic: debouncing ticks every 2 ms until settled, and held events are
    // retried every 50 ms.
    input->debounce_timer = teko_event_loop_timer_alloc(input->event_loop, debounce_pass,
                                                        TekoEventLoopTimerTypePeriodic, input);
    input->hold_timer = teko_event_loop_timer_alloc(input->event_loop, deliver_held_events,
                                                    TekoEventLoopTimerTypePeriodic, input);
    input->key_states = static_cast<InputKeyState*>(calloc(kInputPinsCount, sizeof(InputKeyState)));
    input->absolute_state = teko_state_alloc(sizeof(InputAbsoluteState));
    // Unknown is not Ok, so until the first status arrives, dispatch only publishes locally.
    store_intercom_status(input, IntercomStatusUnknown);  // nothing is sent before the link is up
    return input;
}

// Keys held at start are reported at once, so that the absolute state knows them from the start.
void scan_keys_at_start(Input* input) {
    for (size_t i = 0; i < kInputPinsCount; ++i) {
        InputKeyState* key = &input->key_states[i];
        key->pin = &input_pins[i];
        // The level is taken straight from the pin without debouncing. The count stays 0, so a
        // held key counts up on the first pass and then reports nothing new.
        key->level = pin_is_pressed(key->pin);
        if (key->level) {
            report(input, key, InputActionPress);
        }
        teko_hal_gpio_add_int_callback(key->pin->gpio, key->pin->cond, gpio_activity_callback,
                                       input);
    }
}

// Tells the other side, once the link is up, which keys were already held.
void report_held_keys(Input* input) {
    for (size_t i = 0; i < kInputPinsCount; ++i) {
        // The same presses are reported a second time, so local subscribers see them twice. They
        // go to the other side only if the status stored by then is Ok.
        if (input->key_states[i].level) {
            report(input, &input->key_states[i], InputActionPress);
        }
    }
}

void connect_intercom(Input* input) {
    auto* intercom = static_cast<Intercom*>(teko_record_open("intercom"));
    // No receive callback is given; this service only sends on the channel.
    input->intercom_ch = intercom_channel_open(intercom, IntercomChannelIdInput, nullptr, nullptr);
    teko_state_subscribe(intercom_get_state(intercom), intercom_status_callback, input);
}

}  // namespace

void input_dispatch_event(Input* input, const InputCommonEvent* event) {
    teko_pubsub_publish(input->event_pubsub, event);
    // Local subscribers get every event, whatever the link status.
    if (!intercom_is_ok(input)) {
        return;
    }
    // Nothing overtakes what is held: the other side gets every event in order.
    if (input->held_count > 0 || !intercom_channel_is_ready(input->intercom_ch)) {
        hold_event(input, event);
        return;
    }
    send_event(input, event);
}

int32_t input_srv(void* /*context*/) {
    Input* input = input_alloc();
    scan_keys_at_start(input);
    // Published only now, so that whoever opens them finds the keys held at start already known.
    teko_record_create("input", input);
    teko_record_create("input_events", input->event_pubsub);
    connect_intercom(input);
    report_held_keys(input);
    teko_event_loop_set_custom_event_callback(input->event_loop, custom_event_callback, input);
    teko_event_loop_subscribe_message_queue(input->event_loop, input->input_queue,
                                            TekoEventLoopEventIn, input_queue_callback, input);
    teko_hal_qei_init();
    teko_hal_qei_set_delta_pos_callback(encoder_callback, input);
    teko_event_loop_run(input->event_loop);
    return 0;
}

InputAbsoluteState input_get_absolute_state(Input* instance) {
    teko_check(instance != nullptr);
    InputAbsoluteState state{};
    teko_state_get(instance->absolute_state, &state);
    return state;
}
