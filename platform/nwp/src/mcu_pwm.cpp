// Vendor motor-control PWM driver over the block's registers.
#include "nwp/mcu.h"
#include "teko_hal/mmio.h"
#include "teko_hal/soc.h"

namespace {

// Channels run from 0 to soc::kMcpwmChannelCount - 1. Every function that takes a channel checks
// it here before touching any register.
bool valid(uint8_t channel) {
    return channel < soc::kMcpwmChannelCount;
}

// Offsets are relative to the block's base address. Each caller passes a mask that covers only its
// own field, together with the new value for that field.
void modify(McpwmBlock block, uint32_t offset, uint32_t mask, uint32_t value) {
    teko_hal_mmio_modify32(block + offset, mask, value);
}

}  // namespace

// This setting applies to the whole block, not to one channel. Bit 0 holds the low-side polarity
// and bit 1 the high-side one; any non-zero argument sets its bit. The register is written whole,
// so both polarities are always set together.
sl_status_t mcpwm_set_output_polarity(McpwmBlock block, uint8_t polarity_low,
                                      uint8_t polarity_high) {
    teko_hal_mmio_write32(block + soc::kMcpwmOutputPolarity,
                          (polarity_low ? 1u : 0u) | (polarity_high ? 2u : 0u));
    return SL_STATUS_OK;
}

// Writes the channel's period first, then its counter start value.
sl_status_t mcpwm_set_time_period(McpwmBlock block, uint8_t channel, uint16_t period,
                                  uint16_t initial_counter) {
    if (!valid(channel)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    teko_hal_mmio_write32(block + soc::mcpwm_time_period(channel), period);
    teko_hal_mmio_write32(block + soc::mcpwm_counter(channel), initial_counter);
    return SL_STATUS_OK;
}

sl_status_t mcpwm_set_output_mode(McpwmBlock block, McpwmOutputMode mode, uint8_t channel) {
    if (!valid(channel) || mode > MCPWM_COMPLEMENTARY) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // Each channel has one bit in a shared register. The mode is shifted to the channel's bit, and
    // the mask limits the write to that bit.
    modify(block, soc::kMcpwmOutputMode, 1u << channel, static_cast<uint32_t>(mode) << channel);
    return SL_STATUS_OK;
}

sl_status_t mcpwm_set_base_timer_mode(McpwmBlock block, uint8_t mode, uint8_t channel) {
    if (!valid(channel) || mode > 0xF) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // The mode is a 4-bit field in the channel's period-control register, hence the 0xF limit.
    modify(block, soc::mcpwm_time_period_ctrl(channel), 0xFu << soc::kMcpwmBaseTimerModeShift,
           static_cast<uint32_t>(mode) << soc::kMcpwmBaseTimerModeShift);
    return SL_STATUS_OK;
}

sl_status_t mcpwm_period_control_config(McpwmBlock block, uint32_t post_scale, uint32_t pre_scale,
                                        uint8_t channel) {
    // Pre-scale accepts only 0 to 6, though its field is four bits wide; post-scale accepts the
    // full 0 to 15. Both fields change in a single modify.
    if (!valid(channel) || post_scale > 0xF || pre_scale > 6) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    modify(block, soc::mcpwm_time_period_ctrl(channel),
           (0xFu << soc::kMcpwmPreScaleShift) | (0xFu << soc::kMcpwmPostScaleShift),
           (pre_scale << soc::kMcpwmPreScaleShift) | (post_scale << soc::kMcpwmPostScaleShift));
    return SL_STATUS_OK;
}

sl_status_t mcpwm_start(McpwmBlock block, uint8_t channel) {
    if (!valid(channel)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // Run-set and run-clear are separate registers that each take a channel mask. Start and stop
    // therefore write only this channel's bit.
    teko_hal_mmio_write32(block + soc::kMcpwmRunSet, 1u << channel);
    return SL_STATUS_OK;
}

sl_status_t mcpwm_stop(McpwmBlock block, uint8_t channel) {
    if (!valid(channel)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    teko_hal_mmio_write32(block + soc::kMcpwmRunClr, 1u << channel);
    return SL_STATUS_OK;
}

sl_status_t mcpwm_counter_reset(McpwmBlock block, uint8_t channel) {
    if (!valid(channel)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // Like start and stop, the reset takes a one-bit channel mask.
    teko_hal_mmio_write32(block + soc::kMcpwmCounterReset, 1u << channel);
    return SL_STATUS_OK;
}
