/*
 * Reads the hardware RNG one 32-bit word per four bytes, with the generator enabled only during
 * each fill.
 */
#include "teko_hal/random.h"

#include <cstring>

#include "hal_internal.h"
#include "teko/core/log.h"
#include "teko_hal/bus.h"

void teko_hal_random_init() {
    TEKO_LOG_D("RNG", "Initializing RNG");
    teko_hal_bus_enable(TekoHalBusHWRNG_PCLK);
}

void teko_hal_random_fill_buf(uint8_t* buffer, size_t length) {
    const uint32_t ctrl = soc::kHwRngBase + soc::kHwRngCtrl;
    teko_hal_mmio_write32(ctrl, soc::kHwRngCtrlEnable);
    for (size_t offset = 0; offset < length; offset += sizeof(uint32_t)) {
        const uint32_t word = teko_hal_mmio_read32(soc::kHwRngBase + soc::kHwRngData);
        // The last word is cut to what remains: length 5 reads two words and copies 4 bytes, then
        // 1.
        const size_t chunk = length - offset < sizeof word ? length - offset : sizeof word;
        std::memcpy(buffer + offset, &word, chunk);
    }
    teko_hal_mmio_write32(ctrl, 0);
}
