#include "teko_hal/platform.h"

#include "hal_internal.h"
#include "nwp/mcu.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko_hal/dma.h"
#include "teko_hal/pwm.h"
#include "teko_hal/serial_control.h"

void teko_hal_init_early() {
    teko_hal_interrupt_reset_state();
    teko_hal_gpio_reset_state();
    teko_hal_dma_reset_state();
    teko_hal_serial_reset_state();
    teko_hal_serial_control_reset_state();
    teko_hal_qei_reset_state();
    teko_hal_vectors_install();
    teko_hal_cortex_init_early();
    teko_hal_clock_init_early();
    teko_hal_bus_init_early();
    teko_hal_dma_init_early();
    teko_hal_resources_init_early();
    teko_hal_os_init();
}

void teko_hal_init() {
    teko_hal_clock_init();
    teko_hal_random_init();
    teko_hal_serial_control_init();
    teko_hal_interrupt_init();
    teko_hal_resources_init();
    teko_hal_pwm_init();
    sl_mbedtls_init();
}

void teko_hal_cortex_init_early() {
    teko_hal_mmio_set_bits32(soc::kCoreDemcr, soc::kCoreDemcrTrcEna | soc::kCoreDemcrMonEn);
    teko_hal_mmio_set_bits32(soc::kDwtCtrl, soc::kDwtCtrlCycCntEna);
    teko_hal_mmio_write32(soc::kDwtCyccnt, 0);
}

void teko_hal_bus_init_early() {}

void teko_hal_os_init() {
    TEKO_LOG_I("TekoHalOs", "Init OK");
}

// The simulator's kernel derives its tick count from virtual time: its tick handler has nothing to
// count. The system tick interrupt still runs (and its time is counted) around this call.
void teko_hal_os_tick() {}

TekoHalRtcBootMode teko_hal_nvm_get_boot_mode() {
    return TekoHalRtcBootModeDummy;
}

void teko_hal_nvm_set_fault_data(const char* /*message*/) {}

void teko_hal_debug_enable() {}

void teko_hal_cortex_system_reset() {
    teko_hal_mmio_write32(soc::kScbAircr, soc::kScbAircrVectKey | soc::kScbAircrSysResetReq);
    for (;;) {
        cpu_busy_wait_step();  // the reset takes effect at once
    }
}

void teko_hal_power_reset() {
    teko_hal_cortex_system_reset();
}

uint32_t teko_hal_flash_get_base() {
    return soc::kFlashBase;
}

uint32_t teko_hal_flash_get_free_end_address() {
    return soc::kFlashImageEnd;
}

// The vendor code's own assertions end like the firmware's.
void assertEFM(const char* /*file*/, int /*line*/) {
    teko_crash("AssertEFM");
}

#if !OSTREL_TARGET_SIM
// Console output must go through the log and the threads' standard output.
extern "C" int _write_r(void* /*reent*/, int /*fd*/, const void* /*data*/, unsigned /*size*/) {
    teko_crash("write_r()");
}
#endif
