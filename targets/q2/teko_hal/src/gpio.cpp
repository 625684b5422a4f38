/*
 * Configures pins, reads and writes their levels, and routes pin interrupts to registered
 * callbacks for three kinds of pin. HP and ULP pins share one register layout under different
 * bases, while UULP pins have their own control and interrupt registers. Registration fills slot
 * tables that the interrupt entry points read later. HP and ULP pins take the first free slot of
 * their kind, and UULP pins use the slot indexed by pin number. Configuration, level writes and
 * registration run inside a critical section, while reads and the interrupt handlers do not.
 */
#include "teko_hal/gpio.h"

#include "hal_internal.h"
#include "teko/core/check.h"
#include "teko/core/thread.h"

namespace {

struct PinSlot {
    const GpioPin* gpio;
    GpioIntCallback callback;
    void* context;
};

struct UulpSlot {
    GpioIntCallback callback;
    void* context;
};

constexpr unsigned kUulpInterruptPins = 4;

PinSlot g_hp_slots[soc::kPinInterruptSlots];
PinSlot g_ulp_slots[soc::kPinInterruptSlots];
UulpSlot g_uulp_slots[kUulpInterruptPins];

// Every pin that is not HP uses the ULP pad base. UULP pins never reach here.
uint32_t pad_register(const GpioPin* pin) {
    return (pin->type == GpioTypeHp ? soc::kHpPadBase : soc::kUlpPadBase) +
           soc::pad_config(pin->pin);
}

uint32_t gpio_block(const GpioPin* pin) {
    return pin->type == GpioTypeHp ? soc::kHpGpioBase : soc::kUlpGpioBase;
}

// Only push-pull output clears the input direction bit. Open-drain and input modes keep the
// direction set to input.
bool direction_input(GpioMode mode) {
    return mode != GpioModeOutputPushPull;
}

void init_soc_pin(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed,
                  GpioAltFn alt_fn) {
    teko_check(pin->pin < (pin->type == GpioTypeHp ? soc::kHpGpioCount : soc::kUlpGpioCount));
    teko_hal_mmio_write32(pad_register(pin),
                          soc::kPadReceiverEnable |
                              (speed == GpioSpeedHigh ? soc::kPadHighSpeed : 0) |
                              (static_cast<uint32_t>(pull) << soc::kPadPullShift));
    const uint32_t block = gpio_block(pin);
    // For open-drain pins the output latch is set to 0 before the config register is written.
    if (mode == GpioModeOutputOpenDrain) {
        teko_hal_mmio_write32(block + soc::gpio_data(pin->pin), 0);
    }
    teko_hal_mmio_write32(block + soc::gpio_config(pin->pin),
                          (static_cast<uint32_t>(alt_fn) << soc::kGpioConfigModeShift) |
                              (direction_input(mode) ? soc::kGpioConfigDirectionInput : 0));
}

void init_uulp_pin(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioAltFn alt_fn) {
    // UULP pins take no pull setting and no speed, and the check halts on any pull other than
    // none.
    teko_check(pull == GpioPullNo);
    teko_check(pin->pin < soc::kUulpGpioCount);
    teko_hal_mmio_write32(soc::kUulpGpioBase + soc::uulp_ctrl(pin->pin),
                          (static_cast<uint32_t>(alt_fn) << soc::kUulpCtrlModeShift) |
                              (direction_input(mode) ? soc::kUulpCtrlDirectionInput : 0));
}

uint32_t edge_enables(GpioCondition condition) {
    switch (condition) {
        case GpioConditionRise:
            return soc::kGpioIntrRiseEnable;
        case GpioConditionFall:
            return soc::kGpioIntrFallEnable;
        case GpioConditionRiseFall:
            return soc::kGpioIntrRiseEnable | soc::kGpioIntrFallEnable;
    }
    // Reached only for a value outside the three enumerators, for example an out-of-range cast.
    teko_crash("Invalid GpioCondition value");
}

void add_soc_pin_callback(const GpioPin* pin, GpioCondition condition, GpioIntCallback callback,
                          void* context) {
    PinSlot* slots = pin->type == GpioTypeHp ? g_hp_slots : g_ulp_slots;
    unsigned slot = 0;
    // A slot counts as free when its callback is null. Registration rejects null callbacks, so a
    // filled slot is never taken for free. Registering the same pin twice uses two slots.
    while (slot < soc::kPinInterruptSlots && slots[slot].callback != nullptr) {
        ++slot;
    }
    if (slot == soc::kPinInterruptSlots) {
        teko_crash("Maximum HP/ULP interrupt count exceeded");
    }
    slots[slot] = PinSlot{pin, callback, context};
    // The pin number is split into a 16-pin port and a pin within it, so pin 21 becomes pin 5 of
    // port 1.
    const uint32_t ctrl = ((pin->pin % 16u) << soc::kGpioIntrPinShift) |
                          ((pin->pin / 16u) << soc::kGpioIntrPortShift) | edge_enables(condition);
    teko_hal_mmio_write32(gpio_block(pin) + soc::gpio_intr_ctrl(slot), ctrl);  // unmasked
}

void add_uulp_pin_callback(const GpioPin* pin, GpioCondition condition, GpioIntCallback callback,
                           void* context) {
    // Only pins below kUulpInterruptPins can interrupt. Registering a pin again replaces its
    // callback rather than adding one.
    teko_check(pin->pin < kUulpInterruptPins);
    g_uulp_slots[pin->pin] = UulpSlot{callback, context};
    const uint32_t edges = edge_enables(condition);
    // The generic rise and fall bits chosen by edge_enables are translated to the UULP register's
    // own enable bits.
    teko_hal_mmio_write32(soc::kUulpIntrBase + soc::uulp_intr_ctrl(pin->pin),
                          soc::kUulpIntrEnable |
                              ((edges & soc::kGpioIntrRiseEnable) ? soc::kUulpIntrRiseEnable : 0) |
                              ((edges & soc::kGpioIntrFallEnable) ? soc::kUulpIntrFallEnable : 0));
}

}  // namespace

void teko_hal_gpio_reset_state() {
    for (unsigned slot = 0; slot < soc::kPinInterruptSlots; ++slot) {
        g_hp_slots[slot] = PinSlot{};
        g_ulp_slots[slot] = PinSlot{};
    }
    for (UulpSlot& slot : g_uulp_slots) {
        slot = UulpSlot{};
    }
}

void teko_hal_gpio_init_ex(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed,
                           GpioAltFn alt_fn) {
    teko_check(pin != nullptr);
    // The lock keeps pad, config and slot updates from interleaving with another thread doing the
    // same.
    TekoCriticalSection critical;
    if (pin->type == GpioTypeUulp) {
        init_uulp_pin(pin, mode, pull, alt_fn);
    } else {
        init_soc_pin(pin, mode, pull, speed, alt_fn);
    }
}

void teko_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    teko_hal_gpio_init_ex(pin, mode, pull, speed, GpioAltFnGpio);
}

void teko_hal_gpio_init_simple(const GpioPin* pin, GpioMode mode) {
    teko_hal_gpio_init(pin, mode, GpioPullNo, GpioSpeedLow);
}

bool teko_hal_gpio_read(const GpioPin* pin) {
    teko_check(pin != nullptr);
    if (pin->type == GpioTypeUulp) {
        return (teko_hal_mmio_read32(soc::kUulpGpioBase + soc::uulp_ctrl(pin->pin)) &
                soc::kUulpCtrlLevel) != 0;
    }
    return (teko_hal_mmio_read32(gpio_block(pin) + soc::gpio_data(pin->pin)) &
            soc::kGpioDataLevel) != 0;
}

void teko_hal_gpio_write(const GpioPin* pin, bool level) {
    teko_check(pin != nullptr);
    TekoCriticalSection critical;
    if (pin->type == GpioTypeUulp) {
        // On UULP pins only the output bit is changed, so the mode and direction bits in the same
        // register stay as configured.
        teko_hal_mmio_modify32(soc::kUulpGpioBase + soc::uulp_ctrl(pin->pin), soc::kUulpCtrlOutput,
                               level ? soc::kUulpCtrlOutput : 0);
        return;
    }
    teko_hal_mmio_write32(gpio_block(pin) + soc::gpio_data(pin->pin),
                          level ? soc::kGpioDataLevel : 0);
}

void teko_hal_gpio_enable_ulp_on_hp(const GpioPin* ulp_pin, GpioAltFn alt_fn) {
    teko_check(ulp_pin != nullptr);
    teko_check(ulp_pin->type == GpioTypeUlp);
    teko_check(ulp_pin->pin < soc::kUlpGpioCount);
    // Unlike the other setters, this routing write runs without a critical section.
    teko_hal_mmio_write32(soc::kUlpSocRoutingBase + soc::ulp_soc_routing(ulp_pin->pin), alt_fn);
}

void teko_hal_gpio_add_int_callback(const GpioPin* pin, GpioCondition condition,
                                    GpioIntCallback callback, void* context) {
    teko_check(pin != nullptr);
    teko_check(callback != nullptr);
    TekoCriticalSection critical;
    if (pin->type == GpioTypeUulp) {
        add_uulp_pin_callback(pin, condition, callback, context);
    } else {
        add_soc_pin_callback(pin, condition, callback, context);
    }
}

// The slot comes from the caller, and no status is checked before the callback runs. All status
// bits for the slot are then written after the callback.
TEKO_HAL_RAM_CODE void teko_hal_gpio_irq_pin(unsigned slot) {
    const PinSlot& entry = g_hp_slots[slot];
    if (entry.callback != nullptr) {
        entry.callback(entry.context);
    }
    teko_hal_mmio_write32(soc::kHpGpioBase + soc::gpio_intr_status(slot), soc::kGpioIntrStatusAll);
}

TEKO_HAL_RAM_CODE void teko_hal_gpio_irq_ulp() {
    // Each ULP slot's status is polled, and only slots flagging an interrupt run their callback
    // and have their status written.
    for (unsigned slot = 0; slot < soc::kPinInterruptSlots; ++slot) {
        const uint32_t status = soc::kUlpGpioBase + soc::gpio_intr_status(slot);
        if (!(teko_hal_mmio_read32(status) & soc::kGpioIntrStatusInterrupt)) {
            continue;
        }
        const PinSlot& entry = g_ulp_slots[slot];
        if (entry.callback != nullptr) {
            entry.callback(entry.context);
        }
        teko_hal_mmio_write32(status, soc::kGpioIntrStatusAll);
    }
}

TEKO_HAL_RAM_CODE void teko_hal_gpio_irq_uulp() {
    const uint32_t status_register = soc::kUulpIntrBase + soc::kUulpIntrStatus;
    const uint32_t status = teko_hal_mmio_read32(status_register);
    // Bit 0 is skipped, and bit n maps to pin n - 1. Bit 1 is pin 0 and bit 4 is pin 3, while bit
    // 5 or higher crashes. Each bit is written back individually after its callback.
    for (unsigned bit = 1; bit < 32; ++bit) {
        if (!(status & (1u << bit))) {
            continue;
        }
        const unsigned pin = bit - 1;
        if (pin >= kUulpInterruptPins) {
            teko_crash("Not present");
        }
        const UulpSlot& entry = g_uulp_slots[pin];
        if (entry.callback != nullptr) {
            entry.callback(entry.context);
        }
        teko_hal_mmio_write32(status_register, 1u << bit);
    }
}

TEKO_HAL_RAM_CODE void teko_hal_gpio_irq_group() {
    teko_crash("Not implemented");
}
