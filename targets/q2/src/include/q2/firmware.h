// The firmware's entry points, as the simulator sees them. On the host the firmware's `main` is
// compiled under another name, so that it does not clash with the simulator's own.
#pragma once

#include <cstdint>

// The firmware's `main`: initialises the runtime, creates "Init" and starts the kernel. Never
// returns.
int ostrel_firmware_main();

// Body of the initial thread "Init": hardware start-up, services and hooks, then the reaper.
int32_t init_task(void* context);
