// Clock plan: 40 MHz reference; the SoC PLL at 180 MHz drives the core, the interface PLL at
// 160 MHz the QSPI flash; the system tick at 1 kHz.
#include "hal_internal.h"
#include "nwp/mcu.h"
#include "teko/core/check.h"
#include "teko/core/log.h"

namespace {

constexpr uint32_t kSocPllHz = 180'000'000;
constexpr uint32_t kIntfPllHz = 160'000'000;
constexpr uint32_t kTickHz = 1000;
constexpr uint32_t kSysTickMaxReload = 0x00FFFFFF;
constexpr uint32_t kSysTickPriority = 15;

void clock_setup_registers() {
    teko_hal_mmio_write32(soc::kClockSetupRegister0, 0x00200000);
    teko_hal_mmio_write32(soc::kClockSetupRegister1, 0x10);
    teko_hal_mmio_set_bits32(soc::kClockSetupRegister2, 1u << 4);
}

void systick_init() {
    const uint32_t reload = SystemCoreClock / kTickHz - 1;
    if (reload > kSysTickMaxReload) {
        return;
    }
    teko_hal_mmio_write32(soc::kSysTickLoad, reload);
    nvic::set_system_priority(soc::kExceptionSysTick, nvic::kLowestPriority);
    teko_hal_mmio_write32(soc::kSysTickVal, 0);
    teko_hal_mmio_write32(soc::kSysTickCtrl, soc::kSysTickCtrlClkSource | soc::kSysTickCtrlTickInt |
                                                 soc::kSysTickCtrlEnable);
}

// The core executes from the QSPI flash whose clock this changes.
TEKO_HAL_RAM_CODE void qspi_clock_init() {
    teko_check(clk_qspi_clk_config(QSPI_INTFPLLCLK, false, false, 1) == SL_STATUS_OK);
}

}  // namespace

void teko_hal_clock_init_early() {
    SystemCoreClockUpdate();
}

void teko_hal_clock_init() {
    teko_check(clk_m4_soc_clk_config(M4_ULPREFCLK, 0) == SL_STATUS_OK);
    clock_setup_registers();
    teko_check(clk_soc_pll_set_freq(kSocPllHz, soc::kReferenceClockHz) == SL_STATUS_OK);
    teko_check(clk_m4_soc_clk_config(M4_SOCPLLCLK, 0) == SL_STATUS_OK);
    systick_init();
    teko_check(clk_intf_pll_set_freq(kIntfPllHz, soc::kReferenceClockHz) == SL_STATUS_OK);
    qspi_clock_init();
    nvic::set_system_priority(soc::kExceptionSysTick, kSysTickPriority);
    teko_hal_mmio_set_bits32(soc::kClockSetupRegister3, 1u << 18);
    TEKO_LOG_I("TekoHalClock", "Init OK");
}
