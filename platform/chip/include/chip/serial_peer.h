// What plugs into the far end of a UART: the other side of the Intercom link, a log capture, a
// test. Bytes take wire time in both directions; each side honours the other's RTS.
#pragma once

#include <cstdint>

namespace chip {

class SerialPeer {
  public:
    virtual ~SerialPeer() = default;
    // A byte the UART sent has fully arrived.
    virtual void on_uart_byte(uint8_t byte) = 0;
    // The UART's RTS output changed (true: the UART is ready to receive).
    virtual void on_uart_rts(bool asserted) { (void)asserted; }
    // True for a peer that only passes bytes on and never acts on one as it arrives (a socket):
    // the UART may then hand over a DMA transfer's bytes in one go, at the time the last of them
    // arrives. A peer that may drop its RTS on a given byte needs each at its own time.
    virtual bool takes_bytes_in_runs() const { return false; }
};

}  // namespace chip
