#include "chip/rng.h"

#include "teko_hal/soc.h"

namespace chip {

Rng::Rng(Bus& bus, uint64_t seed) : state_(seed) {
    bus.map(soc::kHwRngBase, 0x10, this);
}

void Rng::seed_for_boot(uint64_t boot) {
    // splitmix64 of the boot number: xorshift must never start from zero.
    uint64_t z = kDefaultSeed + boot * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    state_ = boot == 0 ? kDefaultSeed : (z == 0 ? kDefaultSeed : z);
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
