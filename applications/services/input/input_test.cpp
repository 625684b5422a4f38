// The input service on the simulated board: debouncing, the absolute state, the encoder, local
// publication and forwarding to a fake link.
#include "input/input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "fake_intercom.h"
#include "teko/core/pubsub.h"
#include "teko/core/record.h"
#include "teko/core/thread.h"
#include "teko/testing/harness.h"
#include "teko_hal/platform.h"

namespace {

using lights_test::FakeIntercom;
using teko::testing::run_in_thread;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Names an event for comparisons. Button and switch enum values index these tables directly, so
// the tables must follow the enums' order; any other device prints its number.
std::string describe(const InputCommonEvent& event) {
    static const char* const kButtons[] = {"Ok", "Back", "Start"};
    static const char* const kPositions[] = {"Vorn", "Status", "Off", "Apps", "Settings"};
    switch (event.device) {
        case InputDeviceButton:
            return std::string(kButtons[event.button_event.button]) +
                   (event.button_event.action == InputActionPress ? " press" : " release");
        case InputDeviceSwitch:
            return std::string("switch ") + kPositions[event.switch_position];
        case InputDeviceEncoder:
            return "encoder " + std::to_string(event.encoder_delta);
        default:
            return "device " + std::to_string(event.device);
    }
}

// One publication, stamped with the tick at which the subscriber saw it.
struct Published {
    uint32_t tick;
    std::string event;
};

// Pubsub callback. It runs at publish time, so its tick is the publish tick that the timing tests
// compare.
void record_event(const void* message, void* context) {
    const auto* event = static_cast<const InputCommonEvent*>(message);
    static_cast<std::vector<Published>*>(context)->push_back({teko_get_tick(), describe(*event)});
}

chip::Board& board() {
    return chip::Chip::current()->board();
}

class InputTest : public ::testing::Test {
  protected:
    // The fake link is installed before the service thread starts. The records for the input
    // object and its event pubsub are opened after it starts.
    void start_service() {
        teko_hal_init();
        intercom_ = FakeIntercom::install();
        teko_thread_start(teko_thread_alloc_ex("InputSrv", 1024, input_srv, nullptr));
        input_ = static_cast<Input*>(teko_record_open("input"));
        auto* events = static_cast<TekoPubSub*>(teko_record_open("input_events"));
        teko_pubsub_subscribe(events, record_event, &published_);
    }
    void link_up() {
        intercom_->set_status(IntercomStatusOk);
        // Gives the service time to notice the new status before the test goes on.
        teko_delay_ms(10);
    }
    // Boots the service with the link up and forgets the switch position reported at start.
    void start_with_link_up() {
        start_service();
        link_up();
        published_.clear();
        intercom_->clear_sent(IntercomChannelIdInput);
    }
    // Runs the body as firmware and fails the test at once unless the run stopped on its
    // condition, showing the halt message.
    void run(const std::function<void()>& body) {
        result_ = run_in_thread(body);
        ASSERT_EQ(result_.reason, sim::StopReason::kCondition) << result_.halt_message;
    }
    std::vector<std::string> events() const {
        std::vector<std::string> names;
        for (const auto& published : published_) {
            names.push_back(published.event);
        }
        return names;
    }
    std::vector<std::string> sent() const {
        std::vector<std::string> names;
        // Each message on the Input channel must be exactly one InputCommonEvent. It is copied out
        // byte for byte and named like a published event.
        for (const auto& bytes : intercom_->sent(IntercomChannelIdInput)) {
            EXPECT_EQ(bytes.size(), sizeof(InputCommonEvent));
            InputCommonEvent event{};
            std::memcpy(&event, bytes.data(), sizeof(event));
            names.push_back(describe(event));
        }
        return names;
    }

    std::unique_ptr<FakeIntercom> intercom_;
    Input* input_ = nullptr;
    std::vector<Published> published_;
    teko::testing::FirmwareRun result_;
};

TEST_F(InputTest, OkHeldAtPowerUpIsKnownAtOnceAndReportedAgainOnceTheLinkIsUp) {
    InputAbsoluteState before_link{};
    run([&] {
        // Ok is held and the switch set before the service starts, so both are seen at start-up.
        board().press(chip::Button::kOk);
        board().set_switch(chip::SwitchPosition::kStatus);
        start_service();
        teko_delay_ms(100);
        // After 100 ms the absolute state already shows both, though the link is not up yet.
        before_link = input_get_absolute_state(input_);
        EXPECT_TRUE(published_.empty());  // queued, not yet published
        link_up();
    });
    EXPECT_EQ(before_link.buttons, InputButtonMaskOk);
    EXPECT_EQ(before_link.switch_position, InputSwitchPositionStatus);
    // The start-up pair is published twice in all, and the link receives the same four events.
    EXPECT_THAT(events(), ElementsAre("Ok press", "switch Status", "Ok press", "switch Status"));
    EXPECT_EQ(sent(), events());
}

TEST_F(InputTest, AFiveMillisecondGlitchGivesNoEvent) {
    run([&] {
        start_with_link_up();
        // The press is undone before ten steady debounce passes can complete, so no event results.
        board().press(chip::Button::kBack);
        teko_delay_ms(5);
        board().release(chip::Button::kBack);
        teko_delay_ms(100);
    });
    EXPECT_TRUE(published_.empty());
}

TEST_F(InputTest, APressIsReportedAfterTenSteadyPassesAndTheStateFollows) {
    uint32_t pressed_at = 0;
    InputAbsoluteState held{};
    InputAbsoluteState released{};
    run([&] {
        start_with_link_up();
        pressed_at = teko_get_tick();
        board().press(chip::Button::kStart);
        // Both keys change in the same tick, and the events come out in key table order, Ok first.
        board().press(chip::Button::kOk);
        teko_delay_ms(50);
        held = input_get_absolute_state(input_);
        board().release(chip::Button::kOk);
        teko_delay_ms(50);
        released = input_get_absolute_state(input_);
    });
    EXPECT_THAT(events(), ElementsAre("Ok press", "Start press", "Ok release"));
    // The first event is pinned to exactly 22 ticks after the presses.
    EXPECT_EQ(published_[0].tick, pressed_at + 22);
    EXPECT_EQ(held.buttons, InputButtonMaskOk | InputButtonMaskStart);
    // Releasing Ok clears only its bit in the absolute state.
    EXPECT_EQ(released.buttons, InputButtonMaskStart);
    EXPECT_EQ(sent(), events());
}

TEST_F(InputTest, MovingTheSwitchReportsOnlyTheNewPosition) {
    InputAbsoluteState after{};
    run([&] {
        start_with_link_up();
        // Each move yields one event naming the new position; no event is expected for the
        // position left.
        board().set_switch(chip::SwitchPosition::kApps);
        teko_delay_ms(50);
        board().set_switch(chip::SwitchPosition::kSettings);
        teko_delay_ms(50);
        after = input_get_absolute_state(input_);
    });
    EXPECT_THAT(events(), ElementsAre("switch Apps", "switch Settings"));
    EXPECT_EQ(after.switch_position, InputSwitchPositionSettings);
}

TEST_F(InputTest, ASettledKeyWaitsForEarlierKeysStillCountingThenBothReportInTableOrder) {
    uint32_t ok_pressed_at = 0;
    run([&] {
        start_with_link_up();
        // Back starts counting 10 ms before Ok. Once Back settles it still waits for Ok, which is
        // earlier in the table, and both are published in the same tick.
        board().press(chip::Button::kBack);  // table entry 1
        teko_delay_ms(10);
        ok_pressed_at = teko_get_tick();
        board().press(chip::Button::kOk);  // table entry 0, still counting when Back settles
        teko_delay_ms(60);
    });
    ASSERT_THAT(events(), ElementsAre("Ok press", "Back press"));
    EXPECT_EQ(published_[0].tick, published_[1].tick);
    // The shared tick comes at least 20 ticks after Ok's press.
    EXPECT_GE(published_[0].tick, ok_pressed_at + 20);
}

TEST_F(InputTest, EventsArePublishedButNotSentOnceTheLinkHasFailed) {
    run([&] {
        start_with_link_up();
        // A failed status stops sending but not local publication.
        intercom_->set_status(IntercomStatusErrorFraming);
        board().press(chip::Button::kStart);
        teko_delay_ms(50);
    });
    EXPECT_THAT(events(), ElementsAre("Start press"));
    EXPECT_TRUE(sent().empty());
}

int encoder_total(const std::vector<std::string>& names) {
    int total = 0;
    for (const auto& name : names) {
        // rfind from position 0 is a prefix test; the 8 skipped characters are "encoder ".
        if (name.rfind("encoder ", 0) == 0) {
            total += std::stoi(name.substr(8));
        }
    }
    return total;
}

TEST_F(InputTest, EncoderStepsArePublishedAndSent) {
    run([&] {
        start_with_link_up();
        board().turn_knob(5);
        // The net is 5 - 2 = 3 steps. With room in the queue, the first step arrives on its own.
        teko_delay_ms(300);
        board().turn_knob(-2);
        teko_delay_ms(300);
    });
    ASSERT_FALSE(published_.empty());
    EXPECT_EQ(encoder_total(events()), 3);
    EXPECT_EQ(events().front(), "encoder 1");
    EXPECT_EQ(sent(), events());
}

// A knob turned fast while the service waits on a busy link overfills the queue: the steps are
// folded, not lost, and the keys still get their places.
TEST_F(InputTest, AFullQueueFoldsEncoderStepsAndKeepsEveryKeyEvent) {
    run([&] {
        start_with_link_up();
        intercom_->set_busy(true);
        board().press(chip::Button::kOk);  // its send blocks the service
        teko_delay_ms(50);
        // 400 steps while the service is blocked overfill the encoder's places. The rest fold into
        // the backlog, and the later Back and switch events use the reserved places.
        board().turn_knob(400, 3'000'000);
        teko_delay_ms(600);
        board().press(chip::Button::kBack);
        board().set_switch(chip::SwitchPosition::kOff);
        teko_delay_ms(1000);
        // Freeing the link lets the service drain the queue and flush the backlog.
        intercom_->set_busy(false);
        teko_delay_ms(500);
        board().release(chip::Button::kBack);
        board().release(chip::Button::kOk);
        teko_delay_ms(500);
    });
    const auto names = events();
    // No step may be lost: the folded events must still add up to 400.
    EXPECT_EQ(encoder_total(names), 400);
    EXPECT_EQ(names.front(), "Ok press");
    for (const char* key : {"Back press", "switch Off", "Back release", "Ok release"}) {
        // Each key event appears exactly once, neither lost nor repeated by an early dispatch.
        EXPECT_EQ(std::count(names.begin(), names.end(), key), 1) << key;
    }
    EXPECT_EQ(sent(), names);
    EXPECT_THAT(result_.log, HasSubstr("encoder events folded into one"));
}

// What the other side should receive for `names`: runs of encoder steps arrive as one event.
std::vector<std::string> with_encoder_runs_folded(const std::vector<std::string>& names) {
    // Adds consecutive encoder steps into one entry; for example "encoder 1", "encoder 2", "Ok
    // press" become "encoder 3", "Ok press". A run adding to zero leaves no entry.
    std::vector<std::string> folded;
    int run = 0;
    for (const auto& name : names) {
        if (name.rfind("encoder ", 0) == 0) {
            run += std::stoi(name.substr(8));
            continue;
        }
        if (run != 0) {
            folded.push_back("encoder " + std::to_string(run));
            run = 0;
        }
        folded.push_back(name);
    }
    if (run != 0) {
        folded.push_back("encoder " + std::to_string(run));
    }
    return folded;
}

// The link is up but the other side has not opened its Input channel yet: debouncing goes on,
// every event is published at once, and the other side gets them all, in order, once it opens.
TEST_F(InputTest, EventsBeforeTheOtherSideOpensTheChannelAreHeldAndSentOnceItDoes) {
    uint32_t pressed_at = 0;
    std::vector<std::string> sent_before_open;
    run([&] {
        start_service();
        // The link comes up with the other side's Input channel still closed.
        intercom_->set_other_side_ready(IntercomChannelIdInput, false);
        link_up();
        pressed_at = teko_get_tick();
        board().press(chip::Button::kOk);
        teko_delay_ms(50);
        board().release(chip::Button::kOk);
        teko_delay_ms(50);
        board().turn_knob(3);
        teko_delay_ms(100);
        board().set_switch(chip::SwitchPosition::kApps);
        teko_delay_ms(100);
        // Taken before the channel opens, when nothing may have been sent yet.
        sent_before_open = sent();
        intercom_->set_other_side_ready(IntercomChannelIdInput, true);
        teko_delay_ms(200);
    });
    const auto names = events();
    for (const char* key : {"Ok press", "Ok release", "switch Apps"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), key), 1) << key;
    }
    EXPECT_EQ(encoder_total(names), 3);
    const auto ok = std::find_if(published_.begin(), published_.end(),
                                 [](const Published& p) { return p.event == "Ok press"; });
    ASSERT_NE(ok, published_.end());
    // Holding events for the other side must not delay local publication: the press is published
    // within 40 ticks.
    EXPECT_LT(ok->tick - pressed_at, 40u);
    EXPECT_TRUE(sent_before_open.empty());
    // Once the channel is open, the other side receives every held event in order, with encoder
    // runs merged as input_queue_hold merges them.
    EXPECT_EQ(sent(), with_encoder_runs_folded(names));
    EXPECT_THAT(result_.log, HasSubstr("Input channel open, sending"));
}

}  // namespace
