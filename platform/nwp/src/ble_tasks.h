// The NWP's Bluetooth side of the application core: its interrupt, the kernel task on which BLE
// events reach the firmware's callbacks, and the lock and completion of BLE commands.
#pragma once

#include <cstdint>

namespace nwp {

// The NWP's BLE interrupt line to the application core (next to the Wi-Fi one).
inline constexpr uint32_t kNwpBleIrq = 75;

// Why the NWP interrupted (BleController::take_interrupt_causes).
inline constexpr uint32_t kBleCauseCommandDone = 1;
inline constexpr uint32_t kBleCauseEvent = 2;

// From a firmware task, at the first BLE command: creates the task and the command objects and
// installs the interrupt handler. Once per simulation.
void ble_tasks_start();
bool ble_tasks_started();
// Serialises commands; waits for the NWP's answer to the one being run.
void ble_command_lock();
void ble_command_unlock();
void ble_command_wait();
// The simulation ended: the next one starts afresh.
void ble_tasks_forget();

}  // namespace nwp
