// GPIO pads and pins of the three kinds (HP, ULP, UULP), the routing of ULP pins to the SoC side
// and the pin-change interrupts. The board and the peripheral models drive pins from outside.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "chip/bus.h"
#include "teko_hal/soc.h"

namespace chip {

enum class PinType : uint8_t { kHp, kUlp, kUulp };

enum class Pull : uint8_t { kNone, kUp, kDown };

class Gpio {
  public:
    explicit Gpio(Bus& bus);

    // From outside the chip: a level forced onto the pin, or nullopt to let it go.
    void drive(PinType type, unsigned pin, std::optional<bool> level);
    // The level on the pin's wire.
    bool level(PinType type, unsigned pin) const;

    // Configuration as the firmware left it.
    unsigned mode(PinType type, unsigned pin) const;
    bool is_input(PinType type, unsigned pin) const;
    Pull pull(PinType type, unsigned pin) const;
    bool high_speed(PinType type, unsigned pin) const;
    bool receiver_enabled(PinType type, unsigned pin) const;
    unsigned ulp_soc_function(unsigned ulp_pin) const;

    // Called after any change of a pin's level or configuration.
    using Listener = std::function<void(PinType type, unsigned pin)>;
    void add_listener(Listener listener) { listeners_.push_back(std::move(listener)); }

  private:
    struct Pin {
        uint32_t pad = 0;
        uint32_t config = soc::kGpioConfigDirectionInput;
        bool output = false;
        std::optional<bool> external;
        bool last_level = false;
    };
    struct Slot {
        uint32_t ctrl = soc::kGpioIntrMask;
        uint32_t status = 0;
    };
    struct Block {
        std::vector<Pin> pins;
        std::array<Slot, soc::kPinInterruptSlots> slots{};
    };

    Pin& pin_of(PinType type, unsigned pin);
    const Pin& pin_of(PinType type, unsigned pin) const;
    static bool compute_level(PinType type, const Pin& pin);
    void changed(PinType type, unsigned pin);
    void edge(PinType type, unsigned pin, bool rising);

    uint32_t read_gpio(Block& block, PinType type, uint32_t offset);
    void write_gpio(Block& block, PinType type, uint32_t offset, uint32_t value);
    uint32_t read_pad(PinType type, uint32_t offset);
    void write_pad(PinType type, uint32_t offset, uint32_t value);
    uint32_t read_uulp(uint32_t offset);
    void write_uulp(uint32_t offset, uint32_t value);
    uint32_t read_uulp_intr(uint32_t offset);
    void write_uulp_intr(uint32_t offset, uint32_t value);
    void pend_slot(PinType type, unsigned slot_index);

    Block hp_;
    Block ulp_;
    std::vector<Pin> uulp_;
    std::array<uint32_t, soc::kUulpGpioCount> uulp_intr_ctrl_{};
    uint32_t uulp_intr_status_ = 0;
    std::array<uint32_t, soc::kUlpGpioCount> ulp_routing_{};
    std::vector<Listener> listeners_;

    FunctionDevice hp_pads_device_;
    FunctionDevice hp_gpio_device_;
    FunctionDevice ulp_pads_device_;
    FunctionDevice ulp_gpio_device_;
    FunctionDevice ulp_routing_device_;
    FunctionDevice uulp_device_;
    FunctionDevice uulp_intr_device_;
};

}  // namespace chip
