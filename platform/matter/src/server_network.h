// The server on the network: the Matter UDP port, PASE and the commissionable-node DNS-SD
// records on the device's IPv6 interface, started once both the server and the interface exist.
#pragma once

#include "matter/platform/CHIPDeviceEvent.h"

namespace chip::internal {
// The server started: the network side starts too if the interface already exists.
void NetworkStart();
// The server stops: ports close, the records are withdrawn.
void NetworkStop();
// A simulated reboot: the state goes without touching lwIP, which starts over itself.
void NetworkForget();
// Platform events that move the network side (interface up, commissioning window).
void NetworkOnEvent(const DeviceLayer::ChipDeviceEvent* event);
// A fabric came or went: the operational records follow.
void NetworkFabricsChanged();
}  // namespace chip::internal
