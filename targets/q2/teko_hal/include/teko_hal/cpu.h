// The core's cycle counter.
#pragma once

#include <cstdint>

uint32_t teko_hal_cpu_get_cycle_count();
uint32_t teko_hal_cpu_get_cycles_per_us();
