/*
 * Models a micro DMA controller mapped onto the bus. Register writes update per-channel bit masks
 * (one bit per channel), and every write then runs service(), which moves elements for runnable
 * channels whose connected request callback answers true. Each channel's descriptor is read from a
 * control table in memory at ctrl_base_; alternate_ picks the primary or alternate half of that
 * table per channel. transfer_one moves one element and writes the lowered count back. After the
 * last element it disables the channel, sets its done bit and pends irq_ unless that channel is
 * masked.
 */
#include "chip/udma.h"

#include <bit>
#include <cstring>

#include "kernel/cpu.h"
#include "teko_hal/soc.h"

namespace chip {

Udma::Udma(Bus& bus, uint32_t base, uint32_t irq) : bus_(bus), irq_(irq) {
    bus.map(base, soc::kUdmaBlockSize, this);
}

void Udma::connect(unsigned channel, std::function<bool()> request) {
    // at() throws std::out_of_range for a channel past the end of requests_, instead of writing
    // out of bounds.
    requests_.at(channel) = std::move(request);
}

uint32_t Udma::read32(uint32_t offset) {
    switch (offset) {
        case soc::kUdmaStatus:
            // Status reports only the master enable bit of config_.
            return config_ & 1u;
        case soc::kUdmaCtrlBasePtr:
            return ctrl_base_;
        case soc::kUdmaAltCtrlBasePtr:
            // The alternate table starts right after the primary one, one descriptor per channel.
            return ctrl_base_ + soc::kUdmaChannelCount * soc::kUdmaDescriptorBytes;
        // The set and clear addresses of each pair read back the same mask.
        case soc::kUdmaReqMaskSet:
        case soc::kUdmaReqMaskClr:
            return req_mask_;
        case soc::kUdmaChnlEnableSet:
        case soc::kUdmaChnlEnableClr:
            return enabled_;
        case soc::kUdmaPriAltSet:
        case soc::kUdmaPriAltClr:
            return alternate_;
        case soc::kUdmaPeriphRequestSelect:
            return periph_select_;
        case soc::kUdmaChipControl:
            return chip_control_;
        case soc::kUdmaIntrMask:
            return intr_mask_;
        case soc::kUdmaClockGate:
            return clock_gate_;
        case soc::kUdmaDoneStatus:
            return done_;
        default:
            return 0;
    }
}

void Udma::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
        case soc::kUdmaConfig:
            config_ = value;
            break;
        case soc::kUdmaCtrlBasePtr:
            // Clears the low ten bits, so the table is 1024-byte aligned: 0x20000A7C is stored as
            // 0x20000800.
            ctrl_base_ = value & ~0x3FFu;
            break;
        case soc::kUdmaReqMaskSet:
            // Set and clear registers change only the bits written as one, so other channels keep
            // their state.
            req_mask_ |= value;
            break;
        case soc::kUdmaReqMaskClr:
            req_mask_ &= ~value;
            break;
        case soc::kUdmaChnlEnableSet:
            enabled_ |= value;
            break;
        case soc::kUdmaChnlEnableClr:
            enabled_ &= ~value;
            break;
        case soc::kUdmaPriAltSet:
            alternate_ |= value;
            break;
        case soc::kUdmaPriAltClr:
            alternate_ &= ~value;
            break;
        case soc::kUdmaPeriphRequestSelect:
            periph_select_ = value;
            break;
        case soc::kUdmaChipControl:
            chip_control_ = value;
            break;
        case soc::kUdmaIntrMask:
            intr_mask_ = value;
            break;
        case soc::kUdmaClockGate:
            clock_gate_ = value;
            break;
        case soc::kUdmaDoneStatus:
            // Done bits are cleared by writing one to them.
            done_ &= ~value;
            break;
        default:
            break;
    }
    // Every write, even to an unknown offset, reruns service, so a newly enabled or unmasked
    // channel starts at once.
    service();
}

// Channels whose set-up lets them move elements; only their request lines need asking.
uint32_t Udma::runnable() const {
    // The master enable and the clock gate must both be on, or no channel runs.
    if (!(config_ & 1u) || !(clock_gate_ & soc::kUdmaClockGateEnable)) {
        return 0;
    }
    return enabled_ & ~req_mask_ & periph_select_;
}

bool Udma::ready(unsigned channel) const {
    // The request callback is asked only for a runnable channel, and a channel with no callback is
    // never ready.
    return ((runnable() >> channel) & 1u) && requests_[channel] && requests_[channel]();
}

uint32_t Udma::descriptor_address(unsigned channel) const {
    const uint32_t table =
        ctrl_base_ +
        (((alternate_ >> channel) & 1u) ? soc::kUdmaChannelCount * soc::kUdmaDescriptorBytes : 0);
    return table + channel * soc::kUdmaDescriptorBytes;
}

uint32_t Udma::elements_left(unsigned channel) const {
    if (!((runnable() >> channel) & 1u)) {
        return 0;
    }
    // The control word is the descriptor's third word.
    const uint32_t control = bus_.read(descriptor_address(channel) + 8, 4);
    // A zero mode field in the low three bits marks a stopped descriptor.
    if ((control & 7u) == 0) {
        return 0;
    }
    // The count field holds one less than the elements left: a field of 3 means 4 elements.
    return ((control & soc::kUdmaCtrlCountMask) >> soc::kUdmaCtrlCountShift) + 1;
}

// Channels are served in number order. Asking only the runnable ones, looked up afresh after
// each channel (a transfer may change any channel's set-up), serves them exactly as a scan of all
// 32 would.
void Udma::service() {
    if (servicing_) {
        again_ = true;  // the running pass picks the change up
        return;
    }
    servicing_ = true;
    do {
        again_ = false;
        for (unsigned channel = 0; channel < soc::kUdmaChannelCount; ++channel) {
            // Drops channels below the current one: at channel 5, ~0u << 5 keeps bits 5 to 31.
            const uint32_t candidates = runnable() & (~0u << channel);
            if (candidates == 0) {
                break;
            }
            // Jumps to the lowest runnable channel at or above the current one; the loop increment
            // then moves past it.
            channel = static_cast<unsigned>(std::countr_zero(candidates));
            // A channel is drained for as long as its request stays up before the next channel is
            // served.
            while (ready(channel)) {
                transfer_one(channel);
            }
        }
    } while (again_);
    servicing_ = false;
}

// The descriptor lives in firmware memory. It is reached through its host address rather than a
// bus access per word; a table the memory window does not cover faults on the bus as before.
Udma::DescriptorView Udma::descriptor(unsigned channel) {
    const uint32_t address = descriptor_address(channel);
    // The three descriptor words need 12 bytes of host memory. A null result falls back to bus
    // accesses.
    if (uint8_t* host = bus_.memory(address, 12)) {
        return DescriptorView{host, nullptr, address};
    }
    return DescriptorView{nullptr, &bus_, address};
}

uint32_t Udma::DescriptorView::word(unsigned index) const {
    if (host == nullptr) {
        return bus->read(address + 4 * index, 4);
    }
    uint32_t value;
    // memcpy reads a word that may be unaligned, in host byte order.
    std::memcpy(&value, host + 4 * index, sizeof value);
    return value;
}

void Udma::DescriptorView::set_control(uint32_t value) const {
    if (host == nullptr) {
        bus->write(address + 8, value, 4);
        return;
    }
    std::memcpy(host + 8, &value, sizeof value);
}

// One element of a basic cycle: the addresses count down from the end pointers as the
// remaining count falls, and the control word in memory is written back after each element.
void Udma::transfer_one(unsigned channel) {
    const uint32_t bit = 1u << channel;
    const DescriptorView descriptor = this->descriptor(channel);
    const uint32_t src_end = descriptor.word(0);
    const uint32_t dst_end = descriptor.word(1);
    uint32_t control = descriptor.word(2);
    if ((control & 7u) == 0) {
        enabled_ &= ~bit;  // a stopped descriptor ends the channel
        return;
    }
    const uint32_t remaining = (control & soc::kUdmaCtrlCountMask) >> soc::kUdmaCtrlCountShift;
    const uint32_t src_size = (control >> soc::kUdmaCtrlSrcSizeShift) & 3u;
    const uint32_t src_inc = (control >> soc::kUdmaCtrlSrcIncShift) & 3u;
    const uint32_t dst_size = (control >> soc::kUdmaCtrlDstSizeShift) & 3u;
    const uint32_t dst_inc = (control >> soc::kUdmaCtrlDstIncShift) & 3u;
    // The increment field is the log2 of the step. With word steps, remaining 3 and end 0x1000,
    // the source is 0xFF4, and it reaches 0x1000 on the last element.
    const uint32_t src =
        src_inc == soc::kUdmaIncrementNone ? src_end : src_end - (remaining << src_inc);
    const uint32_t dst =
        dst_inc == soc::kUdmaIncrementNone ? dst_end : dst_end - (remaining << dst_inc);
    // A size field of n moves 1 << n bytes.
    const uint32_t value = bus_.read(src, 1u << src_size);
    bus_.write(dst, value, 1u << dst_size);
    ++elements_moved_;
    if (remaining == 0) {
        // Clearing the mode and count leaves the descriptor stopped, so elements_left then reports
        // 0.
        control &= ~(7u | soc::kUdmaCtrlCountMask);
        descriptor.set_control(control);
        enabled_ &= ~bit;
        done_ |= bit;
        // A set bit in intr_mask_ suppresses the interrupt, though the done bit is still set.
        if (!(intr_mask_ & bit)) {
            cpu_irq_set_pending(irq_);
        }
        return;
    }
    // Stores the count field lowered by one; the mode and other fields are kept.
    control = (control & ~soc::kUdmaCtrlCountMask) | ((remaining - 1) << soc::kUdmaCtrlCountShift);
    descriptor.set_control(control);
}

}  // namespace chip
