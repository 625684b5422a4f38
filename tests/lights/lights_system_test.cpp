// The firmware on the simulated device with the main processor's end of the link on USART0: a
// person presses, releases and turns, and the main processor reads the events; the main processor
// asks for light presets and the LED shows them. The firmware runs the link and the front panel's
// services (system_applications.list).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/device.h"
#include "kernel/sim.h"
#include "ostrel/link/chip_transport.h"
#include "ostrel/link/input_client.h"
#include "ostrel/link/lights_client.h"

namespace {

using ostrel::input::Event;
using ostrel::lights::Preset;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr sim::Nanoseconds kMs = sim::kNsPerMs;
constexpr uint8_t kInputChannel = 0;
constexpr uint8_t kStatusLightsChannel = 3;

class LightsSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        input_.open();
        lights_.open();
        host_.link.start();
        device_.boot();
        auto up = [&] {
            return host_.link.firmware_channel_ready(kInputChannel) &&
                   host_.link.firmware_channel_ready(kStatusLightsChannel);
        };
        simulation_.run_until(up, 10'000 * kMs);
        ASSERT_FALSE(simulation_.halted()) << simulation_.halt_message() << "\n" << device_.log();
        ASSERT_TRUE(up()) << device_.log();
        simulation_.run_for(100 * kMs);
    }
    void run_for(sim::Nanoseconds duration) {
        simulation_.run_for(duration);
        ASSERT_FALSE(simulation_.halted()) << simulation_.halt_message() << "\n" << device_.log();
    }
    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const Event& event : events_) {
            names.push_back(ostrel::input::to_string(event));
        }
        return names;
    }
    chip::Board& board() { return device_.board(); }

    sim::Simulation simulation_;
    device::Device device_{simulation_, {}};
    ostrel::link::ChipLink host_{simulation_, device_.chip().usart0()};
    std::vector<Event> events_;
    std::vector<size_t> malformed_;
    ostrel::input::InputClient input_{
        host_.link, [this](const Event& event) { events_.push_back(event); },
        [this](std::span<const uint8_t> message) { malformed_.push_back(message.size()); }};
    ostrel::lights::LightsClient lights_{host_.link};
};

TEST_F(LightsSystemTest, PressReleaseAndTurnReachTheMainProcessor) {
    // The switch position found at start, once queued at start and once more with the link up.
    EXPECT_THAT(event_names(), ElementsAre("switch Vorn", "switch Vorn"));
    events_.clear();

    board().press(chip::Button::kOk);
    run_for(100 * kMs);
    board().release(chip::Button::kOk);
    run_for(100 * kMs);
    board().turn_knob(3);
    run_for(300 * kMs);
    board().set_switch(chip::SwitchPosition::kApps);
    run_for(100 * kMs);
    board().turn_knob(-2);
    run_for(300 * kMs);

    int turned = 0;
    std::vector<std::string> keys;
    for (const Event& event : events_) {
        if (event.device == ostrel::input::Device::kEncoder) {
            turned += event.encoder_delta;
        } else {
            keys.push_back(ostrel::input::to_string(event));
        }
    }
    EXPECT_THAT(keys, ElementsAre("button Ok press", "button Ok release", "switch Apps"));
    EXPECT_EQ(turned, 1);
    EXPECT_EQ(events_.front(), (Event{.device = ostrel::input::Device::kButton}));
    EXPECT_TRUE(malformed_.empty());
}

TEST_F(LightsSystemTest, LightsCommandsColourTheLed) {
    EXPECT_EQ(board().led(), (chip::Rgb{0, 0, 0}));

    lights_.run_preset(Preset::kStaticColor, {255, 0, 0});
    run_for(50 * kMs);
    EXPECT_EQ(board().led(), (chip::Rgb{255, 0, 0}));

    ASSERT_TRUE(lights_.set_brightness(50));
    run_for(50 * kMs);
    const chip::Rgb dimmed = board().led();
    EXPECT_GT(dimmed.red, 0);
    EXPECT_LT(dimmed.red, 128);  // the gamma curve puts 50 % well below half the duty
    EXPECT_EQ(dimmed.green, 0);

    lights_.set_brightness(100);
    lights_.run_preset(Preset::kBlink, {0, 0, 255});
    run_for(100 * kMs);
    EXPECT_EQ(board().led(), (chip::Rgb{0, 0, 255}));
    run_for(500 * kMs);
    EXPECT_EQ(board().led(), (chip::Rgb{0, 0, 0}));  // the dark half of the blink

    lights_.run_preset(Preset::kOff);
    run_for(1000 * kMs);
    EXPECT_EQ(board().led(), (chip::Rgb{0, 0, 0}));
}

TEST_F(LightsSystemTest, CommandsOutsideTheProtocolAreLoggedAndIgnored) {
    lights_.run_preset(Preset::kStaticColor, {0, 255, 0});
    run_for(50 * kMs);
    const size_t log_from = device_.log().size();
    const std::vector<uint8_t> short_frame = {0, 1, 0, 0, 255};
    const std::vector<uint8_t> unknown_preset = {0, 9, 0, 0, 255, 255};
    host_.link.send(kStatusLightsChannel, short_frame);
    host_.link.send(kStatusLightsChannel, unknown_preset);
    ASSERT_TRUE(device_.run_until_log("Rejected unknown preset 9", simulation_.now() + 1000 * kMs,
                                      log_from))
        << device_.log().substr(log_from);
    EXPECT_THAT(device_.log().substr(log_from), HasSubstr("Rejected a frame of 5 bytes"));
    EXPECT_FALSE(simulation_.halted());
    EXPECT_EQ(board().led(), (chip::Rgb{0, 255, 0}));  // what ran before goes on
}

}  // namespace

namespace {

// Start/Pause held at power-up with no main processor on the link: an orange warning blink, then
// steady red for good.
TEST(LightsSystemDfuTest, HeldStartWithoutAMainProcessorEndsInSteadyRed) {
    sim::Simulation simulation;
    device::Device device(simulation, {});
    device.board().press(chip::Button::kStart);
    device.boot();

    simulation.run_for(100 * kMs);
    EXPECT_EQ(device.board().led(), (chip::Rgb{255, 165, 0})) << device.log();
    simulation.run_for(500 * kMs);
    EXPECT_EQ(device.board().led(), (chip::Rgb{0, 0, 0}));  // the dark half of the blink
    simulation.run_for(3000 * kMs);
    EXPECT_EQ(device.board().led(), (chip::Rgb{255, 0, 0}));
    simulation.run_for(10'000 * kMs);
    EXPECT_EQ(device.board().led(), (chip::Rgb{255, 0, 0}));
    EXPECT_FALSE(simulation.halted()) << simulation.halt_message();
}

// With the main processor there, the link comes up at once and the warning goes dark.
TEST(LightsSystemDfuTest, HeldStartWithTheLinkUpEndsTheWarning) {
    sim::Simulation simulation;
    device::Device device(simulation, {});
    ostrel::link::ChipLink host(simulation, device.chip().usart0());
    device.board().press(chip::Button::kStart);
    host.link.start();
    device.boot();

    simulation.run_until([&] { return host.link.status().handshake_done; }, 5000 * kMs);
    ASSERT_TRUE(host.link.status().handshake_done) << device.log();
    for (int i = 0; i < 10; ++i) {
        simulation.run_for(500 * kMs);
        EXPECT_EQ(device.board().led(), (chip::Rgb{0, 0, 0})) << "after " << i * 500 << " ms";
    }
    EXPECT_FALSE(simulation.halted()) << simulation.halt_message();
}

}  // namespace
