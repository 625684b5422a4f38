// Bluetooth LE of the booted firmware brought up as the main processor does it: the system Init,
// every service's Init with its values, then Enable, so that the device advertises.
#pragma once

#include "booted_firmware.h"
#include "ostrel/link/ble_client.h"

namespace fuzz {

// The main processor's end of the Ble channel, brought up on first use; the process ends through
// abort() when BLE does not come up.
ostrel::ble::BleClient& ble_bringup(BootedFirmware& firmware);

// Forgets what the firmware sent on the Ble channel, so that nothing piles up across inputs.
void ble_drain(ostrel::ble::BleClient& client);

}  // namespace fuzz
