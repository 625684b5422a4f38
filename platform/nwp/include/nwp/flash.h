// The NWP's common flash as the vendor SDK reaches it: two commands, read and write/erase. The
// part of it the application may use is the 20 KiB region 0x0000-0x4FFF.
//
// Flash semantics: erased bytes read 0xFF; programming can only clear bits (a programmed byte
// becomes old AND new), so a range must be erased before it can take arbitrary data again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nwp/status.h"

// Bytes of common flash the application may address, from address 0.
inline constexpr uint32_t SL_SI91X_COMMON_FLASH_SIZE = 0x5000;
// Erase works on whole sectors.
inline constexpr uint32_t SL_SI91X_COMMON_FLASH_SECTOR_SIZE = 0x1000;

// Reads `length` bytes at `address` into `output_buffer`.
sl_status_t sl_si91x_command_to_read_common_flash(uint32_t address, size_t length,
                                                  uint8_t* output_buffer);

// With `flash_sector_erase_enable` 0 programs `write_data_length` bytes of `write_data` at
// `write_address`. With 1 erases `write_data_length` bytes from `write_address` (whole sectors;
// `write_data` is not used and may be null).
sl_status_t sl_si91x_command_to_write_common_flash(uint32_t write_address,
                                                   const uint8_t* write_data,
                                                   uint32_t write_data_length,
                                                   uint8_t flash_sector_erase_enable);
