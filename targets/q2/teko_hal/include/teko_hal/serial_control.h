// The owner of the three serial ports: hands each to exactly one user and routes the log output
// to a port. Every call is served by the driver thread "SerialControlDriver"; callers block.
#pragma once

#include <cstdint>

#include "teko_hal/serial.h"

// Once, from the HAL start-up; routes the log to the ULP UART at 230,400 baud.
void teko_hal_serial_control_init();
// The port's handle, or null when the port is already in use. Acquiring the log port moves the
// log off it.
TekoHalSerialHandle* teko_hal_serial_control_acquire(TekoHalSerialId id);
// Gives a port back; the log returns to it when it is the log port.
void teko_hal_serial_control_release(TekoHalSerialHandle* handle);
bool teko_hal_serial_control_is_busy(TekoHalSerialId id);
// Routes the log output to a port at `baud` (9,600..4,000,000), or turns it off with
// TekoHalSerialIdMax. Does nothing before init.
void teko_hal_serial_control_set_logging_config(TekoHalSerialId id, uint32_t baud);
