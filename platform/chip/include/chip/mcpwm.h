// The motor-control PWM block as the LED driver uses it: per-channel period, duty, timer mode and
// run state, the output polarity, and set-up registers that only hold their values.
#pragma once

#include <cstdint>

#include "chip/bus.h"

namespace chip {

class Mcpwm : public WordDevice {
  public:
    explicit Mcpwm(Bus& bus);

    uint16_t period(unsigned channel) const;
    uint16_t duty(unsigned channel) const;
    bool running(unsigned channel) const { return (running_ >> channel) & 1u; }
    uint32_t polarity() const { return registers_.value(0x40); }
    uint32_t register_value(uint32_t offset) const { return registers_.value(offset); }
    uint32_t counter_resets() const { return counter_resets_; }

  protected:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override { return read32(offset); }

  private:
    RegisterFile registers_;
    uint32_t running_ = 0;
    uint32_t counter_resets_ = 0;
};

}  // namespace chip
