/*
 * Reads the DWT cycle counter and derives cycles per microsecond from SystemCoreClock.
 */
#include "teko_hal/cpu.h"

#include "nwp/mcu.h"
#include "teko_hal/mmio.h"
#include "teko_hal/soc.h"

uint32_t teko_hal_cpu_get_cycle_count() {
    return teko_hal_mmio_read32(soc::kDwtCyccnt);
}

uint32_t teko_hal_cpu_get_cycles_per_us() {
    return SystemCoreClock / 1'000'000;
}
