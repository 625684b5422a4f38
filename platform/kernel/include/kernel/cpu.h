// The processor core as the firmware sees it: exception state, interrupt masks, the interrupt
// controller (vector handlers, priorities, enable and pending bits), the cycle counter and the
// halt. Priorities follow the core's convention: a lower number is more urgent.
#pragma once

#include <cstdint>

inline constexpr uint32_t kCpuInterruptCount = 128;
inline constexpr uint32_t kCpuFirstExternalException = 16;
inline constexpr uint32_t kCpuCyclesPerMicrosecond = 180;

using CpuInterruptHandler = void (*)();

// Exception number being handled: 0 in thread mode, 16 + n for external interrupt n.
uint32_t cpu_exception_number();
bool cpu_in_interrupt();

// Global interrupt mask (PRIMASK).
bool cpu_interrupts_masked();
void cpu_interrupts_disable();
void cpu_interrupts_enable();

// Base-priority mask: interrupts whose priority value is >= the mask are held off; 0 masks none.
uint32_t cpu_base_priority();
void cpu_set_base_priority(uint32_t mask);

// Interrupt controller.
void cpu_irq_set_handler(uint32_t irq, CpuInterruptHandler handler);
void cpu_irq_set_priority(uint32_t irq, uint32_t priority);
uint32_t cpu_irq_priority(uint32_t irq);
void cpu_irq_enable(uint32_t irq);
void cpu_irq_disable(uint32_t irq);
bool cpu_irq_enabled(uint32_t irq);
void cpu_irq_set_pending(uint32_t irq);
void cpu_irq_clear_pending(uint32_t irq);
bool cpu_irq_pending(uint32_t irq);

// The system tick (exception 15), configured by the core's SysTick and priority registers. It is
// taken once the tick count has moved on since it was last taken: every millisecond while the CPU
// is busy, and once when time has jumped over an idle stretch, as a tickless kernel does.
inline constexpr uint32_t kCpuSysTickException = 15;
void cpu_systick_set_handler(CpuInterruptHandler handler);
void cpu_systick_set_enabled(bool enabled);
void cpu_systick_set_priority(uint32_t priority);

// Free-running cycle counter. Reading it is a busy-wait step: it costs a little time.
uint32_t cpu_cycle_count();
// A polling read of a device register or flag: costs the same little time and lets due events and
// interrupts happen, so that spin-waits end.
void cpu_busy_wait_step();

// True when a debugger is attached (the simulator reports none).
bool cpu_debugger_attached();

// Stops the processor for good: every task freezes and whoever controls the system is told, with
// `message` as the reason. Interrupts stay disabled.
[[noreturn]] void cpu_halt(const char* message);
