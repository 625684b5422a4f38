// The board around the chip: what a person touches (three buttons, the five-position mode switch,
// the rotary encoder) and sees (the RGB status LED, whose colour follows the PWM duties).
#pragma once

#include <cstdint>

#include "kernel/sim.h"

namespace chip {

class Gpio;
class Mcpwm;
class Qei;

enum class Button : uint8_t { kOk, kBack, kStart };
enum class SwitchPosition : uint8_t { kVorn, kStatus, kOff, kApps, kSettings };

struct Rgb {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    bool operator==(const Rgb&) const = default;
};

class Board {
  public:
    Board(sim::Simulation& simulation, Gpio& gpio, Mcpwm& mcpwm, Qei& qei);

    // Inputs are active low: pressing a button or selecting a position pulls its line down.
    void press(Button button);
    void release(Button button);
    bool is_pressed(Button button) const;
    void set_switch(SwitchPosition position);
    SwitchPosition switch_position() const { return position_; }

    // Turns the knob by `detents` (positive: clockwise) from now on, one detent every
    // `per_detent`; each detent is half a quadrature cycle.
    void turn_knob(int detents, sim::Nanoseconds per_detent = 10 * 1'000'000);

    // The LED's colour, 0..255 per channel, from each channel's duty and period while the PWM
    // drives its pin.
    Rgb led() const;
    // The same as a fraction of full brightness.
    double led_level(unsigned colour_index) const;

  private:
    void drive_switch();
    void step_knob(bool clockwise);

    sim::Simulation& simulation_;
    Gpio& gpio_;
    Mcpwm& mcpwm_;
    Qei& qei_;
    bool pressed_[3] = {};
    SwitchPosition position_ = SwitchPosition::kVorn;
    bool phase_a_ = true;
    bool phase_b_ = true;
};

}  // namespace chip
