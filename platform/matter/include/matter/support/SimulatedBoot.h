// A simulated reboot inside one process: the stack forgets the state of the previous boot (its
// objects lived in the previous boot's heap and RAM). Call before chip::Platform::MemoryInit.
#pragma once

#if OSTREL_TARGET_SIM
namespace chip {
void ResetStackForSimulatedBoot();
}  // namespace chip
#endif
