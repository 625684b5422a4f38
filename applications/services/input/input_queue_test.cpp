// The event queue's answer to a full queue, driven directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "input_internal.h"
#include "intercom/intercom.h"
#include "teko/core/message_queue.h"
#include "teko/core/pubsub.h"
#include "teko/testing/harness.h"

namespace {

using teko::testing::run_in_thread;
using ::testing::ElementsAre;

InputCommonEvent switch_to(InputSwitchPosition position) {
    InputCommonEvent event{};
    event.device = InputDeviceSwitch;
    event.switch_position = position;
    return event;
}

// An input object with only what the queue needs; the link is not up, so nothing is sent.
Input make_input() {
    Input input{};
    input.input_queue = teko_message_queue_alloc(kInputQueueLength, sizeof(InputCommonEvent));
    input.event_pubsub = teko_pubsub_alloc();
    input.intercom_status = IntercomStatusUnknown;
    return input;
}

std::vector<InputCommonEvent> drain(Input& input) {
    std::vector<InputCommonEvent> events;
    InputCommonEvent event{};
    // With a zero timeout the loop ends as soon as the queue is empty instead of waiting.
    while (teko_message_queue_get(input.input_queue, &event, 0) == TekoStatusOk) {
        events.push_back(event);
    }
    return events;
}

// Pubsub callback: the context is the vector to append to, and each message is copied into it.
void record(const void* message, void* context) {
    static_cast<std::vector<InputCommonEvent>*>(context)->push_back(
        *static_cast<const InputCommonEvent*>(message));
}

TEST(InputQueue, EncoderStepsBeyondTheKeyReserveAreFoldedAndQueuedOnceThereIsRoom) {
    std::vector<InputCommonEvent> queued;
    std::vector<InputCommonEvent> after_flush;
    auto run = run_in_thread([&] {
        Input input = make_input();
        // Of thirty-two single steps, the first 24 are queued while more than 8 places are free.
        // The last 8 fold into the backlog, leaving backlog 8 and folded 8.
        for (uint32_t i = 0; i < kInputQueueLength; ++i) {
            input_queue_put_encoder(&input, 1);
        }
        // With a backlog pending, the -3 folds too, giving backlog 5 and folded 9; the flush below
        // logs the 9.
        input_queue_put_encoder(&input, -3);
        queued = drain(input);
        input_queue_flush_encoder_backlog(&input);
        after_flush = drain(input);
    });
    // The run must stop on its condition; any other stop reason fails the test and shows the
    // harness's halt message.
    ASSERT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    // 24 = 32 - 8, the places the encoder may use.
    EXPECT_EQ(queued.size(), kInputQueueLength - kInputQueueKeyReserve);
    ASSERT_EQ(after_flush.size(), 1u);
    const int folded = static_cast<int>(kInputQueueKeyReserve) - 3;
    EXPECT_EQ(after_flush[0].encoder_delta, folded);
    EXPECT_THAT(run.log, ::testing::HasSubstr("Queue full: 9 encoder events folded into one"));
}

TEST(InputQueue, ABacklogBeyondOneEventIsQueuedInPieces) {
    std::vector<InputCommonEvent> first;
    std::vector<InputCommonEvent> second;
    auto run = run_in_thread([&] {
        Input input = make_input();
        // The backlog is set directly and encoder_folded stays 0, so neither flush logs anything.
        input.encoder_backlog = 40000;
        input_queue_flush_encoder_backlog(&input);
        first = drain(input);
        input_queue_flush_encoder_backlog(&input);
        second = drain(input);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // The first flush queues the int16 maximum and leaves 7233 in the backlog for the second.
    EXPECT_EQ(first[0].encoder_delta, 32767);
    EXPECT_EQ(second[0].encoder_delta, 40000 - 32767);
}

TEST(InputQueue, AKeyEventFindingTheQueueFullMakesRoomByDispatchingTheOldest) {
    std::vector<InputCommonEvent> published;
    std::vector<InputCommonEvent> queued;
    auto run = run_in_thread([&] {
        Input input = make_input();
        teko_pubsub_subscribe(input.event_pubsub, record, &published);
        // Thirty-two Vorn events fill the queue exactly. The Apps event then forces the oldest
        // Vorn out through dispatch, which publishes it to record.
        for (uint32_t i = 0; i < kInputQueueLength; ++i) {
            const InputCommonEvent event = switch_to(InputSwitchPositionVorn);
            input_queue_put_key_event(&input, &event);
        }
        const InputCommonEvent last = switch_to(InputSwitchPositionApps);
        input_queue_put_key_event(&input, &last);
        queued = drain(input);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].switch_position, InputSwitchPositionVorn);
    // The queue ends full again, with 31 Vorn events and Apps last.
    ASSERT_EQ(queued.size(), kInputQueueLength);
    EXPECT_EQ(queued.back().switch_position, InputSwitchPositionApps);
}

InputCommonEvent encoder_steps(int16_t delta) {
    InputCommonEvent event{};
    event.device = InputDeviceEncoder;
    event.encoder_delta = delta;
    return event;
}

// Held for a channel not yet open: runs of encoder steps take one place (split where the sum
// would not fit), and once the places run out the oldest event gives way.
TEST(InputQueue, HeldEventsFoldEncoderRunsAndTheOldestGivesWayWhenFull) {
    std::vector<int> first_deltas;
    InputCommonEvent oldest_left{};
    uint32_t held = 0;
    uint32_t dropped = 0;
    auto run = run_in_thread([&] {
        Input input = make_input();
        // 2 and 3 merge into 5. 32767 would make 32772, past int16, so it takes a second place,
        // which -1 then brings to 32766.
        for (const int16_t delta : {2, 3, 32767, -1}) {
            const InputCommonEvent steps = encoder_steps(delta);
            input_queue_hold(&input, &steps);
        }
        const InputCommonEvent off = switch_to(InputSwitchPositionOff);
        input_queue_hold(&input, &off);
        for (uint32_t i = 0; i < input.held_count; ++i) {
            // Switch entries are offset by 1000 so they stand apart from encoder deltas in one
            // list of ints.
            first_deltas.push_back(input.held[i].device == InputDeviceEncoder
                                       ? input.held[i].encoder_delta
                                       : 1000 + input.held[i].switch_position);
        }
        const InputCommonEvent apps = switch_to(InputSwitchPositionApps);
        // Three places are in use, so 29 Apps events fill the array. Two more then push out 5 and
        // then 32766.
        while (input.held_dropped < 2) {
            input_queue_hold(&input, &apps);
        }
        oldest_left = input.held[0];
        held = input.held_count;
        dropped = input.held_dropped;
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    EXPECT_THAT(first_deltas, ElementsAre(5, 32766, 1000 + InputSwitchPositionOff));
    EXPECT_EQ(held, kInputHeldLength);
    EXPECT_EQ(dropped, 2u);
    // The Off switch is now the oldest event left.
    EXPECT_EQ(oldest_left.device, InputDeviceSwitch);
    EXPECT_EQ(oldest_left.switch_position, InputSwitchPositionOff);
    EXPECT_THAT(run.log, ::testing::HasSubstr("oldest held event dropped (2 total)"));
}

}  // namespace
