/*
 * Adapts the chip model's UART to the link's Transport interface. Bytes and RTS from the link go
 * out through the UART's peer side, and bytes and RTS changes from the UART go to the bound sink.
 * Timers run as simulation events, and the set of live timer ids lets unbinding cancel every
 * outstanding one.
 */
#include "ostrel/link/chip_transport.h"

#include <memory>

namespace ostrel::link {

ChipTransport::ChipTransport(sim::Simulation& simulation, chip::Uart& uart)
    : simulation_(simulation), uart_(uart) {
    uart_.attach(this);
}

ChipTransport::~ChipTransport() {
    // Cancelling pending timers first means no timer action runs after destruction. Detaching from
    // the UART then stops byte callbacks into this object.
    bind(nullptr);
    uart_.attach(nullptr);
}

void ChipTransport::bind(TransportSink* sink) {
    if (sink == nullptr) {
        for (TimerId id : timers_) {
            simulation_.cancel(id);
        }
        timers_.clear();
    }
    sink_ = sink;
}

void ChipTransport::write(std::span<const uint8_t> bytes) {
    uart_.peer_send(bytes);
}

void ChipTransport::set_rts(bool asserted) {
    uart_.peer_set_rts(asserted);
}

Nanoseconds ChipTransport::now() {
    return simulation_.now();
}

Transport::TimerId ChipTransport::start_timer(Nanoseconds delay, std::function<void()> action) {
    // The id is only known once scheduled; the event looks itself up through this shared slot.
    auto id = std::make_shared<TimerId>(0);
    *id = simulation_.schedule_after(delay, [this, id, action = std::move(action)] {
        // The id is erased before the action runs, so cancel_timer on this id from inside the
        // action does nothing.
        timers_.erase(*id);
        action();
    });
    timers_.insert(*id);
    return *id;
}

void ChipTransport::cancel_timer(TimerId id) {
    // Only tracked ids are cancelled, so an id that already fired or was cleared by bind(nullptr)
    // is ignored.
    if (timers_.erase(id) != 0) {
        simulation_.cancel(id);
    }
}

// Each byte reaches the sink alone, as a one-byte span; with no sink bound it is dropped.
void ChipTransport::on_uart_byte(uint8_t byte) {
    if (sink_ != nullptr) {
        sink_->on_transport_bytes(std::span<const uint8_t>(&byte, 1));
    }
}

void ChipTransport::on_uart_rts(bool asserted) {
    if (sink_ != nullptr) {
        sink_->on_transport_peer_ready(asserted);
    }
}

}  // namespace ostrel::link
