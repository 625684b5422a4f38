// The quadrature decoder: counts the encoder's phase edges into a position counter, raises
// position-match and counter-reset interrupts, and, once its velocity counter runs, reports the
// end of every velocity window and whether the movement in it stayed below the threshold.
#pragma once

#include <cstdint>
#include <optional>

#include "chip/bus.h"
#include "kernel/sim.h"

namespace chip {

class Qei : public WordDevice {
  public:
    Qei(sim::Simulation& simulation, Bus& bus);
    ~Qei() override;

    // The encoder's phases changed (driven by the board).
    void set_phases(bool a, bool b);

    int32_t position() const { return position_; }
    uint32_t status() const { return status_; }
    uint32_t mask() const { return mask_; }
    bool velocity_counter_running() const { return window_event_.has_value(); }
    sim::Nanoseconds velocity_window() const;

  protected:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override { return read32(offset); }

  private:
    void count(int step);
    void raise(uint32_t bits);
    void update_irq();
    void start_window();
    void end_window();

    sim::Simulation& simulation_;
    RegisterFile registers_;
    bool a_ = true;
    bool b_ = true;
    int32_t position_ = 0;
    int32_t window_start_position_ = 0;
    uint32_t status_ = 0;
    uint32_t mask_ = soc_all_masked();
    uint32_t ctrl_ = 0;
    std::optional<sim::EventId> window_event_;

    static constexpr uint32_t soc_all_masked() { return 0x3F; }
};

}  // namespace chip
