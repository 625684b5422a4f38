// The vendor's drivers for the application core's own hardware that the HAL calls: clock sources,
// the two PLLs, the QSPI flash clock, the motor-control PWM block and the Mbed TLS hardware glue.
#pragma once

#include <cstdint>

#include "nwp/status.h"

// Core clock frequency in Hz, as the vendor code last computed it.
extern uint32_t SystemCoreClock;
// Recomputes SystemCoreClock from the clock registers.
void SystemCoreClockUpdate();

// ---- clocks ----
enum M4SocClkSource : uint32_t {
    M4_ULPREFCLK = 0,  // the 40 MHz reference
    M4_SOCPLLCLK = 2,
};
enum QspiClkSource : uint32_t {
    QSPI_ULPREFCLK = 0,
    QSPI_INTFPLLCLK = 1,
};

// Switches the core clock; also updates SystemCoreClock.
sl_status_t clk_m4_soc_clk_config(M4SocClkSource source, uint32_t divider);
// Programs a PLL to `frequency_hz` from `reference_hz` and waits for it to lock.
sl_status_t clk_soc_pll_set_freq(uint32_t frequency_hz, uint32_t reference_hz);
sl_status_t clk_intf_pll_set_freq(uint32_t frequency_hz, uint32_t reference_hz);
sl_status_t clk_qspi_clk_config(QspiClkSource source, bool swallow, bool odd_division,
                                uint32_t division_factor);

// ---- motor-control PWM ----
// The block is addressed by its register base.
using McpwmBlock = uint32_t;

enum McpwmOutputMode : uint8_t { MCPWM_INDEPENDENT = 0, MCPWM_COMPLEMENTARY = 1 };

sl_status_t mcpwm_set_output_polarity(McpwmBlock block, uint8_t polarity_low,
                                      uint8_t polarity_high);
sl_status_t mcpwm_set_time_period(McpwmBlock block, uint8_t channel, uint16_t period,
                                  uint16_t initial_counter);
sl_status_t mcpwm_set_output_mode(McpwmBlock block, McpwmOutputMode mode, uint8_t channel);
sl_status_t mcpwm_set_base_timer_mode(McpwmBlock block, uint8_t mode, uint8_t channel);
sl_status_t mcpwm_period_control_config(McpwmBlock block, uint32_t post_scale, uint32_t pre_scale,
                                        uint8_t channel);
sl_status_t mcpwm_start(McpwmBlock block, uint8_t channel);
sl_status_t mcpwm_stop(McpwmBlock block, uint8_t channel);
sl_status_t mcpwm_counter_reset(McpwmBlock block, uint8_t channel);

// ---- Mbed TLS hardware acceleration glue ----
void sl_mbedtls_init();

// ---- hooks the system supplies ----
// Called by vendor code on an internal assertion failure; does not return.
[[noreturn]] void assertEFM(const char* file, int line);
