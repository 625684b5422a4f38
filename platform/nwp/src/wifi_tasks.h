// The NWP's side of the application core: its interrupt, the kernel tasks on which SDK events
// and received frames reach the firmware, and the lock and completion of SDK commands.
#pragma once

#include <cstdint>

namespace nwp {

// The NWP's interrupt line to the application core.
inline constexpr uint32_t kNwpIrq = 74;

// Why the NWP interrupted (WifiRadio::take_interrupt_causes).
inline constexpr uint32_t kNwpCauseCommandDone = 1;
inline constexpr uint32_t kNwpCauseEvent = 2;
inline constexpr uint32_t kNwpCauseFrame = 4;

// Once per simulation, from a firmware task: creates the tasks and the command objects and
// installs the interrupt handler.
void wifi_tasks_start();
bool wifi_tasks_started();
// Serialises commands; waits for the NWP's answer to the one being run.
void wifi_command_lock();
void wifi_command_unlock();
void wifi_command_wait();
// The simulation ended: the next one starts afresh.
void wifi_tasks_forget();

}  // namespace nwp
