// The µDMA controller: 32 channels, descriptors in firmware memory (primary then alternate),
// peripheral request lines, per-channel done status and one completion interrupt.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "chip/bus.h"

namespace chip {

class Udma : public WordDevice {
  public:
    Udma(Bus& bus, uint32_t base, uint32_t irq);

    // A peripheral's request line for a channel: true while it wants elements moved.
    void connect(unsigned channel, std::function<bool()> request);
    // Re-examines the request lines; peripherals call it whenever their state changes.
    void service();

    bool channel_enabled(unsigned channel) const { return (enabled_ >> channel) & 1u; }
    // Elements a running channel will still move, whatever its request line says; 0 when the
    // channel would not move any. Lets a peripheral settle a run of transfers in one go.
    uint32_t elements_left(unsigned channel) const;
    uint32_t done_status() const { return done_; }
    uint64_t elements_moved() const { return elements_moved_; }

  protected:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override { return read32(offset); }

  private:
    // A channel's descriptor: its words in host memory, or on the bus when no window covers it.
    struct DescriptorView {
        uint8_t* host;
        Bus* bus;
        uint32_t address;
        uint32_t word(unsigned index) const;
        void set_control(uint32_t value) const;
    };

    uint32_t runnable() const;
    bool ready(unsigned channel) const;
    uint32_t descriptor_address(unsigned channel) const;
    DescriptorView descriptor(unsigned channel);
    void transfer_one(unsigned channel);

    Bus& bus_;
    uint32_t irq_;
    std::array<std::function<bool()>, 32> requests_{};
    uint32_t config_ = 0;
    uint32_t ctrl_base_ = 0;
    uint32_t req_mask_ = 0;
    uint32_t enabled_ = 0;
    uint32_t alternate_ = 0;
    uint32_t periph_select_ = 0;
    uint32_t chip_control_ = 0;
    uint32_t intr_mask_ = 0xFFFFFFFFu;
    uint32_t clock_gate_ = 0;
    uint32_t done_ = 0;
    bool servicing_ = false;
    bool again_ = false;
    uint64_t elements_moved_ = 0;
};

}  // namespace chip
