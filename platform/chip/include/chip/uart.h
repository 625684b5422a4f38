// A 16550-compatible UART with the extended register set: FIFOs, divisor latch with fractional
// part, automatic RTS/CTS flow control, the µDMA handshake and 10 bits of wire time per byte.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "chip/bus.h"
#include "chip/serial_peer.h"
#include "kernel/sim.h"

namespace chip {

class Gpio;
class Udma;

struct UartWiring {
    uint32_t base;
    uint32_t irq;
    std::optional<unsigned> dma_rx_channel;
    std::optional<unsigned> dma_tx_channel;
    // The HP pin that carries the peer's RTS; a port without one has no flow-control lines.
    std::optional<unsigned> cts_hp_pin;
    uint32_t clock_hz;
};

class Uart : public Device {
  public:
    Uart(sim::Simulation& simulation, Bus& bus, Gpio& gpio, Udma& udma, const UartWiring& wiring);
    ~Uart() override;

    // ---- the far end ----
    void attach(SerialPeer* peer);
    // Queues bytes towards the UART; they go over the wire while the UART's RTS is asserted (or
    // at once on a port without flow-control lines).
    void peer_send(std::span<const uint8_t> bytes);
    // The peer's RTS, seen by the UART as CTS (and on the CTS pin, active low).
    void peer_set_rts(bool asserted);
    size_t peer_pending() const { return to_uart_.size(); }
    bool rts_asserted() const;
    bool cts_asserted() const { return cts_asserted_; }

    // ---- inspection ----
    uint32_t baud() const;
    sim::Nanoseconds byte_time() const;
    size_t tx_fifo_level() const { return tx_fifo_.size(); }
    size_t rx_fifo_level() const { return rx_fifo_.size(); }
    bool fifos_enabled() const { return fifo_enabled_; }
    uint32_t mcr() const { return mcr_; }
    uint64_t bytes_sent() const { return bytes_sent_; }
    uint64_t overruns() const { return overruns_; }

    // ---- µDMA handshake ----
    bool dma_tx_request() const;
    bool dma_rx_request() const;

    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, uint32_t value, unsigned width) override;

  private:
    size_t depth() const { return fifo_enabled_ ? 16 : 1; }
    size_t rx_trigger() const;
    uint32_t divisor() const;
    sim::Nanoseconds next_byte_delay(uint64_t& carry_fs) const;
    uint32_t iir();
    uint32_t usr() const;
    uint32_t lsr() const;
    void pop_rx();
    size_t tx_run_length() const;
    void start_tx();
    void shift_out_next();
    void schedule_tx_run(size_t bytes);
    void cut_tx_run();
    void finish_tx();
    size_t rx_run_length() const;
    void start_rx();
    void finish_rx();
    void receive_byte(uint8_t byte);
    void state_changed();

    sim::Simulation& simulation_;
    Gpio& gpio_;
    Udma& udma_;
    UartWiring wiring_;
    SerialPeer* peer_ = nullptr;

    std::deque<uint8_t> tx_fifo_;
    std::deque<uint8_t> rx_fifo_;
    std::deque<uint8_t> to_uart_;
    bool fifo_enabled_ = false;
    bool dma_mode_ = false;
    uint32_t fcr_ = 0;
    uint32_t ier_ = 0;
    uint32_t lcr_ = 0;
    uint32_t mcr_ = 0;
    uint32_t dll_ = 0;
    uint32_t dlh_ = 0;
    uint32_t dlf_ = 0;
    uint32_t line_errors_ = 0;
    bool cts_asserted_ = false;
    bool last_rts_ = false;
    bool tx_busy_ = false;
    bool rx_busy_ = false;
    uint8_t tx_shift_ = 0;
    // The bytes the wire carries until the pending event: the first is in the shifter.
    struct TxRun {
        sim::Nanoseconds start = 0;
        uint64_t carry_at_start = 0;
        size_t bytes = 0;
    } tx_run_;
    std::vector<uint8_t> rx_run_;
    uint64_t tx_carry_fs_ = 0;
    uint64_t rx_carry_fs_ = 0;
    std::optional<sim::EventId> tx_event_;
    std::optional<sim::EventId> rx_event_;
    uint64_t bytes_sent_ = 0;
    uint64_t overruns_ = 0;
};

}  // namespace chip
