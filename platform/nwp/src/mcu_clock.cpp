// Vendor clock drivers over the clock registers.
#include "nwp/mcu.h"
#include "teko_hal/mmio.h"
#include "teko_hal/soc.h"

// Starts at the reference clock rate. SystemCoreClockUpdate, and clk_m4_soc_clk_config through it,
// rewrite it from the clock registers.
uint32_t SystemCoreClock = soc::kReferenceClockHz;

namespace {

// Highest target pll_set accepts. Targets are whole MHz, so the multiplier M it writes is at most
// 200.
constexpr uint32_t kMaxPllHz = 200'000'000;
// How many times pll_set reads the control register waiting for lock before it gives up with
// SL_STATUS_TIMEOUT.
constexpr unsigned kLockPolls = 100'000;

uint32_t m4clk(uint32_t offset) {
    return soc::kM4ClkBase + offset;
}

// Computes a PLL's output as reference × M / N from its divider register, in 64 bits so the
// product cannot wrap. An unlocked PLL, or an N of 0, reads as 0 Hz. For example, M = 160 with N
// equal to the reference in MHz gives 160 MHz.
uint32_t pll_frequency(uint32_t div_offset, uint32_t ctrl_offset) {
    const uint32_t ctrl = teko_hal_mmio_read32(m4clk(ctrl_offset));
    const uint32_t div = teko_hal_mmio_read32(m4clk(div_offset));
    const uint32_t m = (div >> soc::kPllDivMShift) & 0x3FF;
    const uint32_t n = (div >> soc::kPllDivNShift) & 0x3F;
    if (!(ctrl & soc::kPllCtrlLocked) || n == 0) {
        return 0;
    }
    return static_cast<uint32_t>(static_cast<uint64_t>(soc::kReferenceClockHz) * m / n);
}

// Writes M as the target in MHz and N as the reference in MHz, so pll_frequency's reference × M /
// N gives the target back. The PLL is switched off while the divider changes and is then enabled
// again. Only a lock seen within kLockPolls reads counts as success.
sl_status_t pll_set(uint32_t div_offset, uint32_t ctrl_offset, uint32_t frequency_hz,
                    uint32_t reference_hz) {
    if (reference_hz != soc::kReferenceClockHz || frequency_hz == 0 || frequency_hz > kMaxPllHz ||
        frequency_hz % 1'000'000 != 0) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    teko_hal_mmio_write32(m4clk(ctrl_offset), 0);
    teko_hal_mmio_write32(m4clk(div_offset),
                          ((frequency_hz / 1'000'000) << soc::kPllDivMShift) |
                              ((reference_hz / 1'000'000) << soc::kPllDivNShift));
    teko_hal_mmio_write32(m4clk(ctrl_offset), soc::kPllCtrlEnable);
    for (unsigned i = 0; i < kLockPolls; ++i) {
        if (teko_hal_mmio_read32(m4clk(ctrl_offset)) & soc::kPllCtrlLocked) {
            return SL_STATUS_OK;
        }
    }
    return SL_STATUS_TIMEOUT;
}

}  // namespace

void SystemCoreClockUpdate() {
    // The low four bits select the core's clock source. Any source other than the SoC PLL counts
    // as the reference clock. An unlocked SoC PLL makes SystemCoreClock 0.
    const uint32_t source = teko_hal_mmio_read32(m4clk(soc::kM4ClkSocClkConfig)) & 0xF;
    if (source == soc::kSocClkSourceSocPll) {
        SystemCoreClock = pll_frequency(soc::kM4ClkSocPllDiv, soc::kM4ClkSocPllCtrl);
    } else {
        SystemCoreClock = soc::kReferenceClockHz;
    }
}

sl_status_t clk_m4_soc_clk_config(M4SocClkSource source, uint32_t divider) {
    // Only an undivided core clock is supported; any other divider is rejected.
    if (divider != 0) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    if (source == M4_SOCPLLCLK && pll_frequency(soc::kM4ClkSocPllDiv, soc::kM4ClkSocPllCtrl) == 0) {
        return SL_STATUS_FAIL;  // switching to a PLL that is not running would stop the core
    }
    if (source != M4_ULPREFCLK && source != M4_SOCPLLCLK) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // The source code becomes the whole register value. SystemCoreClock is then recomputed so it
    // matches the new source.
    teko_hal_mmio_write32(m4clk(soc::kM4ClkSocClkConfig), source);
    SystemCoreClockUpdate();
    return SL_STATUS_OK;
}

sl_status_t clk_soc_pll_set_freq(uint32_t frequency_hz, uint32_t reference_hz) {
    // pll_set switches the PLL off while reprogramming it, which is why this is refused while the
    // core runs from the SoC PLL.
    const uint32_t source = teko_hal_mmio_read32(m4clk(soc::kM4ClkSocClkConfig)) & 0xF;
    if (source == soc::kSocClkSourceSocPll) {
        return SL_STATUS_FAIL;  // the core must run from another clock meanwhile
    }
    return pll_set(soc::kM4ClkSocPllDiv, soc::kM4ClkSocPllCtrl, frequency_hz, reference_hz);
}

sl_status_t clk_intf_pll_set_freq(uint32_t frequency_hz, uint32_t reference_hz) {
    // No clock-source check here: the interface PLL is reprogrammed whatever the core runs from.
    return pll_set(soc::kM4ClkIntfPllDiv, soc::kM4ClkIntfPllCtrl, frequency_hz, reference_hz);
}

sl_status_t clk_qspi_clk_config(QspiClkSource source, bool swallow, bool odd_division,
                                uint32_t division_factor) {
    // Register layout: the source sits in the low bits, the division factor in bits 3 to 8 (so it
    // can be at most 0x3F), swallow in bit 9 and odd division in bit 10. Every call rewrites the
    // whole register.
    if (source > QSPI_INTFPLLCLK || division_factor > 0x3F) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    teko_hal_mmio_write32(m4clk(soc::kM4ClkQspiConfig), source | (division_factor << 3) |
                                                            (swallow ? 1u << 9 : 0) |
                                                            (odd_division ? 1u << 10 : 0));
    return SL_STATUS_OK;
}

void sl_mbedtls_init() {
    // The simulated crypto engines need no set-up on the application core.
}
