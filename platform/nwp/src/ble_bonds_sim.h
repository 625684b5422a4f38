// The simulated centrals' bonds in the simulator's state directory, so that a phone that paired
// before a restart reconnects with its bond afterwards, as a real phone would.
#pragma once

#include <string>

#include "ble_central.h"
#include "ble_controller.h"

namespace nwp {

// Gives every central the bond the state directory keeps for its name, and writes them all back
// whenever one changes. Nothing persists without a state directory.
void ble_bonds_attach(BleController& controller, const std::string& state_dir);

}  // namespace nwp
