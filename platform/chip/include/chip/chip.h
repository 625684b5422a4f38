// The whole chip model of one simulation: the address map with every peripheral model, and the
// board around it. Build it after the simulation and destroy it before; while it exists, the
// firmware's register accesses reach it.
#pragma once

#include <memory>

#include "chip/board.h"
#include "chip/boot_record.h"
#include "chip/bus.h"
#include "chip/clocks.h"
#include "chip/core.h"
#include "chip/gpio.h"
#include "chip/mcpwm.h"
#include "chip/qei.h"
#include "chip/rng.h"
#include "chip/uart.h"
#include "chip/udma.h"

namespace chip {

enum class UartId : uint8_t { kUsart0, kUart1, kUlpUart };

class Chip {
  public:
    explicit Chip(sim::Simulation& simulation);
    ~Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    // The chip the firmware's register accesses reach, or null.
    static Chip* current();

    sim::Simulation& simulation() { return simulation_; }
    Bus& bus() { return bus_; }
    Core& core() { return core_; }
    Clocks& clocks() { return clocks_; }
    Gpio& gpio() { return gpio_; }
    Udma& udma() { return udma_; }
    Uart& uart(UartId id);
    Uart& usart0() { return uart(UartId::kUsart0); }
    Uart& ulp_uart() { return uart(UartId::kUlpUart); }
    Mcpwm& mcpwm() { return mcpwm_; }
    Qei& qei() { return qei_; }
    Rng& rng() { return rng_; }
    Board& board() { return board_; }
    BootRecord& boot_record() { return boot_record_; }
    // Set-up registers the firmware writes with fixed values, by address.
    uint32_t setup_register(uint32_t address) const;

  private:
    sim::Simulation& simulation_;
    Bus bus_;
    Core core_;
    Clocks clocks_;
    Gpio gpio_;
    Udma udma_;
    std::unique_ptr<Uart> uarts_[3];
    Mcpwm mcpwm_;
    Qei qei_;
    Rng rng_;
    RegisterFile setup_[4];
    Board board_;
    BootRecord boot_record_;
};

}  // namespace chip
