// Start-up steps and helpers shared by the HAL's modules.
#pragma once

#include <cstdint>

#include "kernel/cpu.h"
#include "teko_hal/mmio.h"
#include "teko_hal/soc.h"

// Code that must not run from the QSPI flash while its clock changes, and the interrupt and fault
// entry points, live in RAM on the chip.
#if OSTREL_TARGET_SIM
#define TEKO_HAL_RAM_CODE
#else
#define TEKO_HAL_RAM_CODE __attribute__((section(".ram_code"), noinline))
#endif

// Static state starts zeroed at reset. The simulator boots one device after another in the same
// process, so early start-up clears it as the chip's reset would.
void teko_hal_interrupt_reset_state();
void teko_hal_gpio_reset_state();
void teko_hal_dma_reset_state();
void teko_hal_serial_reset_state();
void teko_hal_serial_control_reset_state();
void teko_hal_qei_reset_state();

void teko_hal_vectors_install();
void teko_hal_cortex_init_early();
void teko_hal_clock_init_early();
void teko_hal_clock_init();
void teko_hal_bus_init_early();
void teko_hal_os_init();
void teko_hal_random_init();
void teko_hal_interrupt_init();
void teko_hal_resources_init_early();
void teko_hal_resources_init();

// Interrupt entry points, installed in the vector table.
void teko_hal_interrupt_dispatch_timer0();
void teko_hal_interrupt_dispatch_timer1();
void teko_hal_interrupt_dispatch_timer2();
void teko_hal_interrupt_dispatch_timer3();
void teko_hal_interrupt_dispatch_qei();
void teko_hal_interrupt_systick();
void teko_hal_gpio_irq_pin(unsigned slot);
void teko_hal_gpio_irq_ulp();
void teko_hal_gpio_irq_uulp();
[[noreturn]] void teko_hal_gpio_irq_group();
void teko_hal_dma_irq_udma0();
[[noreturn]] void teko_hal_dma_irq_unexpected();
void teko_hal_serial_irq_usart0();
void teko_hal_serial_irq_uart1();
void teko_hal_serial_irq_ulpuart();

// Fault exceptions.
[[noreturn]] void teko_hal_fault_hard();
[[noreturn]] void teko_hal_fault_nmi();
[[noreturn]] void teko_hal_fault_mem_manage();
[[noreturn]] void teko_hal_fault_bus();
[[noreturn]] void teko_hal_fault_usage();

// The interrupt controller, in the core's priority numbers (lower is more urgent).
namespace nvic {

inline void set_priority(uint32_t irq, uint32_t priority) {
    cpu_irq_set_priority(irq, priority << (8 - soc::kNvicPriorityBits));
}
inline void enable(uint32_t irq) {
    cpu_irq_enable(irq);
}
inline void disable(uint32_t irq) {
    cpu_irq_disable(irq);
}
inline void clear_pending(uint32_t irq) {
    cpu_irq_clear_pending(irq);
}

// Priority of a system exception (4..15) in the system handler priority registers.
inline void set_system_priority(uint32_t exception, uint32_t priority) {
    const uint32_t byte = exception - 4;
    const uint32_t address = soc::kScbShpr1 + (byte & ~3u);
    const uint32_t shift = 8 * (byte & 3u);
    teko_hal_mmio_modify32(address, 0xFFu << shift,
                           (priority << (8 - soc::kNvicPriorityBits)) << shift);
}

inline constexpr uint32_t kLowestPriority = (1u << soc::kNvicPriorityBits) - 1;

}  // namespace nvic
