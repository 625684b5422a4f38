/*
 * Models the motor-control PWM block as plain stored words, with special handling for three
 * addresses: a run set/clear pair kept in running_, and a counter-reset register that zeroes the
 * counters of the chosen channels and counts each reset. period() and duty() let observers read a
 * channel's 16-bit settings.
 */
#include "chip/mcpwm.h"

#include "teko_hal/soc.h"

namespace chip {

Mcpwm::Mcpwm(Bus& bus) {
    bus.map(soc::kMcpwmBase, soc::kMcpwmBlockSize, this);
}

uint16_t Mcpwm::period(unsigned channel) const {
    return static_cast<uint16_t>(registers_.value(soc::mcpwm_time_period(channel)));
}

uint16_t Mcpwm::duty(unsigned channel) const {
    return static_cast<uint16_t>(registers_.value(soc::mcpwm_duty(channel)));
}

uint32_t Mcpwm::read32(uint32_t offset) {
    // Both run addresses read back the same running mask.
    if (offset == soc::kMcpwmRunSet || offset == soc::kMcpwmRunClr) {
        return running_;
    }
    return registers_.value(offset);
}

void Mcpwm::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
        case soc::kMcpwmRunSet:
            // Only the low four run bits can be set, while a clear accepts any bits.
            running_ |= value & 0xF;
            return;
        case soc::kMcpwmRunClr:
            running_ &= ~value;
            return;
        case soc::kMcpwmCounterReset:
            for (unsigned channel = 0; channel < soc::kMcpwmChannelCount; ++channel) {
                // Each set bit i zeroes channel i's counter and adds one to counter_resets_; bits
                // past kMcpwmChannelCount are ignored.
                if (value & (1u << channel)) {
                    registers_.set(soc::mcpwm_counter(channel), 0);
                    ++counter_resets_;
                }
            }
            return;
        default:
            registers_.set(offset, value);
            return;
    }
}

}  // namespace chip
