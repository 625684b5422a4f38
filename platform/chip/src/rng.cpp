#include "chip/rng.h"

#include "teko_hal/soc.h"

namespace chip {

Rng::Rng(Bus& bus, uint64_t seed) : state_(seed) {
    bus.map(soc::kHwRngBase, 0x10, this);
}

uint32_t Rng::read32(uint32_t offset) {
    if (offset == soc::kHwRngCtrl) {
        return ctrl_;
    }
    if (offset != soc::kHwRngData || !enabled()) {
        return 0;
    }
    ++words_read_;
    // xorshift64*: plenty for a stand-in entropy source.
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return static_cast<uint32_t>((state_ * 0x2545F4914F6CDD1Dull) >> 32);
}

void Rng::write32(uint32_t offset, uint32_t value) {
    if (offset == soc::kHwRngCtrl) {
        ctrl_ = value;
    }
}

}  // namespace chip
