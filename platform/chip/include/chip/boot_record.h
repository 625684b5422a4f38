// The chip's boot record in flash: 496 bytes the boot loader wrote, readable by the application
// core at their flash address and not writable by plain stores. A new chip's record is all zero
// (no protection enabled, variant 0) until the world or a test gives it other contents.
#pragma once

#include <array>
#include <cstdint>

#include "chip/bus.h"
#include "teko_hal/info_mbr.h"

namespace chip {

class BootRecord : public Device {
  public:
    static constexpr uint32_t kBase = kTekoHalInfoMbrAddress;
    static constexpr uint32_t kSize = kTekoHalInfoMbrSize;
    using Bytes = std::array<uint8_t, kSize>;

    explicit BootRecord(Bus& bus);

    const Bytes& bytes() const { return bytes_; }
    void set_bytes(const Bytes& bytes) { bytes_ = bytes; }
    // The record as the firmware's structure names its fields.
    TekoHalInfo917Mbr fields() const;
    void set_fields(const TekoHalInfo917Mbr& fields);

    uint32_t read(uint32_t offset, unsigned width) override;
    // Flash is programmed through its controller, never by a store: stores change nothing.
    void write(uint32_t offset, uint32_t value, unsigned width) override;

  private:
    Bytes bytes_{};
};

}  // namespace chip
