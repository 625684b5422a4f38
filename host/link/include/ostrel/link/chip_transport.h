// The in-process transport: the link plugs into the chip model's USART0 as its far end and runs
// on simulation events, in virtual time. Build and use it from the simulation's controller (a
// test between runs) or from simulation events.
#pragma once

#include <optional>
#include <set>

#include "chip/serial_peer.h"
#include "chip/uart.h"
#include "kernel/sim.h"
#include "ostrel/link/link.h"
#include "ostrel/link/transport.h"

namespace ostrel::link {

class ChipTransport final : public Transport, public chip::SerialPeer {
  public:
    ChipTransport(sim::Simulation& simulation, chip::Uart& uart);
    ~ChipTransport() override;
    ChipTransport(const ChipTransport&) = delete;
    ChipTransport& operator=(const ChipTransport&) = delete;

    void bind(TransportSink* sink) override;
    void write(std::span<const uint8_t> bytes) override;
    void set_rts(bool asserted) override;
    Nanoseconds now() override;
    TimerId start_timer(Nanoseconds delay, std::function<void()> action) override;
    void cancel_timer(TimerId id) override;

    void on_uart_byte(uint8_t byte) override;
    void on_uart_rts(bool asserted) override;

  private:
    sim::Simulation& simulation_;
    chip::Uart& uart_;
    TransportSink* sink_ = nullptr;
    std::set<TimerId> timers_;
};

// A link on the chip model's USART0, ready to start.
struct ChipLink {
    ChipLink(sim::Simulation& simulation, chip::Uart& uart, LinkOptions options = {})
        : transport(simulation, uart), link(transport, std::move(options)) {}

    ChipTransport transport;
    Link link;
};

}  // namespace ostrel::link
