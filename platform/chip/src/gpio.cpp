/*
 * Models the HP, ULP and UULP GPIO banks. Pad registers, per-pin configuration and data, interrupt
 * slots, the ULP routing table and the UULP control and interrupt registers are each a bus device
 * whose lambdas forward to the methods below. Every write that can move a pin goes through
 * changed(), which recomputes the level, calls edge() on a transition to latch interrupt status
 * and pend IRQs, then notifies every listener. A pin's level comes from its external drive if it
 * has one, otherwise from its output when it is not an input, otherwise from its pull setting.
 */
#include "chip/gpio.h"

#include "kernel/cpu.h"

namespace chip {

namespace {

// A slot's control word names its pin by a 4-bit port and a 4-bit pin within that port. For
// example, port 2 pin 5 gives pin 37.
unsigned slot_pin(uint32_t ctrl) {
    return ((ctrl >> soc::kGpioIntrPortShift) & 0xF) * 16 +
           ((ctrl >> soc::kGpioIntrPinShift) & 0xF);
}

}  // namespace

Gpio::Gpio(Bus& bus)
    : hp_pads_device_([this](uint32_t o) { return read_pad(PinType::kHp, o); },
                      [this](uint32_t o, uint32_t v) { write_pad(PinType::kHp, o, v); }),
      hp_gpio_device_([this](uint32_t o) { return read_gpio(hp_, PinType::kHp, o); },
                      [this](uint32_t o, uint32_t v) { write_gpio(hp_, PinType::kHp, o, v); }),
      ulp_pads_device_([this](uint32_t o) { return read_pad(PinType::kUlp, o); },
                       [this](uint32_t o, uint32_t v) { write_pad(PinType::kUlp, o, v); }),
      ulp_gpio_device_([this](uint32_t o) { return read_gpio(ulp_, PinType::kUlp, o); },
                       [this](uint32_t o, uint32_t v) { write_gpio(ulp_, PinType::kUlp, o, v); }),
      ulp_routing_device_(
          [this](uint32_t o) { return o / 4 < ulp_routing_.size() ? ulp_routing_[o / 4] : 0u; },
          [this](uint32_t o, uint32_t v) {
              // Out-of-range routing writes are ignored. Only the low four bits are kept, and
              // changed() lets listeners see the new routing.
              if (o / 4 < ulp_routing_.size()) {
                  ulp_routing_[o / 4] = v & 0xF;
                  changed(PinType::kUlp, o / 4);
              }
          }),
      uulp_device_([this](uint32_t o) { return read_uulp(o); },
                   [this](uint32_t o, uint32_t v) { write_uulp(o, v); }),
      uulp_intr_device_([this](uint32_t o) { return read_uulp_intr(o); },
                        [this](uint32_t o, uint32_t v) { write_uulp_intr(o, v); }) {
    // The vectors are sized before mapping, so every range check in the accessors is bounded by
    // the real pin counts.
    hp_.pins.resize(soc::kHpGpioCount);
    ulp_.pins.resize(soc::kUlpGpioCount);
    uulp_.resize(soc::kUulpGpioCount);
    bus.map(soc::kHpPadBase, soc::kHpGpioCount * 4, &hp_pads_device_);
    // Below offset 0x1000 each pin has a 16-byte block; from 0x1000 the interrupt slots follow at
    // 8 bytes each.
    bus.map(soc::kHpGpioBase, 0x2000, &hp_gpio_device_);
    bus.map(soc::kUlpPadBase, soc::kUlpGpioCount * 4, &ulp_pads_device_);
    bus.map(soc::kUlpGpioBase, 0x2000, &ulp_gpio_device_);
    bus.map(soc::kUlpSocRoutingBase, soc::kUlpGpioCount * 4, &ulp_routing_device_);
    bus.map(soc::kUulpGpioBase, soc::kUulpGpioCount * 4, &uulp_device_);
    bus.map(soc::kUulpIntrBase, 0x40, &uulp_intr_device_);
}

Gpio::Pin& Gpio::pin_of(PinType type, unsigned pin) {
    // The non-const form reuses the const lookup, so both share at(), which throws
    // std::out_of_range for a bad pin number.
    return const_cast<Pin&>(static_cast<const Gpio*>(this)->pin_of(type, pin));
}

const Gpio::Pin& Gpio::pin_of(PinType type, unsigned pin) const {
    switch (type) {
        case PinType::kHp:
            return hp_.pins.at(pin);
        case PinType::kUlp:
            return ulp_.pins.at(pin);
        case PinType::kUulp:
        // Any type other than HP or ULP is looked up as UULP.
        default:
            return uulp_.at(pin);
    }
}

bool Gpio::compute_level(PinType type, const Pin& pin) {
    if (pin.external) {
        return *pin.external;
    }
    if (type == PinType::kUulp) {
        // An undriven UULP input always reads low; UULP pins have no pull term here.
        return !(pin.config & soc::kUulpCtrlDirectionInput) && pin.output;
    }
    if (!(pin.config & soc::kGpioConfigDirectionInput)) {
        return pin.output;
    }
    // An undriven HP or ULP input reads high only when the pull field equals 1; every other pull
    // code reads low.
    return ((pin.pad & soc::kPadPullMask) >> soc::kPadPullShift) == 1;
}

void Gpio::drive(PinType type, unsigned pin, std::optional<bool> level) {
    // Passing std::nullopt releases the pin, so it falls back to its own output or pull.
    pin_of(type, pin).external = level;
    changed(type, pin);
}

bool Gpio::level(PinType type, unsigned pin) const {
    return compute_level(type, pin_of(type, pin));
}

unsigned Gpio::mode(PinType type, unsigned pin) const {
    const Pin& p = pin_of(type, pin);
    if (type == PinType::kUulp) {
        return (p.config & soc::kUulpCtrlModeMask) >> soc::kUulpCtrlModeShift;
    }
    return (p.config & soc::kGpioConfigModeMask) >> soc::kGpioConfigModeShift;
}

bool Gpio::is_input(PinType type, unsigned pin) const {
    const Pin& p = pin_of(type, pin);
    return type == PinType::kUulp ? (p.config & soc::kUulpCtrlDirectionInput) != 0
                                  : (p.config & soc::kGpioConfigDirectionInput) != 0;
}

Pull Gpio::pull(PinType type, unsigned pin) const {
    return static_cast<Pull>((pin_of(type, pin).pad & soc::kPadPullMask) >> soc::kPadPullShift);
}

bool Gpio::high_speed(PinType type, unsigned pin) const {
    return (pin_of(type, pin).pad & soc::kPadHighSpeed) != 0;
}

bool Gpio::receiver_enabled(PinType type, unsigned pin) const {
    return (pin_of(type, pin).pad & soc::kPadReceiverEnable) != 0;
}

unsigned Gpio::ulp_soc_function(unsigned ulp_pin) const {
    return ulp_routing_.at(ulp_pin);
}

void Gpio::changed(PinType type, unsigned pin) {
    Pin& p = pin_of(type, pin);
    const bool now = compute_level(type, p);
    // Edges fire only when the computed level differs from the last one seen. Listeners are called
    // on every change, including configuration writes that leave the level as it was.
    if (now != p.last_level) {
        p.last_level = now;
        edge(type, pin, now);
    }
    for (const auto& listener : listeners_) {
        listener(type, pin);
    }
}

void Gpio::edge(PinType type, unsigned pin, bool rising) {
    if (type == PinType::kUulp) {
        // There may be fewer UULP interrupt controls than pins; a pin without one never
        // interrupts.
        const uint32_t ctrl = pin < uulp_intr_ctrl_.size() ? uulp_intr_ctrl_[pin] : 0;
        const uint32_t wanted = rising ? soc::kUulpIntrRiseEnable : soc::kUulpIntrFallEnable;
        if ((ctrl & soc::kUulpIntrEnable) && (ctrl & wanted)) {
            uulp_intr_status_ |= soc::uulp_intr_status_bit(pin);
            cpu_irq_set_pending(soc::kIrqUulpGpio);
        }
        return;
    }
    Block& block = type == PinType::kHp ? hp_ : ulp_;
    // Several slots may watch the same pin, and each matching slot latches and pends on its own.
    // HP slot i raises kIrqGpioPin0 + i, while all ULP slots share one IRQ.
    for (unsigned i = 0; i < block.slots.size(); ++i) {
        Slot& slot = block.slots[i];
        const uint32_t wanted = rising ? soc::kGpioIntrRiseEnable : soc::kGpioIntrFallEnable;
        if (slot_pin(slot.ctrl) == pin && (slot.ctrl & wanted)) {
            slot.status |= soc::kGpioIntrStatusInterrupt |
                           (rising ? soc::kGpioIntrStatusRise : soc::kGpioIntrStatusFall);
            pend_slot(type, i);
        }
    }
}

// Latched status raises the interrupt when it appears and when its slot is unmasked.
void Gpio::pend_slot(PinType type, unsigned slot_index) {
    const Slot& slot = (type == PinType::kHp ? hp_ : ulp_).slots[slot_index];
    // A masked slot keeps its status latched without pending; write_gpio calls this again when a
    // slot was masked, so unmasking raises what arrived meanwhile.
    if ((slot.status & soc::kGpioIntrStatusInterrupt) && !(slot.ctrl & soc::kGpioIntrMask)) {
        cpu_irq_set_pending(type == PinType::kHp ? soc::kIrqGpioPin0 + slot_index
                                                 : soc::kIrqUlpGpio);
    }
}

uint32_t Gpio::read_gpio(Block& block, PinType type, uint32_t offset) {
    if (offset >= 0x1000) {
        const uint32_t slot = (offset - 0x1000) / 8;
        if (slot >= block.slots.size()) {
            return 0;
        }
        // Bit 2 of the offset selects status at +4; otherwise the slot's control word at +0 is
        // read.
        return (offset & 4) ? block.slots[slot].status : block.slots[slot].ctrl;
    }
    const uint32_t pin = offset / 0x10;
    if (pin >= block.pins.size()) {
        return 0;
    }
    const Pin& p = block.pins[pin];
    if ((offset & 0xF) == 0) {
        return p.config;
    }
    if ((offset & 0xF) == 4) {
        // The data register shows the level only while the pad receiver is enabled, so a driven
        // pin still reads 0 without it.
        const bool readable = (p.pad & soc::kPadReceiverEnable) != 0;
        return readable && compute_level(type, p) ? soc::kGpioDataLevel : 0;
    }
    return 0;
}

void Gpio::write_gpio(Block& block, PinType type, uint32_t offset, uint32_t value) {
    if (offset >= 0x1000) {
        const uint32_t slot = (offset - 0x1000) / 8;
        if (slot >= block.slots.size()) {
            return;
        }
        if (offset & 4) {
            // Status is write-one-to-clear, limited to the defined status bits.
            block.slots[slot].status &= ~(value & soc::kGpioIntrStatusAll);
        } else {
            // When the old control word was masked, pend_slot checks the latched status against
            // the new word, so unmasking raises an interrupt for status latched while masked.
            const bool was_masked = (block.slots[slot].ctrl & soc::kGpioIntrMask) != 0;
            block.slots[slot].ctrl = value;
            if (was_masked) {
                pend_slot(type, slot);
            }
        }
        return;
    }
    const uint32_t pin = offset / 0x10;
    if (pin >= block.pins.size()) {
        return;
    }
    Pin& p = block.pins[pin];
    if ((offset & 0xF) == 0) {
        p.config = value;
    } else if ((offset & 0xF) == 4) {
        p.output = (value & soc::kGpioDataLevel) != 0;
    }
    // Any in-range write, even at a sub-offset other than 0 or 4, runs changed().
    changed(type, pin);
}

uint32_t Gpio::read_pad(PinType type, uint32_t offset) {
    const auto& pins = type == PinType::kHp ? hp_.pins : ulp_.pins;
    return offset / 4 < pins.size() ? pins[offset / 4].pad : 0;
}

void Gpio::write_pad(PinType type, uint32_t offset, uint32_t value) {
    auto& pins = type == PinType::kHp ? hp_.pins : ulp_.pins;
    if (offset / 4 < pins.size()) {
        pins[offset / 4].pad = value;
        changed(type, offset / 4);
    }
}

uint32_t Gpio::read_uulp(uint32_t offset) {
    const uint32_t pin = offset / 4;
    if (pin >= uulp_.size()) {
        return 0;
    }
    const Pin& p = uulp_[pin];
    // The level bit is not stored: reads insert the live level, and write_uulp strips the bit,
    // taking the output from the output bit instead.
    return (p.config & ~soc::kUulpCtrlLevel) |
           (compute_level(PinType::kUulp, p) ? soc::kUulpCtrlLevel : 0);
}

void Gpio::write_uulp(uint32_t offset, uint32_t value) {
    const uint32_t pin = offset / 4;
    if (pin >= uulp_.size()) {
        return;
    }
    Pin& p = uulp_[pin];
    p.config = value & ~soc::kUulpCtrlLevel;
    p.output = (value & soc::kUulpCtrlOutput) != 0;
    changed(PinType::kUulp, pin);
}

uint32_t Gpio::read_uulp_intr(uint32_t offset) {
    if (offset == soc::kUulpIntrStatus) {
        return uulp_intr_status_;
    }
    return offset / 4 < uulp_intr_ctrl_.size() ? uulp_intr_ctrl_[offset / 4] : 0;
}

void Gpio::write_uulp_intr(uint32_t offset, uint32_t value) {
    if (offset == soc::kUulpIntrStatus) {
        // Write-one-to-clear: only the bits set in value are removed.
        uulp_intr_status_ &= ~value;
    } else if (offset / 4 < uulp_intr_ctrl_.size()) {
        uulp_intr_ctrl_[offset / 4] = value;
    }
}

}  // namespace chip
