/*
 * Forwards common-flash read, program and erase requests to the network processor's flash commands
 * and returns their status unchanged. An erase is the write command with no data and its last
 * argument set to 1.
 */
#include "teko_hal/flash.h"

#include "nwp/flash.h"

uint32_t teko_hal_flash_nwp_read(uint32_t address, void* buffer, size_t length) {
    return sl_si91x_command_to_read_common_flash(address, length, static_cast<uint8_t*>(buffer));
}

uint32_t teko_hal_flash_nwp_program(uint32_t address, const void* data, size_t length) {
    return sl_si91x_command_to_write_common_flash(address, static_cast<const uint8_t*>(data),
                                                  static_cast<uint32_t>(length), 0);
}

uint32_t teko_hal_flash_nwp_erase(uint32_t address, size_t length) {
    return sl_si91x_command_to_write_common_flash(address, nullptr, static_cast<uint32_t>(length),
                                                  1);
}
