// What carries the main processor's end of the link: the chip model's USART0 in the same process,
// or a socket to a running simulator. A transport moves bytes and the two flow-control lines, and
// offers timers on the clock the firmware runs on.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace ostrel::link {

using Nanoseconds = uint64_t;
inline constexpr Nanoseconds kNsPerMs = 1'000'000;

// The receiving end of a transport (the link). Called on the transport's own context: simulation
// events for the chip model, the I/O thread for a socket.
class TransportSink {
  public:
    virtual ~TransportSink() = default;
    // Bytes the firmware sent, in order.
    virtual void on_transport_bytes(std::span<const uint8_t> bytes) = 0;
    // The firmware's RTS: true while it accepts bytes.
    virtual void on_transport_peer_ready(bool ready) = 0;
    // The co-processor restarted; every byte from here on comes from the new boot.
    virtual void on_transport_reset() {}
};

class Transport {
  public:
    using TimerId = uint64_t;

    virtual ~Transport() = default;
    // Null detaches: once it returns, the old sink gets no further call and no timer fires.
    virtual void bind(TransportSink* sink) = 0;
    // Bytes towards the firmware; flow control is the carrier's business.
    virtual void write(std::span<const uint8_t> bytes) = 0;
    // Our RTS, which the firmware reads as CTS (and on its CTS pin, as presence).
    virtual void set_rts(bool asserted) = 0;
    virtual Nanoseconds now() = 0;
    // Runs `action` on the transport's context after `delay`.
    virtual TimerId start_timer(Nanoseconds delay, std::function<void()> action) = 0;
    virtual void cancel_timer(TimerId id) = 0;
    // The handshake ended after the first `received` bytes from the firmware; frames follow.
    virtual void frames_begin(uint64_t received) { (void)received; }
    // Whether this carrier reaches the co-processor's reset line.
    virtual bool has_reset_line() const { return false; }
    // Asserts the reset line; the sink hears on_transport_reset() once the co-processor restarted.
    virtual void assert_reset() {}
};

}  // namespace ostrel::link
