// Peripheral interrupts with handlers installed at run time, their priorities, the time spent in
// interrupt handlers, and the names of the core's exceptions and interrupts for the crash report.
#pragma once

#include <cstdint>

enum TekoHalInterruptId : uint8_t {
    TekoHalInterruptIdTimer0 = 0,
    TekoHalInterruptIdTimer1 = 1,
    TekoHalInterruptIdTimer2 = 2,
    TekoHalInterruptIdTimer3 = 3,
    TekoHalInterruptIdQEI = 4,
    TekoHalInterruptIdMax = 5,
};

enum TekoHalInterruptPriority : int8_t {
    TekoHalInterruptPriorityLowest = -3,
    TekoHalInterruptPriorityLower = -2,
    TekoHalInterruptPriorityLow = -1,
    TekoHalInterruptPriorityNormal = 0,
    TekoHalInterruptPriorityHigh = 1,
    TekoHalInterruptPriorityHigher = 2,
    TekoHalInterruptPriorityHighest = 3,
    // Above every kernel-aware interrupt: its handler must not call the kernel.
    TekoHalInterruptPriorityKamiSama = 6,
};

using TekoHalInterruptIsr = void (*)(void* context);

void teko_hal_interrupt_set_isr(TekoHalInterruptId id, TekoHalInterruptIsr isr, void* context);
// A null isr removes the handler and disables the interrupt.
void teko_hal_interrupt_set_isr_ex(TekoHalInterruptId id, TekoHalInterruptPriority priority,
                                   TekoHalInterruptIsr isr, void* context);

// Core cycles spent in dispatched handlers and the system tick since start (wraps).
uint32_t teko_hal_interrupt_get_time_in_isr_total();

// The name of an exception number (16 + n for interrupt n), or null when it has none.
const char* teko_hal_interrupt_get_name(uint32_t exception_number);
