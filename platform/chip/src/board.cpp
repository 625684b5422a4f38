/*
 * Drives the chip's pins from outside as the buttons, a five-position switch and a quadrature knob
 * would, and reads the RGB LED back from the pin and PWM configuration. Buttons and switch
 * positions are active low: an idle pin is driven high, and a press or the selected position
 * drives it low. A knob turn becomes phase edges scheduled on the simulation. Each edge drives
 * both ULP encoder pins and their HP counterparts, and hands the phases straight to the QEI. LED
 * brightness is not stored; it is worked out from GPIO and MCPWM state each time it is asked for.
 */
#include "chip/board.h"

#include <algorithm>
#include <cmath>

#include "chip/gpio.h"
#include "chip/mcpwm.h"
#include "chip/qei.h"

namespace chip {

namespace {

struct BoardPin {
    PinType type;
    unsigned pin;
};

// Indexed by the numeric value of Button in press, release and is_pressed, so the order here must
// follow that enum.
constexpr BoardPin kButtonPins[] = {
    {PinType::kUulp, 1},  // Ok
    {PinType::kUulp, 3},  // Back
    {PinType::kUulp, 2},  // Start/Pause
};

// Indexed by SwitchPosition. drive_switch drives the selected entry low and every other entry
// high.
constexpr BoardPin kSwitchPins[] = {
    {PinType::kHp, 50},   // Vorn
    {PinType::kUlp, 7},   // Status
    {PinType::kUulp, 0},  // Off
    {PinType::kUlp, 6},   // Apps
    {PinType::kHp, 51},   // Settings
};

// Every edge drives the same level on both pairs, so firmware sees matching phases on either side.
constexpr unsigned kEncoderA = 9;  // ULP pins, routed to HP 73 and 74 inside the chip
constexpr unsigned kEncoderB = 10;
constexpr unsigned kEncoderARouted = 73;
constexpr unsigned kEncoderBRouted = 74;

struct LedChannel {
    unsigned pwm_channel;
    unsigned pin;
};
// Pairs of MCPWM channel and HP pin. Indices 0, 1 and 2 become the three Rgb components in that
// order in led().
constexpr LedChannel kLed[] = {{0, 7}, {2, 11}, {3, 15}};
// A pin counts as driven by the PWM only when its mode has this value.
constexpr unsigned kPwmPinFunction = 10;

}  // namespace

// Starts with every button released, the switch at position_'s initial value and both encoder
// phases on all four pins.
Board::Board(sim::Simulation& simulation, Gpio& gpio, Mcpwm& mcpwm, Qei& qei)
    : simulation_(simulation), gpio_(gpio), mcpwm_(mcpwm), qei_(qei) {
    for (const BoardPin& pin : kButtonPins) {
        gpio_.drive(pin.type, pin.pin, true);
    }
    drive_switch();
    gpio_.drive(PinType::kUlp, kEncoderA, phase_a_);
    gpio_.drive(PinType::kUlp, kEncoderB, phase_b_);
    gpio_.drive(PinType::kHp, kEncoderARouted, phase_a_);
    gpio_.drive(PinType::kHp, kEncoderBRouted, phase_b_);
}

void Board::press(Button button) {
    const auto index = static_cast<unsigned>(button);
    pressed_[index] = true;
    // Active low: a press pulls the pin down, and release drives it high again.
    gpio_.drive(kButtonPins[index].type, kButtonPins[index].pin, false);
}

void Board::release(Button button) {
    const auto index = static_cast<unsigned>(button);
    pressed_[index] = false;
    gpio_.drive(kButtonPins[index].type, kButtonPins[index].pin, true);
}

bool Board::is_pressed(Button button) const {
    return pressed_[static_cast<unsigned>(button)];
}

void Board::set_switch(SwitchPosition position) {
    position_ = position;
    drive_switch();
}

// The old position opens before the new one closes, as on the real switch.
void Board::drive_switch() {
    for (unsigned i = 0; i < std::size(kSwitchPins); ++i) {
        if (i != static_cast<unsigned>(position_)) {
            gpio_.drive(kSwitchPins[i].type, kSwitchPins[i].pin, true);
        }
    }
    const BoardPin& selected = kSwitchPins[static_cast<unsigned>(position_)];
    // Driven last, so the new position only goes low after all the others are high.
    gpio_.drive(selected.type, selected.pin, false);
}

// Each detent is two phase edges. For example, 3 detents at 1'000'000 ns give 6 edges 500'000 ns
// apart, the first one 500'000 ns from now. The step is at least 1 ns, so a per_detent below 2
// still spaces the edges out. Zero detents schedules nothing. Edges from overlapping calls
// interleave, because each step reads the phases at the time it runs.
void Board::turn_knob(int detents, sim::Nanoseconds per_detent) {
    const bool clockwise = detents > 0;
    const int edges = 2 * std::abs(detents);
    const sim::Nanoseconds step = std::max<sim::Nanoseconds>(per_detent / 2, 1);
    for (int i = 0; i < edges; ++i) {
        simulation_.schedule_after(step * static_cast<sim::Nanoseconds>(i + 1),
                                   [this, clockwise] { step_knob(clockwise); });
    }
}

// Clockwise, phase A changes first: from equal phases A moves, from unequal phases B follows.
void Board::step_knob(bool clockwise) {
    // Clockwise from (A,B) = (1,1): A toggles to (0,1), then B to (0,0), then A to (1,0), then B
    // to (1,1). Counter-clockwise, B toggles first whenever the phases are equal.
    const bool move_a = (phase_a_ == phase_b_) == clockwise;
    if (move_a) {
        phase_a_ = !phase_a_;
    } else {
        phase_b_ = !phase_b_;
    }
    gpio_.drive(PinType::kUlp, kEncoderA, phase_a_);
    gpio_.drive(PinType::kUlp, kEncoderB, phase_b_);
    gpio_.drive(PinType::kHp, kEncoderARouted, phase_a_);
    gpio_.drive(PinType::kHp, kEncoderBRouted, phase_b_);
    // The QEI gets the phases directly, not through the pins.
    qei_.set_phases(phase_a_, phase_b_);
}

double Board::led_level(unsigned colour_index) const {
    const LedChannel& led = kLed[colour_index];
    const bool driven = gpio_.mode(PinType::kHp, led.pin) == kPwmPinFunction &&
                        !gpio_.is_input(PinType::kHp, led.pin);
    if (!driven || !mcpwm_.running(led.pwm_channel)) {
        return 0.0;
    }
    const uint16_t period = mcpwm_.period(led.pwm_channel);
    if (period == 0) {
        return 0.0;
    }
    const double on = std::min<double>(mcpwm_.duty(led.pwm_channel), period) / period;
    const bool active_high = (mcpwm_.polarity() & 2u) != 0;
    return active_high ? on : 1.0 - on;
}

Rgb Board::led() const {
    auto scale = [this](unsigned index) {
        // For example, a level of 0.25 gives lround(63.75), which is 64.
        return static_cast<uint8_t>(std::lround(led_level(index) * 255.0));
    };
    return Rgb{scale(0), scale(1), scale(2)};
}

}  // namespace chip
