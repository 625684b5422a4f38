// What the firmware adds to lwIP for its own start-up.
#pragma once

// Puts lwIP's variables into their power-on state. The network start hook calls it before
// tcpip_init; on the chip the reset has done it already and it does nothing.
void lwip_port_boot();
