// The processor's own peripherals as the drivers use them: the trace block and cycle counter, the
// system tick registers, the system control block (handler priorities, fault status, reset) and
// the debug registers. The interrupt controller itself is the kernel stand-in's (kernel/cpu.h).
#pragma once

#include <cstdint>

#include "chip/bus.h"

namespace chip {

class Core : public WordDevice {
  public:
    static constexpr uint32_t kBase = 0xE0000000;
    static constexpr uint32_t kSize = 0x00100000;

    // Fault status as a fault exception would leave it, for exercising the fault handlers.
    void set_fault_status(uint32_t cfsr, uint32_t mmfar, uint32_t bfar);
    uint32_t systick_load() const { return registers_.value(kSysTickLoadOffset); }
    uint32_t systick_ctrl() const { return registers_.value(kSysTickCtrlOffset); }
    // Priority byte of a system exception (4..15) as written to the handler priority registers.
    uint8_t system_handler_priority(uint32_t exception) const;
    bool cycle_counter_enabled() const;

  protected:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override { return registers_.value(offset); }

  private:
    static constexpr uint32_t kSysTickCtrlOffset = 0xE010;
    static constexpr uint32_t kSysTickLoadOffset = 0xE014;

    RegisterFile registers_;
    uint32_t cycle_base_ = 0;  // counter value = cpu cycles - base
};

}  // namespace chip
