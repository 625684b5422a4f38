/*
 * Runs once at start. It opens four records, subscribes to input events and to the Intercom state
 * with the current thread's id as context, and then reads whether the update button is held. If it
 * is, a state machine runs on thread flags that the two callbacks set: warn, then enter or abort,
 * then abort, then exit. Whether or not the button was held, the subscriptions are dropped and the
 * records closed before returning.
 */
#include "startup_dfu_hook/startup_dfu_hook.h"

#include <cstdint>

#include "input/input.h"
#include "intercom/intercom.h"
#include "status_lights/status_lights.h"
#include "teko/core/check.h"
#include "teko/core/pubsub.h"
#include "teko/core/record.h"
#include "teko/core/state.h"
#include "teko/core/thread.h"
#include "teko_hal/resources.h"

namespace {

// Exit ends run_state_machine's loop. Each other state's handler returns the next state.
enum StartupDfuHookState : uint8_t {
    StartupDfuHookStateDfuWarn = 0,
    StartupDfuHookStateDfuEnter = 1,
    StartupDfuHookStateAbort = 2,
    StartupDfuHookStateExit = 3,
};

// These are bit flags; Any is the OR of the two.
enum StartupDfuHookFlag : uint32_t {
    StartupDfuHookFlagButtonRelease = 1,
    StartupDfuHookFlagIntercomSync = 2,
    StartupDfuHookFlagAny = 3,
};

constexpr uint32_t kWarnTimeoutMs = 3000;
// Fields are in memory order b, g, r, a, so this is red 0xFF with green 0xA5.
constexpr Color kWarningOrange = {.b = 0x00, .g = 0xA5, .r = 0xFF, .a = 0xFF};
constexpr Color kUpdateRed = {.b = 0x00, .g = 0x00, .r = 0xFF, .a = 0xFF};
constexpr Color kOff = {.b = 0x00, .g = 0x00, .r = 0x00, .a = 0xFF};

struct StartupDfuHook {
    Input* input;
    Intercom* intercom;
    StatusLights* status_lights;
    TekoPubSub* input_events;
    TekoPubSubSubscription* input_events_subscription;
    TekoStateSub* intercom_state_subscription;
};

// Runs in the publisher's context and reaches the hook only through a flag on the thread whose id
// is in context. Only a release of dfu_boot_button counts; presses and other devices are ignored.
void input_events_callback(const void* message, void* context) {
    teko_check(message != nullptr && context != nullptr);
    const auto* event = static_cast<const InputCommonEvent*>(message);
    if (event->device == InputDeviceButton && event->button_event.button == dfu_boot_button &&
        event->button_event.action == InputActionRelease) {
        teko_thread_flags_set(context, StartupDfuHookFlagButtonRelease);
    }
}

// Only IntercomStatusOk sets the flag; every other status is ignored.
void intercom_state_callback(const void* item, void* context) {
    teko_check(item != nullptr && context != nullptr);
    if (*static_cast<const IntercomStatus*>(item) == IntercomStatusOk) {
        teko_thread_flags_set(context, StartupDfuHookFlagIntercomSync);
    }
}

// Both subscriptions are made before update_requested reads the button, so a release or a link-up
// after this point reaches the hook's thread as a flag.
void construct(StartupDfuHook* hook) {
    TekoThreadId self = teko_thread_get_current_id();
    hook->input = static_cast<Input*>(teko_record_open("input"));
    hook->intercom = static_cast<Intercom*>(teko_record_open("intercom"));
    hook->status_lights = static_cast<StatusLights*>(teko_record_open("status_lights"));
    hook->input_events = static_cast<TekoPubSub*>(teko_record_open("input_events"));
    hook->input_events_subscription =
        teko_pubsub_subscribe(hook->input_events, input_events_callback, self);
    hook->intercom_state_subscription =
        teko_state_subscribe(intercom_get_state(hook->intercom), intercom_state_callback, self);
}

// Unsubscribes before closing the records the subscriptions were made on, then closes each of the
// four records construct opened.
void tear_down(StartupDfuHook* hook) {
    teko_pubsub_unsubscribe(hook->input_events, hook->input_events_subscription);
    teko_state_unsubscribe(hook->intercom_state_subscription);
    teko_record_close("input");
    teko_record_close("input_events");
    teko_record_close("intercom");
    teko_record_close("status_lights");
}

bool update_requested(StartupDfuHook* hook) {
    return (input_get_absolute_state(hook->input).buttons & dfu_boot_button_mask) != 0;
}

// Blinks orange and waits up to 3000 ms for either flag. A timeout leads to DfuEnter. A button
// release or a link-up leads to Abort. Any other flag error is a failed check.
StartupDfuHookState warn(StartupDfuHook* hook) {
    status_lights_run_preset(hook->status_lights, StatusLightsPresetBlink, kWarningOrange);
    const uint32_t flags =
        teko_thread_flags_wait(StartupDfuHookFlagAny, TekoFlagWaitAny, kWarnTimeoutMs);
    if (flags == TekoFlagErrorTimeout) {
        return StartupDfuHookStateDfuEnter;
    }
    teko_check((flags & TekoFlagError) == 0);
    return StartupDfuHookStateAbort;
}

// Waits only for the link flag, with no timeout, so a button release no longer changes anything
// once the LED is red.
StartupDfuHookState enter(StartupDfuHook* hook) {
    status_lights_run_preset(hook->status_lights, StatusLightsPresetStaticColor, kUpdateRed);
    const uint32_t flags =
        teko_thread_flags_wait(StartupDfuHookFlagIntercomSync, TekoFlagWaitAny, TekoWaitForever);
    teko_check((flags & TekoFlagError) == 0);
    return StartupDfuHookStateAbort;
}

// Turns the LED off in both cases, whether after the warning or after the link has come up.
StartupDfuHookState abort_request(StartupDfuHook* hook) {
    status_lights_run_preset(hook->status_lights, StatusLightsPresetOff, kOff);
    return StartupDfuHookStateExit;
}

void run_state_machine(StartupDfuHook* hook) {
    StartupDfuHookState state = StartupDfuHookStateDfuWarn;
    while (state != StartupDfuHookStateExit) {
        switch (state) {
            case StartupDfuHookStateDfuWarn:
                state = warn(hook);
                break;
            case StartupDfuHookStateDfuEnter:
                state = enter(hook);
                break;
            case StartupDfuHookStateAbort:
                state = abort_request(hook);
                break;
            default:
                teko_crash("Invalid StartupDfuHookState value");
        }
    }
}

}  // namespace

// The hook lives on this stack and is torn down on both paths.
void startup_dfu_hook_on_system_start() {
    StartupDfuHook hook{};
    construct(&hook);
    if (update_requested(&hook)) {
        run_state_machine(&hook);
    }
    tear_down(&hook);
}
