// Host-side control of the simulated NWP's common flash: which state file backs it, what the
// simulator and tests see of it, and failures they can inject. One flash per process; reset it
// when a new device starts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nwp {

// Starts a device's flash: the content of `state_dir`'s flash file when there is one, else erased
// (and then written there). An empty `state_dir` keeps nothing.
void flash_reset(const std::string& state_dir);
// True when the last reset found no state file (a factory-fresh device).
bool flash_is_fresh();

// The whole region as it is now.
std::vector<uint8_t> flash_contents();
// Replaces bytes as a flash programmer would (erase and program), and persists them.
void flash_store(uint32_t address, std::span<const uint8_t> bytes);

enum class FlashCommand : uint8_t { kRead, kWrite };
// After `after` more successful commands of the kind, the next `count` fail with SL_STATUS_FAIL.
void flash_fail(FlashCommand command, uint32_t after, uint32_t count);
// Counts of commands served since the reset.
uint32_t flash_command_count(FlashCommand command);

}  // namespace nwp
