/*
 * Builds the whole register model around one Bus. It maps the core block, three UARTs with their
 * DMA channels and CTS pins, and plain register files for the set-up pages. A global pointer lets
 * current() reach the one live Chip. Constructing a second one while another exists aborts. The
 * pointer is set only once the constructor has finished and is cleared in the destructor.
 */
#include "chip/chip.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "teko_hal/soc.h"

namespace chip {

namespace {

Chip* g_current = nullptr;

// Set-up registers live in blocks of their own; the map is by page so that neighbours that the
// firmware never touches still answer.
constexpr uint32_t kSetupPages[] = {
    soc::kClockSetupRegister0 & ~0xFFu,
    soc::kClockSetupRegister1 & ~0xFFu,
    soc::kClockSetupRegister3 & ~0xFFu,
    soc::kPadSelectRegister0 & ~0xFFu,
};

}  // namespace

Chip::Chip(sim::Simulation& simulation)
    : simulation_(simulation),
      clocks_(simulation, bus_),
      gpio_(bus_),
      udma_(bus_, soc::kUdma0Base, soc::kIrqUdma0),
      mcpwm_(bus_),
      qei_(simulation, bus_),
      rng_(bus_),
      board_(simulation, gpio_, mcpwm_, qei_),
      boot_record_(bus_) {
    if (g_current != nullptr) {
        std::fprintf(stderr, "chip: only one chip model may exist at a time\n");
        std::abort();
    }
    bus_.map(Core::kBase, Core::kSize, &core_);
    // USART0 uses DMA channels 24 (receive) and 25 (transmit) and has its CTS on HP pin 56. UART1
    // has DMA but no flow-control lines, and the ULP UART has neither.
    uarts_[0] = std::make_unique<Uart>(
        simulation, bus_, gpio_, udma_,
        UartWiring{soc::kUsart0Base, soc::kIrqUsart0, 24, 25, 56, soc::kCoreClockHz});
    uarts_[1] = std::make_unique<Uart>(
        simulation, bus_, gpio_, udma_,
        UartWiring{soc::kUart1Base, soc::kIrqUart1, 26, 27, std::nullopt, soc::kCoreClockHz});
    uarts_[2] = std::make_unique<Uart>(simulation, bus_, gpio_, udma_,
                                       UartWiring{soc::kUlpUartBase, soc::kIrqUlpUart, std::nullopt,
                                                  std::nullopt, std::nullopt, soc::kCoreClockHz});
    for (unsigned i = 0; i < std::size(kSetupPages); ++i) {
        bus_.map(kSetupPages[i], 0x100, &setup_[i]);
    }
    g_current = this;
}

Chip::~Chip() {
    g_current = nullptr;
}

Chip* Chip::current() {
    return g_current;
}

Uart& Chip::uart(UartId id) {
    return *uarts_[static_cast<unsigned>(id)];
}

// Addresses outside the set-up pages read 0. Inside a page, the low byte is the offset into that
// page's register file.
uint32_t Chip::setup_register(uint32_t address) const {
    for (unsigned i = 0; i < std::size(kSetupPages); ++i) {
        if ((address & ~0xFFu) == kSetupPages[i]) {
            return setup_[i].value(address & 0xFFu);
        }
    }
    return 0;
}

}  // namespace chip
