#include "chip/uart.h"

#include <algorithm>

#include "chip/gpio.h"
#include "chip/udma.h"
#include "kernel/cpu.h"
#include "teko_hal/soc.h"

namespace chip {

Uart::Uart(sim::Simulation& simulation, Bus& bus, Gpio& gpio, Udma& udma, const UartWiring& wiring)
    : simulation_(simulation), gpio_(gpio), udma_(udma), wiring_(wiring) {
    bus.map(wiring.base, soc::kUartBlockSize, this);
    if (wiring.dma_rx_channel) {
        udma.connect(*wiring.dma_rx_channel, [this] { return dma_rx_request(); });
    }
    if (wiring.dma_tx_channel) {
        udma.connect(*wiring.dma_tx_channel, [this] { return dma_tx_request(); });
    }
}

Uart::~Uart() {
    if (tx_event_) {
        simulation_.cancel(*tx_event_);
    }
    if (rx_event_) {
        simulation_.cancel(*rx_event_);
    }
}

void Uart::attach(SerialPeer* peer) {
    peer_ = peer;
    last_rts_ = rts_asserted();
    if (peer_) {
        peer_->on_uart_rts(last_rts_);
    }
}

void Uart::peer_send(std::span<const uint8_t> bytes) {
    to_uart_.insert(to_uart_.end(), bytes.begin(), bytes.end());
    start_rx();
}

void Uart::peer_set_rts(bool asserted) {
    cts_asserted_ = asserted;
    if (!asserted && tx_event_ && (mcr_ & soc::kUartMcrAutoFlow)) {
        cut_tx_run();
    }
    if (wiring_.cts_hp_pin) {
        gpio_.drive(PinType::kHp, *wiring_.cts_hp_pin, !asserted);  // the line is active low
    }
    start_tx();
}

bool Uart::rts_asserted() const {
    if (!(mcr_ & soc::kUartMcrRts)) {
        return false;
    }
    return !(mcr_ & soc::kUartMcrAutoFlow) || rx_fifo_.size() < rx_trigger();
}

size_t Uart::rx_trigger() const {
    static constexpr size_t kLevels[] = {1, 4, 8, 14};
    return fifo_enabled_ ? kLevels[(fcr_ >> soc::kUartFcrRxTriggerShift) & 3] : 1;
}

uint32_t Uart::divisor() const {
    return (dlh_ << 14) | (dll_ << 6) | dlf_;
}

uint32_t Uart::baud() const {
    const uint32_t d = divisor();
    return d == 0 ? 0 : static_cast<uint32_t>(4ull * wiring_.clock_hz / d);
}

sim::Nanoseconds Uart::byte_time() const {
    uint64_t carry = 0;
    return next_byte_delay(carry);
}

// Ten bits per byte; a bit lasts divisor / 4 clocks. The remainder is carried in femtoseconds so
// that long transfers keep the exact rate. Ten bits times the divisor in femtoseconds exceeds 64
// bits, and 32-bit hosts have no 128-bit integer: the quotient is taken in whole seconds, then
// nanoseconds, then femtoseconds, each step exact.
sim::Nanoseconds Uart::next_byte_delay(uint64_t& carry_fs) const {
    constexpr uint64_t kNsPerS = 1'000'000'000;
    constexpr uint64_t kFsPerNs = 1'000'000;
    const uint64_t clocks = 4ull * wiring_.clock_hz;
    const uint64_t quarters = 10ull * divisor();
    const uint64_t seconds = quarters / clocks;
    const uint64_t ns_scaled = quarters % clocks * kNsPerS;
    const uint64_t fs = ns_scaled % clocks * kFsPerNs / clocks + carry_fs;
    carry_fs = fs % kFsPerNs;
    return static_cast<sim::Nanoseconds>(seconds * kNsPerS + ns_scaled / clocks + fs / kFsPerNs);
}

bool Uart::dma_tx_request() const {
    return tx_fifo_.size() < depth();
}

bool Uart::dma_rx_request() const {
    return !rx_fifo_.empty();
}

uint32_t Uart::lsr() const {
    uint32_t value = line_errors_;
    if (!rx_fifo_.empty()) {
        value |= soc::kUartLsrDataReady;
    }
    if (tx_fifo_.empty()) {
        value |= soc::kUartLsrThrEmpty;
        if (!tx_busy_) {
            value |= soc::kUartLsrTxEmpty;
        }
    }
    return value;
}

uint32_t Uart::usr() const {
    uint32_t value = tx_busy_ ? 1u : 0u;
    if (tx_fifo_.size() < depth()) {
        value |= soc::kUartUsrTxNotFull;
    }
    if (tx_fifo_.empty()) {
        value |= soc::kUartUsrTxEmpty;
    }
    if (!rx_fifo_.empty()) {
        value |= soc::kUartUsrRxNotEmpty;
    }
    return value;
}

uint32_t Uart::iir() {
    uint32_t id = soc::kUartIirNone;
    if ((ier_ & soc::kUartIerLineStatus) && line_errors_ != 0) {
        id = soc::kUartIirLineStatus;
    } else if ((ier_ & soc::kUartIerRxData) && rx_fifo_.size() >= rx_trigger()) {
        id = soc::kUartIirRxData;
    }
    return id | (fifo_enabled_ ? soc::kUartIirFifosEnabled : 0);
}

uint32_t Uart::read(uint32_t offset, unsigned /*width*/) {
    const bool dlab = (lcr_ & soc::kUartLcrDlab) != 0;
    switch (offset) {
        case soc::kUartRbrThrDll: {
            if (dlab) {
                return dll_;
            }
            if (rx_fifo_.empty()) {
                return 0;
            }
            const uint8_t byte = rx_fifo_.front();
            pop_rx();
            return byte;
        }
        case soc::kUartIerDlh:
            return dlab ? dlh_ : ier_;
        case soc::kUartIirFcr:
            return iir();
        case soc::kUartLcr:
            return lcr_;
        case soc::kUartMcr:
            return mcr_;
        case soc::kUartLsr: {
            const uint32_t value = lsr();
            line_errors_ = 0;
            return value;
        }
        case soc::kUartMsr:
            return cts_asserted_ ? 0x10u : 0u;
        case soc::kUartUsr:
            return usr();
        case soc::kUartSfe:
            return fifo_enabled_ ? 1u : 0u;
        case soc::kUartDlf:
            return dlf_;
        default:
            return 0;
    }
}

void Uart::write(uint32_t offset, uint32_t value, unsigned /*width*/) {
    const bool dlab = (lcr_ & soc::kUartLcrDlab) != 0;
    switch (offset) {
        case soc::kUartRbrThrDll:
            if (dlab) {
                dll_ = value & 0xFF;
            } else if (tx_fifo_.size() < depth()) {
                tx_fifo_.push_back(static_cast<uint8_t>(value));
                start_tx();
            }
            break;
        case soc::kUartIerDlh:
            if (dlab) {
                dlh_ = value & 0xFF;
            } else {
                ier_ = value & 0xFF;
            }
            break;
        case soc::kUartIirFcr:
            fcr_ = value;
            if (fifo_enabled_ != ((value & soc::kUartFcrFifoEnable) != 0)) {
                tx_fifo_.clear();
                rx_fifo_.clear();
            }
            fifo_enabled_ = (value & soc::kUartFcrFifoEnable) != 0;
            dma_mode_ = (value & soc::kUartFcrDmaMode) != 0;
            if (value & soc::kUartFcrRxReset) {
                rx_fifo_.clear();
            }
            if (value & soc::kUartFcrTxReset) {
                tx_fifo_.clear();
            }
            break;
        case soc::kUartLcr:
            lcr_ = value & 0xFF;
            break;
        case soc::kUartMcr:
            mcr_ = value & 0xFF;
            start_tx();
            break;
        case soc::kUartSrr:
            if (value & (soc::kUartSrrReset | soc::kUartSrrRxFifoReset)) {
                rx_fifo_.clear();
            }
            if (value & (soc::kUartSrrReset | soc::kUartSrrTxFifoReset)) {
                tx_fifo_.clear();
            }
            break;
        case soc::kUartSfe:
            if (fifo_enabled_ != ((value & 1) != 0)) {
                tx_fifo_.clear();
                rx_fifo_.clear();
            }
            fifo_enabled_ = (value & 1) != 0;
            break;
        case soc::kUartDlf:
            dlf_ = value & 0x3F;
            break;
        default:
            break;
    }
    start_tx();
    state_changed();
    start_rx();
}

void Uart::pop_rx() {
    rx_fifo_.pop_front();
    state_changed();
    start_rx();
}

// While a µDMA channel feeds the transmitter, the bytes it will still move leave one after the
// other with nothing for the CPU to see in between: one event settles the whole run at the time
// its last byte leaves the shifter, instead of an event per byte.
size_t Uart::tx_run_length() const {
    if (!wiring_.dma_tx_channel || peer_ == nullptr || !peer_->takes_bytes_in_runs()) {
        return 1;
    }
    // The run ends as the byte that makes room for the channel's last element starts, when the
    // channel would finish byte by byte too.
    const size_t left = udma_.elements_left(*wiring_.dma_tx_channel);
    return left >= 2 ? left - 1 : 1;
}

void Uart::start_tx() {
    if (tx_busy_ || tx_fifo_.empty() || divisor() == 0) {
        return;
    }
    if ((mcr_ & soc::kUartMcrAutoFlow) && !cts_asserted_) {
        return;  // held off by the peer
    }
    shift_out_next();
    tx_busy_ = true;
    tx_run_.start = simulation_.now();
    tx_run_.carry_at_start = tx_carry_fs_;
    schedule_tx_run(tx_run_length());
    state_changed();
}

void Uart::shift_out_next() {
    tx_shift_ = tx_fifo_.front();
    tx_fifo_.pop_front();
}

void Uart::schedule_tx_run(size_t bytes) {
    if (tx_event_) {
        simulation_.cancel(*tx_event_);
    }
    tx_run_.bytes = bytes;
    tx_carry_fs_ = tx_run_.carry_at_start;
    sim::Nanoseconds length = 0;
    for (size_t i = 0; i < bytes; ++i) {
        length += next_byte_delay(tx_carry_fs_);
    }
    tx_event_ = simulation_.schedule_at(tx_run_.start + length, [this] { finish_tx(); });
}

// The peer dropped its RTS during a run: the byte on the wire still completes, no other starts.
void Uart::cut_tx_run() {
    uint64_t carry = tx_run_.carry_at_start;
    sim::Nanoseconds end = tx_run_.start;
    size_t bytes = 0;
    while (bytes < tx_run_.bytes && end <= simulation_.now()) {
        end += next_byte_delay(carry);
        ++bytes;
    }
    if (bytes < tx_run_.bytes) {
        schedule_tx_run(std::max<size_t>(bytes, 1));
    }
}

void Uart::finish_tx() {
    tx_event_.reset();
    for (size_t i = 0; i < tx_run_.bytes; ++i) {
        if (i > 0) {
            // The peer may drop its RTS as a byte arrives, or the DMA may have been stopped.
            if (tx_fifo_.empty() || ((mcr_ & soc::kUartMcrAutoFlow) && !cts_asserted_)) {
                break;
            }
            shift_out_next();
            state_changed();
        }
        ++bytes_sent_;
        if (peer_) {
            peer_->on_uart_byte(tx_shift_);
        }
    }
    tx_busy_ = false;
    if (tx_fifo_.empty()) {
        tx_carry_fs_ = 0;
    }
    start_tx();
    state_changed();
}

// Likewise for reception into a running µDMA channel: bytes that go straight from an empty FIFO
// to memory arrive in one event at the time the last of them has crossed the wire.
size_t Uart::rx_run_length() const {
    if (!wiring_.dma_rx_channel || !rx_fifo_.empty()) {
        return 1;
    }
    const size_t left = udma_.elements_left(*wiring_.dma_rx_channel);
    return std::clamp<size_t>(left, 1, to_uart_.size());
}

void Uart::start_rx() {
    // Only a port with its flow-control lines wired can hold the peer off.
    const bool held_off = wiring_.cts_hp_pin.has_value() && !rts_asserted();
    if (rx_busy_ || to_uart_.empty() || divisor() == 0 || held_off) {
        return;
    }
    const size_t bytes = rx_run_length();
    rx_run_.assign(to_uart_.begin(), to_uart_.begin() + static_cast<std::ptrdiff_t>(bytes));
    to_uart_.erase(to_uart_.begin(), to_uart_.begin() + static_cast<std::ptrdiff_t>(bytes));
    rx_busy_ = true;
    sim::Nanoseconds length = 0;
    for (size_t i = 0; i < bytes; ++i) {
        length += next_byte_delay(rx_carry_fs_);
    }
    rx_event_ = simulation_.schedule_after(length, [this] { finish_rx(); });
}

void Uart::finish_rx() {
    rx_event_.reset();
    // Busy until the whole run is in: the DMA's reads of the FIFO must not start the next one.
    size_t taken = 0;
    for (; taken < rx_run_.size(); ++taken) {
        if (taken > 0 && !rx_fifo_.empty()) {
            break;  // the DMA stopped taking bytes during the run: the rest waits on the wire
        }
        receive_byte(rx_run_[taken]);
    }
    to_uart_.insert(to_uart_.begin(), rx_run_.begin() + static_cast<std::ptrdiff_t>(taken),
                    rx_run_.end());
    rx_run_.clear();
    rx_busy_ = false;
    if (to_uart_.empty()) {
        rx_carry_fs_ = 0;
    }
    start_rx();
}

void Uart::receive_byte(uint8_t byte) {
    if (rx_fifo_.size() >= depth()) {
        line_errors_ |= soc::kUartLsrOverrun;
        ++overruns_;
    } else {
        rx_fifo_.push_back(byte);
    }
    state_changed();
}

void Uart::state_changed() {
    const bool rts = rts_asserted();
    if (rts != last_rts_) {
        last_rts_ = rts;
        if (peer_) {
            peer_->on_uart_rts(rts);
        }
    }
    udma_.service();
    if ((iir() & 0xF) != soc::kUartIirNone) {
        cpu_irq_set_pending(wiring_.irq);
    }
}

}  // namespace chip
