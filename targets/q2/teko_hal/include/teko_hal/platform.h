// Start-up of the hardware abstraction and its small fixed services: boot mode and fault data,
// the debug port, reset, and where the firmware image sits in flash.
#pragma once

#include <cstdint>

enum TekoHalRtcBootMode : uint8_t {
    TekoHalRtcBootModeDummy = 0,  // the normal boot
};

// Before the scheduler starts: core, clocks, µDMA, board pins, OS glue.
void teko_hal_init_early();
// From the initial thread: clocks, random generator, serial control, interrupts, board pins,
// PWM, crypto glue.
void teko_hal_init();

TekoHalRtcBootMode teko_hal_nvm_get_boot_mode();
void teko_hal_nvm_set_fault_data(const char* message);
void teko_hal_debug_enable();

[[noreturn]] void teko_hal_power_reset();
[[noreturn]] void teko_hal_cortex_system_reset();

uint32_t teko_hal_flash_get_base();
uint32_t teko_hal_flash_get_free_end_address();

// The system tick: runs the kernel's tick once the scheduler has started.
void teko_hal_os_tick();
