/*
 * Models the chip's clock controller. Reads and writes in the M4 clock window are decoded into
 * three enable masks, the SoC clock source, UART clock selection, QSPI configuration and two PLLs,
 * each with a divider and a control word. The separate ULP window is plain storage that enabled()
 * reads as a fourth group. PLL control writes and UART selector changes clear a locked or done bit
 * at once and schedule the simulation to set it again after a fixed delay, so firmware that polls
 * those bits sees a wait. pll_hz and core_clock_hz turn the stored words into a frequency, giving
 * zero when a PLL is unlocked or the source is unknown.
 */
#include "chip/clocks.h"

#include "kernel/sim.h"
#include "teko_hal/soc.h"

namespace chip {

namespace {

// A PLL locks, and a UART clock switch completes, a moment after being asked to.
constexpr sim::Nanoseconds kPllLockTime = 20'000;
constexpr sim::Nanoseconds kClockSwitchTime = 500;

// Packs multiplier m and divider n into the divider register's layout, so the constructor can
// describe the boot state the way firmware would write it.
constexpr uint32_t pll_div(uint32_t m, uint32_t n) {
    return (m << soc::kPllDivMShift) | (n << soc::kPllDivNShift);
}

}  // namespace

Clocks::Clocks(sim::Simulation& simulation, Bus& bus)
    : simulation_(simulation),
      m4_([this](uint32_t offset) { return read(offset); },
          [this](uint32_t offset, uint32_t value) { write(offset, value); }),
      // The boot loader leaves the core on the SoC PLL at full speed.
      soc_clk_config_(soc::kSocClkSourceSocPll),
      soc_pll_div_(pll_div(soc::kCoreClockHz / 1'000'000, soc::kReferenceClockHz / 1'000'000)),
      soc_pll_ctrl_(soc::kPllCtrlEnable | soc::kPllCtrlLocked) {
    // The M4 window goes through read and write below; the 16-byte ULP window stores whatever is
    // written.
    bus.map(soc::kM4ClkBase, 0x100, &m4_);
    bus.map(soc::kUlpClkBase, 0x10, &ulp_);
}

uint32_t Clocks::enabled(unsigned group) const {
    // Groups 0 to 2 are the M4 enable masks; any higher group number reads the ULP enable register
    // instead of failing.
    return group < 3 ? enable_[group] : ulp_.value(soc::kUlpClkEnable);
}

uint32_t Clocks::pll_hz(uint32_t div, uint32_t ctrl) {
    // m keeps 10 bits and n 6, so the field masks bound m at 1023 and n at 63.
    const uint32_t m = (div >> soc::kPllDivMShift) & 0x3FF;
    const uint32_t n = (div >> soc::kPllDivNShift) & 0x3F;
    if (!(ctrl & soc::kPllCtrlLocked) || n == 0) {
        return 0;
    }
    // Widening to 64 bits keeps reference × m from overflowing before the division; for example
    // 40,000,000 × 1023 is well past 2^32.
    return static_cast<uint32_t>(static_cast<uint64_t>(soc::kReferenceClockHz) * m / n);
}

uint32_t Clocks::core_clock_hz() const {
    // Only the low four bits choose the source; an unknown choice reports 0 Hz rather than
    // guessing.
    switch (soc_clk_config_ & 0xF) {
        case soc::kSocClkSourceReference:
            return soc::kReferenceClockHz;
        case soc::kSocClkSourceSocPll:
            return soc_pll_hz();
        default:
            return 0;
    }
}

uint32_t Clocks::read(uint32_t offset) {
    switch (offset) {
        // The set and clear addresses of a group both read back that group's current mask.
        case soc::kM4ClkEnableSet1:
        case soc::kM4ClkEnableClr1:
            return enable_[0];
        case soc::kM4ClkEnableSet2:
        case soc::kM4ClkEnableClr2:
            return enable_[1];
        case soc::kM4ClkEnableSet3:
        case soc::kM4ClkEnableClr3:
            return enable_[2];
        case soc::kM4ClkSocClkConfig:
            return soc_clk_config_;
        case soc::kM4ClkUartConfig:
            return uart_config_;
        case soc::kM4ClkSwitchStatus:
            return switch_status_;
        case soc::kM4ClkSocPllDiv:
            return soc_pll_div_;
        case soc::kM4ClkSocPllCtrl:
            return soc_pll_ctrl_;
        case soc::kM4ClkIntfPllDiv:
            return intf_pll_div_;
        case soc::kM4ClkIntfPllCtrl:
            return intf_pll_ctrl_;
        case soc::kM4ClkQspiConfig:
            return qspi_config_;
        default:
            return 0;
    }
}

void Clocks::start_pll(uint32_t& ctrl, uint32_t value) {
    // Locked is always cleared on a write, so firmware cannot set it directly. The scheduled event
    // sets it kPllLockTime later only if Enable is still set then, so a disable written during the
    // wait keeps the PLL unlocked. The lambda refers to the member word passed in as ctrl.
    ctrl = value & ~soc::kPllCtrlLocked;
    if (value & soc::kPllCtrlEnable) {
        simulation_.schedule_after(kPllLockTime, [&ctrl] {
            if (ctrl & soc::kPllCtrlEnable) {
                ctrl |= soc::kPllCtrlLocked;
            }
        });
    }
}

void Clocks::write(uint32_t offset, uint32_t value) {
    switch (offset) {
        case soc::kM4ClkEnableSet1:
        case soc::kM4ClkEnableSet2:
        case soc::kM4ClkEnableSet3:
            // offset / 8 turns a set or clear address into a group index, which relies on each
            // set/clear pair lying within the same eight-byte step counted from offset zero.
            enable_[offset / 8] |= value;
            break;
        case soc::kM4ClkEnableClr1:
        case soc::kM4ClkEnableClr2:
        case soc::kM4ClkEnableClr3:
            enable_[offset / 8] &= ~value;
            break;
        case soc::kM4ClkSocClkConfig:
            soc_clk_config_ = value;
            break;
        case soc::kM4ClkUartConfig: {
            // Only selector fields whose value actually changes start a switch, so rewriting the
            // same configuration leaves the done bits alone.
            const uint32_t changed = uart_config_ ^ value;
            uart_config_ = value;
            uint32_t switching = 0;
            if (changed & (0xFu << soc::kUsart0ClkSelShift)) {
                switching |= soc::kUsart0ClkSwitchDone;
            }
            if (changed & (0xFu << soc::kUart1ClkSelShift)) {
                switching |= soc::kUart1ClkSwitchDone;
            }
            if (switching) {
                // The done bit for each switching UART drops now and is set again by an event
                // kClockSwitchTime later.
                switch_status_ &= ~switching;
                simulation_.schedule_after(kClockSwitchTime,
                                           [this, switching] { switch_status_ |= switching; });
            }
            break;
        }
        case soc::kM4ClkSocPllDiv:
            soc_pll_div_ = value;
            break;
        case soc::kM4ClkSocPllCtrl:
            start_pll(soc_pll_ctrl_, value);
            break;
        case soc::kM4ClkIntfPllDiv:
            intf_pll_div_ = value;
            break;
        case soc::kM4ClkIntfPllCtrl:
            start_pll(intf_pll_ctrl_, value);
            break;
        case soc::kM4ClkQspiConfig:
            qspi_config_ = value;
            break;
        default:
            break;
    }
}

}  // namespace chip
