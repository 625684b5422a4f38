// The NWP's common flash through the vendor SDK's two commands. Each call returns the vendor
// status (0 is success).
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t teko_hal_flash_nwp_read(uint32_t address, void* buffer, size_t length);
// Programs without erasing: bits can only be cleared.
uint32_t teko_hal_flash_nwp_program(uint32_t address, const void* data, size_t length);
// Erases `length` bytes from `address` (whole sectors) to 0xFF.
uint32_t teko_hal_flash_nwp_erase(uint32_t address, size_t length);
