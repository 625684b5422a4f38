/*
 * Runs the status LED service on its own event loop. Commands reach a message queue either from
 * status_lights_run_preset or from Intercom frames that command_is_acceptable has passed, and they
 * are dispatched through kCommandHandlers on the loop's thread. A RunPreset frees any running
 * preset, allocates the new preset's instance and starts a periodic timer. Each tick of that timer
 * calls the preset's run and writes the scaled colour to the PWM. Intercom status changes arrive
 * through a state subscription and become custom event bits, handled on the same loop.
 */
#include "status_lights/status_lights.h"

#include <cstdlib>

#include "intercom/intercom.h"
#include "status_lights_presets.h"
#include "teko/core/check.h"
#include "teko/core/event_loop.h"
#include "teko/core/event_loop_timer.h"
#include "teko/core/log.h"
#include "teko/core/message_queue.h"
#include "teko/core/record.h"
#include "teko/core/state.h"
#include "teko_hal/pwm.h"

namespace {

constexpr const char* kTag = "StatusLights";
constexpr uint32_t kCommandQueueLength = 8;
// Turns a percentage into the 0..1 factor status_lights_scale expects, so 50 becomes 0.5.
constexpr float kPercent = 0.01f;

// These are bit flags, not a sequence: both can arrive in one wake, and custom_event_callback
// tests each bit on its own.
enum StatusLightsEvent : uint32_t {
    StatusLightsEventSyncDone = 1,
    StatusLightsEventIntercomError = 2,
};

}  // namespace

struct StatusLights {
    TekoEventLoop* event_loop;
    TekoMessageQueue* command_queue;
    TekoEventLoopTimer* timer;
    Intercom* intercom;
    IntercomChannel* intercom_ch;  // opened once, on the first synchronisation
    // Non-null only while a preset runs; it is released only through preset_api->free.
    void* preset_instance;
    // Stays set after a repeating preset ends and is cleared only by Off or a link error;
    // set_brightness redraws only while it is non-null.
    const StatusLightsPresetBase* preset_api;
    // The last colour a step produced, before scaling, so a brightness change can redraw without
    // stepping the preset.
    Color active_color;
    float brightness;
    // Steps shown by the current preset, reset to 0 on each RunPreset and compared with
    // repeat_count.
    uint32_t repeat_counter;
};

namespace {

void output(const Color& color, float brightness) {
    teko_hal_pwm_set_rgb(status_lights_scale(color.r, brightness),
                         status_lights_scale(color.g, brightness),
                         status_lights_scale(color.b, brightness));
}

void free_preset_instance(StatusLights* lights) {
    teko_check(lights->preset_api != nullptr);
    lights->preset_api->free(lights->preset_instance);
    lights->preset_instance = nullptr;
    // Stopping the timer here keeps step_callback from running on the instance just freed.
    teko_event_loop_timer_stop(lights->timer);
}

void step(StatusLights* lights) {
    teko_check(lights->preset_instance != nullptr && lights->preset_api != nullptr);
    const StatusLightsPresetBase* api = lights->preset_api;
    Color color{};
    api->run(lights->preset_instance, &color);
    lights->active_color = color;
    // Presets with override_brightness, such as Notification, run at full scale whatever
    // brightness is stored.
    output(color, api->override_brightness ? 1.0f : lights->brightness);
    if (api->repeat_count == 0) {
        return;
    }
    lights->repeat_counter++;
    // Counts the step just shown, including the immediate one from run_preset. Notification with
    // repeat_count 6 shows on, off, on, off, on, off at 0, 500, ..., 2500 ms and stops right after
    // the sixth.
    if (lights->repeat_counter == api->repeat_count) {
        // The record stays selected: a later brightness change still has a colour to show.
        free_preset_instance(lights);
        teko_hal_pwm_stop();
    }
}

void step_callback(void* context) {
    step(static_cast<StatusLights*>(context));
}

void run_preset(StatusLights* lights, const StatusLightsCommand& command) {
    const StatusLightsPreset preset = command.run_preset.preset;
    teko_check(preset < StatusLightsPresetsCount);
    // Freeing first means a repeated RunPreset of the same preset gets a fresh instance, so a new
    // Blink starts in its on phase.
    if (lights->preset_instance != nullptr) {
        free_preset_instance(lights);
    }
    lights->preset_api = status_lights_preset_list[preset];
    // Off maps to a null entry in status_lights_preset_list, which leaves the timer stopped and
    // the PWM off.
    if (lights->preset_api == nullptr) {
        teko_hal_pwm_stop();
        return;
    }
    teko_check(lights->preset_api->period_ms != 0);
    teko_hal_pwm_start();
    const Color color = command.run_preset.color;
    lights->preset_instance = lights->preset_api->alloc(&color);
    lights->repeat_counter = 0;
    // The timer is started before the first step so that step can stop it again if that step
    // already reaches repeat_count.
    teko_event_loop_timer_start(lights->timer, lights->preset_api->period_ms);
    // Shows the first colour at once rather than one period later.
    step(lights);
}

void set_brightness(StatusLights* lights, const StatusLightsCommand& command) {
    const uint8_t percent = command.set_brightness.brightness;
    teko_check(percent <= kStatusLightsBrightnessMax);
    lights->brightness = static_cast<float>(percent) * kPercent;
    if (lights->preset_api != nullptr) {
        // With no preset selected, the new value is only stored and used by the next RunPreset.
        output(lights->active_color, lights->brightness);
    }
}

using CommandHandler = void (*)(StatusLights* lights, const StatusLightsCommand& command);
// Indexed by StatusLightsCommandId, so the order must follow the enum: RunPreset at 0,
// SetBrightness at 1.
constexpr CommandHandler kCommandHandlers[StatusLightsCommandIdMax] = {run_preset, set_brightness};

void command_queue_callback(TekoEventLoopObject object, void* context) {
    auto* lights = static_cast<StatusLights*>(context);
    teko_check(lights != nullptr && object == lights->command_queue);
    StatusLightsCommand command{};
    // A zero timeout is enough because the loop calls this only when the queue signals an incoming
    // message.
    teko_check(teko_message_queue_get(lights->command_queue, &command, 0) == TekoStatusOk);
    teko_check(command.id < StatusLightsCommandIdMax);
    kCommandHandlers[command.id](lights, command);
}

// What the other side sends is checked here, before it reaches the queue, so that the service
// thread only ever sees commands it can apply.
bool command_is_acceptable(const void* data, size_t size) {
    // The frame must be exactly the 6 bytes of the packed StatusLightsCommand, so frames of 5, 7
    // or 0 bytes stop here.
    if (data == nullptr || size != sizeof(StatusLightsCommand)) {
        TEKO_LOG_W(kTag, "Rejected a frame of %u bytes", static_cast<unsigned>(size));
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Byte 0 is the id. Byte 1 is the first union byte: the preset for RunPreset and the
    // percentage for SetBrightness.
    const uint8_t id = bytes[0];
    const uint8_t value = bytes[1];
    if (id == StatusLightsCommandIdRunPreset && value >= StatusLightsPresetsCount) {
        TEKO_LOG_W(kTag, "Rejected unknown preset %u", static_cast<unsigned>(value));
        return false;
    }
    if (id == StatusLightsCommandIdSetBrightness && value > kStatusLightsBrightnessMax) {
        TEKO_LOG_W(kTag, "Rejected brightness %u", static_cast<unsigned>(value));
        return false;
    }
    // The two checks above match specific ids, so ids 2 and above pass them and are caught here.
    if (id >= StatusLightsCommandIdMax) {
        TEKO_LOG_W(kTag, "Rejected unknown command %u", static_cast<unsigned>(id));
        return false;
    }
    return true;
}

void intercom_rx_callback(const void* data, size_t size, void* context) {
    auto* lights = static_cast<StatusLights*>(context);
    teko_check(lights != nullptr);
    if (!command_is_acceptable(data, size)) {
        return;
    }
    // The raw bytes are queued as a StatusLightsCommand since the size matches; a full queue makes
    // this wait for room.
    teko_check(teko_message_queue_put(lights->command_queue, data, TekoWaitForever) ==
               TekoStatusOk);
}

void intercom_status_callback(const void* item, void* context) {
    auto* lights = static_cast<StatusLights*>(context);
    teko_check(item != nullptr && lights != nullptr);
    // Status changes become event bits, so opening the channel and stopping the preset happen on
    // the service thread.
    switch (*static_cast<const IntercomStatus*>(item)) {
        case IntercomStatusOk:
            teko_event_loop_set_custom_event(lights->event_loop, StatusLightsEventSyncDone);
            break;
        case IntercomStatusErrorSync:
        case IntercomStatusErrorFraming:
        case IntercomStatusErrorTimeout:
            teko_event_loop_set_custom_event(lights->event_loop, StatusLightsEventIntercomError);
            break;
        case IntercomStatusUnknown:
            break;
        default:
            teko_crash("Invalid IntercomStatus value");
    }
}

void on_intercom_sync(StatusLights* lights) {
    // A repeated Ok status after the first synchronisation leaves the open channel alone.
    if (lights->intercom_ch != nullptr) {
        return;
    }
    lights->intercom_ch = intercom_channel_open(lights->intercom, IntercomChannelIdStatusLights,
                                                intercom_rx_callback, lights);
}

void on_intercom_error(StatusLights* lights) {
    // A failed link stops any running preset, whoever started it. intercom_ch is kept, and the
    // next RunPreset, local or remote, lights the LED again.
    if (lights->preset_instance != nullptr) {
        free_preset_instance(lights);
    }
    lights->preset_api = nullptr;
    teko_hal_pwm_stop();
}

void custom_event_callback(uint32_t events, void* context) {
    auto* lights = static_cast<StatusLights*>(context);
    teko_check(lights != nullptr);
    // When both bits arrive in one wake, sync is handled before error, so the light ends dark.
    if (events & StatusLightsEventSyncDone) {
        on_intercom_sync(lights);
    }
    if (events & StatusLightsEventIntercomError) {
        on_intercom_error(lights);
    }
}

StatusLights* status_lights_alloc() {
    auto* lights = static_cast<StatusLights*>(calloc(1, sizeof(StatusLights)));
    // Starts at full brightness, 1.0, until a SetBrightness arrives.
    lights->brightness = 100 * kPercent;
    lights->event_loop = teko_event_loop_alloc();
    teko_event_loop_set_custom_event_callback(lights->event_loop, custom_event_callback, lights);
    lights->command_queue =
        teko_message_queue_alloc(kCommandQueueLength, sizeof(StatusLightsCommand));
    teko_event_loop_subscribe_message_queue(lights->event_loop, lights->command_queue,
                                            TekoEventLoopEventIn, command_queue_callback, lights);
    // The timer is periodic but stays stopped until run_preset starts it with the preset's period.
    lights->timer = teko_event_loop_timer_alloc(lights->event_loop, step_callback,
                                                TekoEventLoopTimerTypePeriodic, lights);
    return lights;
}

}  // namespace

int32_t status_lights_srv(void* /*context*/) {
    StatusLights* lights = status_lights_alloc();
    lights->intercom = static_cast<Intercom*>(teko_record_open("intercom"));
    teko_state_subscribe(intercom_get_state(lights->intercom), intercom_status_callback, lights);
    // Published once the queue and loop exist, so callers that open "status_lights" can queue
    // commands at once.
    teko_record_create("status_lights", lights);
    teko_event_loop_run(lights->event_loop);
    return 0;
}

void status_lights_run_preset(StatusLights* instance, StatusLightsPreset preset, Color color) {
    teko_check(instance != nullptr);
    // Local callers are not filtered like Intercom frames: an out-of-range preset halts through
    // teko_check instead of being logged.
    teko_check(preset < StatusLightsPresetsCount);
    StatusLightsCommand command{};
    command.id = StatusLightsCommandIdRunPreset;
    command.run_preset.preset = preset;
    command.run_preset.color = color;
    teko_check(teko_message_queue_put(instance->command_queue, &command, TekoWaitForever) ==
               TekoStatusOk);
}
