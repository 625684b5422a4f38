// The clock-control blocks: the M4 clock block (peripheral clock enables, core clock source,
// PLLs, UART clock selects and dividers) and the ULP clock block.
#pragma once

#include <cstdint>

#include "chip/bus.h"

namespace sim {
class Simulation;
}

namespace chip {

class Clocks {
  public:
    Clocks(sim::Simulation& simulation, Bus& bus);

    // Enable bits of group 0..2 (M4 registers) or 3 (ULP register).
    uint32_t enabled(unsigned group) const;
    uint32_t core_clock_hz() const;
    uint32_t uart_config() const { return uart_config_; }
    uint32_t ulp_uart_select() const { return ulp_.value(4) & 0xF; }
    uint32_t qspi_config() const { return qspi_config_; }
    uint32_t soc_pll_hz() const { return pll_hz(soc_pll_div_, soc_pll_ctrl_); }
    uint32_t intf_pll_hz() const { return pll_hz(intf_pll_div_, intf_pll_ctrl_); }

  private:
    static uint32_t pll_hz(uint32_t div, uint32_t ctrl);
    uint32_t read(uint32_t offset);
    void write(uint32_t offset, uint32_t value);
    void start_pll(uint32_t& ctrl, uint32_t value);

    sim::Simulation& simulation_;
    FunctionDevice m4_;
    RegisterFile ulp_;
    uint32_t enable_[3] = {};
    uint32_t soc_clk_config_;
    uint32_t uart_config_ = 0;
    uint32_t switch_status_ = 3;  // no switch in progress
    uint32_t soc_pll_div_;
    uint32_t soc_pll_ctrl_;
    uint32_t intf_pll_div_ = 0;
    uint32_t intf_pll_ctrl_ = 0;
    uint32_t qspi_config_ = 0;
};

}  // namespace chip
