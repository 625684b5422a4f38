/*
 * Lets encoder steps and key events share one bounded queue without losing any key event, and
 * keeps events for the other side until its Input channel opens. The decoder interrupt queues
 * steps only while more than kInputQueueKeyReserve places are free, and otherwise adds them to
 * encoder_backlog. The service thread later turns that backlog back into events with
 * input_queue_flush_encoder_backlog. The backlog and its two counters are shared with the
 * interrupt and are changed only inside a TekoCriticalSection.
 */
#include <climits>
#include <cstring>

#include "input_internal.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/message_queue.h"
#include "teko/core/thread.h"

namespace {

constexpr const char* kTag = "Input";

InputCommonEvent encoder_event(int16_t delta) {
    InputCommonEvent event{};
    event.device = InputDeviceEncoder;
    event.encoder_delta = delta;
    return event;
}

// A nonzero backlog stops direct queuing, so later steps land behind the folded ones. With 32
// places and a reserve of 8, at most 24 encoder events are queued directly.
bool encoder_may_queue(Input* input) {
    return input->encoder_backlog == 0 &&
           teko_message_queue_get_space(input->input_queue) > kInputQueueKeyReserve;
}

void fold_into_backlog(Input* input, int16_t delta) {
    // The sum is taken in 64 bits so the range test cannot itself overflow. A step that would push
    // the backlog past int32 is not added; its size is counted in encoder_dropped instead.
    const int64_t sum = int64_t{input->encoder_backlog} + delta;
    if (sum > INT32_MAX || sum < INT32_MIN) {
        input->encoder_dropped += static_cast<uint32_t>(delta < 0 ? -delta : delta);
        return;
    }
    input->encoder_backlog = static_cast<int32_t>(sum);
    input->encoder_folded++;
}

bool fold_into_last_held(Input* input, const InputCommonEvent* event) {
    if (event->device != InputDeviceEncoder || input->held_count == 0) {
        return false;
    }
    InputCommonEvent& last = input->held[input->held_count - 1];
    // Only an encoder event that follows a held encoder event merges. A sum outside int16, such as
    // 32767 + 5, starts a new place instead, so no step is lost.
    const int32_t sum = int32_t{last.encoder_delta} + event->encoder_delta;
    if (last.device != InputDeviceEncoder || sum > INT16_MAX || sum < INT16_MIN) {
        return false;
    }
    last.encoder_delta = static_cast<int16_t>(sum);
    return true;
}

void drop_oldest_held(Input* input) {
    // This is called only when all kInputHeldLength places are used. The shift keeps the remaining
    // events oldest first.
    memmove(&input->held[0], &input->held[1], (input->held_count - 1) * sizeof(input->held[0]));
    input->held_count--;
    input->held_dropped++;
    TEKO_LOG_W(kTag, "Input channel not open: oldest held event dropped (%lu total)",
               static_cast<unsigned long>(input->held_dropped));
}

// One event carries at most the int16 range and the rest stays in the backlog, so 40000 goes out
// as 32767 and then 7233.
int16_t clamp_to_event(int32_t steps) {
    if (steps > INT16_MAX) {
        return INT16_MAX;
    }
    if (steps < INT16_MIN) {
        return INT16_MIN;
    }
    return static_cast<int16_t>(steps);
}

}  // namespace

void input_queue_put_encoder(Input* input, int16_t delta) {
    teko_check(input != nullptr);
    TekoCriticalSection critical;
    if (encoder_may_queue(input)) {
        const InputCommonEvent event = encoder_event(delta);
        // With a zero timeout the interrupt never waits; a failed put falls through to the
        // backlog.
        if (teko_message_queue_put(input->input_queue, &event, 0) == TekoStatusOk) {
            return;
        }
    }
    fold_into_backlog(input, delta);
}

void input_queue_put_key_event(Input* input, const InputCommonEvent* event) {
    teko_check(input != nullptr && event != nullptr);
    if (teko_message_queue_put(input->input_queue, event, 0) == TekoStatusOk) {
        return;
    }
    // Only the service thread takes from the queue and the encoder keeps its hands off the
    // last places, so the place freed here stays free for the key.
    InputCommonEvent oldest{};
    teko_check(teko_message_queue_get(input->input_queue, &oldest, 0) == TekoStatusOk);
    TEKO_LOG_W(kTag, "Queue full, dispatching an event early");
    // Dispatching the displaced event here, before the key is queued, keeps it ahead of the key in
    // the order events are seen.
    input_dispatch_event(input, &oldest);
    teko_check(teko_message_queue_put(input->input_queue, event, 0) == TekoStatusOk);
}

void input_queue_flush_encoder_backlog(Input* input) {
    teko_check(input != nullptr);
    InputCommonEvent event{};
    uint32_t folded = 0;
    uint32_t dropped = 0;
    {
        TekoCriticalSection critical;
        if (input->encoder_backlog == 0 && input->encoder_dropped == 0) {
            return;
        }
        // This is the same reserve the interrupt checks, and the interrupt stops taking places
        // once only kInputQueueKeyReserve are free. So the put below still finds room after the
        // critical section ends.
        if (teko_message_queue_get_space(input->input_queue) <= kInputQueueKeyReserve) {
            return;
        }
        const int16_t delta = clamp_to_event(input->encoder_backlog);
        input->encoder_backlog -= delta;
        folded = input->encoder_folded;
        dropped = input->encoder_dropped;
        input->encoder_folded = 0;
        input->encoder_dropped = 0;
        if (delta == 0) {
            event.device = InputDeviceMAX;  // nothing to queue, only to report
        } else {
            event = encoder_event(delta);
        }
    }
    if (event.device == InputDeviceEncoder) {
        teko_check(teko_message_queue_put(input->input_queue, &event, 0) == TekoStatusOk);
    }
    if (folded != 0) {
        TEKO_LOG_W(kTag, "Queue full: %lu encoder events folded into one",
                   static_cast<unsigned long>(folded));
    }
    if (dropped != 0) {
        TEKO_LOG_E(kTag, "Queue full: %lu encoder steps dropped",
                   static_cast<unsigned long>(dropped));
    }
}

void input_queue_hold(Input* input, const InputCommonEvent* event) {
    teko_check(input != nullptr && event != nullptr);
    if (fold_into_last_held(input, event)) {
        return;
    }
    // When the array is full the oldest event goes first, so held_count never exceeds
    // kInputHeldLength.
    if (input->held_count == kInputHeldLength) {
        drop_oldest_held(input);
    }
    input->held[input->held_count++] = *event;
}
