// The processor core: exception state, interrupt masks, the interrupt controller, the cycle
// counter.
#include "kernel/cpu.h"

#include "machine.h"

using sim::machine;
using sim::Machine;

namespace {

// Asserts that the number is in range. If the assertion returns, an out-of-range number reads
// entry 0 rather than reading past the table.
sim::Irq& irq_at(uint32_t irq) {
    KERNEL_ASSERT(irq < kCpuInterruptCount);
    return machine()->irqs[irq < kCpuInterruptCount ? irq : 0];
}

// Interrupts left pending by a change of mask are taken at once, as the core does.
void after_unmask(Machine* m) {
    // Outside CPU context (the controller between runs), nothing is taken here.
    if (!m->on_cpu()) {
        return;
    }
    m->take_interrupts();
    // A yield requested by the handlers just taken is carried out only at thread level; inside a
    // handler it stays pending.
    if (m->yield_pending && !m->in_isr()) {
        m->preempt_if_needed();
    }
}

}  // namespace

// While sim::unwinding() holds, every function in this file except cpu_halt returns at once, and
// the queries give zero or false.
uint32_t cpu_exception_number() {
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = machine();
    // Gives 0 outside any exception, otherwise the innermost exception being handled.
    return m->exception_stack.empty() ? 0 : m->exception_stack.back();
}

bool cpu_in_interrupt() {
    if (sim::unwinding()) {
        return {};
    }
    return machine()->in_isr();
}

bool cpu_interrupts_masked() {
    if (sim::unwinding()) {
        return {};
    }
    return machine()->primask;
}

void cpu_interrupts_disable() {
    if (sim::unwinding()) {
        return;
    }
    Machine* m = machine();
    m->self();
    m->primask = true;
}

void cpu_interrupts_enable() {
    if (sim::unwinding()) {
        return;
    }
    Machine* m = machine();
    m->self();
    m->primask = false;
    after_unmask(m);
}

uint32_t cpu_base_priority() {
    if (sim::unwinding()) {
        return {};
    }
    return machine()->basepri;
}

void cpu_set_base_priority(uint32_t mask) {
    if (sim::unwinding()) {
        return;
    }
    Machine* m = machine();
    m->self();
    // Only a change that counts as lowering looks for pending interrupts. That means clearing to
    // 0, or raising a nonzero mask (0x40 to 0x80). Going from 0 to 0x40, or from 0x80 to 0x40,
    // only stores the mask.
    bool lowered = mask == 0 || (m->basepri != 0 && mask > m->basepri);
    m->basepri = mask;
    if (lowered) {
        after_unmask(m);
    }
}

void cpu_irq_set_handler(uint32_t irq, CpuInterruptHandler handler) {
    if (sim::unwinding()) {
        return;
    }
    irq_at(irq).handler = handler;
}
void cpu_irq_set_priority(uint32_t irq, uint32_t priority) {
    if (sim::unwinding()) {
        return;
    }
    irq_at(irq).priority = priority;
}
uint32_t cpu_irq_priority(uint32_t irq) {
    if (sim::unwinding()) {
        return {};
    }
    return irq_at(irq).priority;
}
bool cpu_irq_enabled(uint32_t irq) {
    if (sim::unwinding()) {
        return {};
    }
    return irq_at(irq).enabled;
}
bool cpu_irq_pending(uint32_t irq) {
    if (sim::unwinding()) {
        return {};
    }
    return irq_at(irq).pending;
}
void cpu_irq_clear_pending(uint32_t irq) {
    if (sim::unwinding()) {
        return;
    }
    machine()->set_irq_pending(irq < kCpuInterruptCount ? irq : 0, false);
}
void cpu_irq_disable(uint32_t irq) {
    if (sim::unwinding()) {
        return;
    }
    irq_at(irq).enabled = false;
}

void cpu_irq_enable(uint32_t irq) {
    if (sim::unwinding()) {
        return;
    }
    irq_at(irq).enabled = true;
    // Enabling a line whose interrupt is already pending can take it here, before the call
    // returns.
    after_unmask(machine());
}

void cpu_irq_set_pending(uint32_t irq) {
    if (sim::unwinding()) {
        return;
    }
    machine()->set_irq_pending(irq < kCpuInterruptCount ? irq : 0, true);
    // From CPU context, the handler can run before this call returns, when the masks let it.
    after_unmask(machine());
}

void cpu_systick_set_handler(CpuInterruptHandler handler) {
    if (sim::unwinding()) {
        return;
    }
    machine()->systick.handler = handler;
}

void cpu_systick_set_enabled(bool enabled) {
    if (sim::unwinding()) {
        return;
    }
    Machine* m = machine();
    // Only the change from off to on resets the phase, so enabling a tick that is already running
    // keeps its schedule.
    if (enabled && !m->systick.enabled) {
        m->systick.taken_at_tick = m->tick64();  // the first tick is one period away
    }
    m->systick.enabled = enabled;
    if (!enabled) {
        // A tick pending at the moment of disabling is dropped, so it cannot fire after a later
        // enable.
        m->systick.pending = false;
    }
}

void cpu_systick_set_priority(uint32_t priority) {
    if (sim::unwinding()) {
        return;
    }
    machine()->systick.priority = priority;
}

uint32_t cpu_cycle_count() {
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = machine();
    // Each read costs one busy-wait step of virtual time, so a loop polling the counter moves time
    // forward instead of spinning for ever.
    m->busy_wait_step();
    // Cycles are derived from virtual nanoseconds and cut to 32 bits, so the count wraps.
    return static_cast<uint32_t>(m->now() * kCpuCyclesPerMicrosecond / 1000);
}

void cpu_busy_wait_step() {
    if (sim::unwinding()) {
        return;
    }
    machine()->busy_wait_step();
}

bool cpu_debugger_attached() {
    if (sim::unwinding()) {
        return {};
    }
    // No debugger can be attached to the simulated core.
    return false;
}

void cpu_halt(const char* message) {
    Machine* m = machine();
    // Unlike the functions above, it has no unwinding guard, and it must run in CPU context.
    m->check_on_cpu("cpu_halt");
    m->halt(message);
}
