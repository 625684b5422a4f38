// The hardware random-number generator: a data register that yields a fresh word per read while
// the generator is on. Deterministic per simulation, so that runs repeat.
#pragma once

#include <cstdint>

#include "chip/bus.h"

namespace chip {

class Rng : public WordDevice {
  public:
    static constexpr uint64_t kDefaultSeed = 0x9E3779B97F4A7C15ull;

    explicit Rng(Bus& bus, uint64_t seed = kDefaultSeed);
    // A device's later boots: the stream starts from `boot` instead (0 is the first, default one).
    void seed_for_boot(uint64_t boot);
    bool enabled() const { return (ctrl_ & 1u) != 0; }
    uint64_t words_read() const { return words_read_; }

  protected:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override { return offset == 0 ? ctrl_ : 0; }

  private:
    uint64_t state_;
    uint32_t ctrl_ = 0;
    uint64_t words_read_ = 0;
};

}  // namespace chip
