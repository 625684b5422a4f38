/*
 * Turns peripheral bus clocks on and off by mapping each TekoHalBus value to one bit in one of
 * four enable registers, using a table built at compile time. In the three M4 groups, writing the
 * bare mask to a set or clear register changes only that bit. The ULP group has a single register
 * that is read, modified and written back. Enable and disable check the bit's prior state, so each
 * bus must alternate between them.
 */
#include "teko_hal/bus.h"

#include <array>

#include "teko/core/check.h"
#include "teko/core/thread.h"
#include "teko_hal/mmio.h"
#include "teko_hal/soc.h"

namespace {

struct BusBit {
    uint8_t group;  // 0..2: M4 enable registers, 3: ULP register
    uint32_t mask;
};

constexpr uint8_t kGroupStart[] = {0, 29, 56, 79};

// Each value goes to the highest group whose start it reaches, with its bit offset from that
// start. For example, value 30 is below 79 and 56 but reaches 29, giving group 1 and mask 1 << 1.
constexpr std::array<BusBit, TekoHalBusMAX> make_bus_bits() {
    std::array<BusBit, TekoHalBusMAX> bits{};
    for (unsigned value = 0; value < TekoHalBusMAX; ++value) {
        uint8_t group = 3;
        while (value < kGroupStart[group]) {
            --group;
        }
        bits[value] = BusBit{group, 1u << (value - kGroupStart[group])};
    }
    // A zero mask makes enable and disable return at once and makes is_enabled report false.
    bits[TekoHalBusRMII_SOFT_RESET].mask = 0;  // a reset line, not a clock
    return bits;
}

constexpr auto kBusBits = make_bus_bits();

constexpr uint32_t kSetRegister[] = {soc::kM4ClkEnableSet1, soc::kM4ClkEnableSet2,
                                     soc::kM4ClkEnableSet3};
constexpr uint32_t kClearRegister[] = {soc::kM4ClkEnableClr1, soc::kM4ClkEnableClr2,
                                       soc::kM4ClkEnableClr3};
constexpr uint8_t kUlpGroup = 3;

uint32_t enabled_bits(uint8_t group) {
    return group == kUlpGroup ? teko_hal_mmio_read32(soc::kUlpClkBase + soc::kUlpClkEnable)
                              : teko_hal_mmio_read32(soc::kM4ClkBase + kSetRegister[group]);
}

}  // namespace

void teko_hal_bus_enable(TekoHalBus bus) {
    teko_check(bus < TekoHalBusMAX);
    const BusBit bit = kBusBits[bus];
    if (bit.mask == 0) {
        return;
    }
    // Held across the read and the write so that a concurrent change to the shared ULP register by
    // another bus cannot be lost between them.
    TekoCriticalSection critical;
    const uint32_t enabled = enabled_bits(bit.group);
    teko_check((enabled & bit.mask) == 0);
    if (bit.group == kUlpGroup) {
        teko_hal_mmio_write32(soc::kUlpClkBase + soc::kUlpClkEnable, enabled | bit.mask);
    } else {
        teko_hal_mmio_write32(soc::kM4ClkBase + kSetRegister[bit.group], bit.mask);
    }
}

void teko_hal_bus_disable(TekoHalBus bus) {
    teko_check(bus < TekoHalBusMAX);
    const BusBit bit = kBusBits[bus];
    if (bit.mask == 0) {
        return;
    }
    TekoCriticalSection critical;
    const uint32_t enabled = enabled_bits(bit.group);
    teko_check((enabled & bit.mask) != 0);
    if (bit.group == kUlpGroup) {
        teko_hal_mmio_write32(soc::kUlpClkBase + soc::kUlpClkEnable, enabled & ~bit.mask);
    } else {
        teko_hal_mmio_write32(soc::kM4ClkBase + kClearRegister[bit.group], bit.mask);
    }
}

bool teko_hal_bus_is_enabled(TekoHalBus bus) {
    teko_check(bus < TekoHalBusMAX);
    const BusBit bit = kBusBits[bus];
    return bit.mask != 0 && (enabled_bits(bit.group) & bit.mask) != 0;
}
