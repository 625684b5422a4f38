/*
 * Routes the timer and QEI interrupt lines to handlers registered at run time, keeps a running
 * count of cycles spent in handlers, and names exceptions for fault reports. set_isr_ex stores a
 * handler and its context in a per-id slot and programs that line in the NVIC. The dispatch_*
 * entry points read the slot back through dispatch, which, like the systick handler, adds its
 * cycles to the total. init sets the SVCall and PendSV priorities and enables the separate fault
 * exceptions; reset_state empties the slots and the total.
 */
#include "teko_hal/interrupt.h"

#include "hal_internal.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko_hal/cpu.h"
#include "teko_hal/platform.h"

namespace {

// One registered handler and the context handed back to it; an all-null slot means the line has no
// handler.
struct IsrSlot {
    TekoHalInterruptIsr isr;
    void* context;
};

// NVIC line of each TekoHalInterruptId, indexed by the id, so entries must stay in the enum's
// order.
constexpr uint32_t kIrqOfId[TekoHalInterruptIdMax] = {
    soc::kIrqTimer0, soc::kIrqTimer1, soc::kIrqTimer2, soc::kIrqTimer3, soc::kIrqQei,
};
// Interrupt priority 0 (normal) sits at this core priority; higher ones are more urgent.
constexpr int32_t kNormalCorePriority = 10;
// Smaller core numbers are the more urgent here, the ordering the subtraction in set_isr_ex relies
// on: SVCall at 0 is the most urgent value, and PendSV at 15 is less urgent than the normal level
// of 10.
constexpr uint32_t kSvCallPriority = 0;
constexpr uint32_t kPendSvPriority = 15;

IsrSlot g_slots[TekoHalInterruptIdMax];
// Each span is an end-minus-start difference in unsigned arithmetic, so it stays correct across
// one wrap of the cycle counter; the sum itself wraps too.
uint32_t g_time_in_isr_total;

bool valid_priority(TekoHalInterruptPriority priority) {
    return (priority >= TekoHalInterruptPriorityLowest &&
            priority <= TekoHalInterruptPriorityHighest) ||
           priority == TekoHalInterruptPriorityKamiSama;
}

// Runs from RAM. It works on a copy of the slot, requires through teko_check that a handler is
// registered, and times the call.
TEKO_HAL_RAM_CODE void dispatch(TekoHalInterruptId id) {
    const uint32_t start = teko_hal_cpu_get_cycle_count();
    const IsrSlot slot = g_slots[id];
    teko_check(slot.isr != nullptr);
    slot.isr(slot.context);
    g_time_in_isr_total += teko_hal_cpu_get_cycle_count() - start;
}

}  // namespace

// Clears handlers and the total only; NVIC enable and priority state are left as they are.
void teko_hal_interrupt_reset_state() {
    for (IsrSlot& slot : g_slots) {
        slot = IsrSlot{};
    }
    g_time_in_isr_total = 0;
}

void teko_hal_interrupt_dispatch_timer0() {
    dispatch(TekoHalInterruptIdTimer0);
}
void teko_hal_interrupt_dispatch_timer1() {
    dispatch(TekoHalInterruptIdTimer1);
}
void teko_hal_interrupt_dispatch_timer2() {
    dispatch(TekoHalInterruptIdTimer2);
}
void teko_hal_interrupt_dispatch_timer3() {
    dispatch(TekoHalInterruptIdTimer3);
}
void teko_hal_interrupt_dispatch_qei() {
    dispatch(TekoHalInterruptIdQEI);
}

TEKO_HAL_RAM_CODE void teko_hal_interrupt_systick() {
    const uint32_t start = teko_hal_cpu_get_cycle_count();
    teko_hal_os_tick();
    g_time_in_isr_total += teko_hal_cpu_get_cycle_count() - start;
}

void teko_hal_interrupt_set_isr(TekoHalInterruptId id, TekoHalInterruptIsr isr, void* context) {
    teko_hal_interrupt_set_isr_ex(id, TekoHalInterruptPriorityNormal, isr, context);
}

// A non-null isr registers and a null one unregisters. Core priority is kNormalCorePriority minus
// the interrupt priority, so normal (0) maps to 10 and each step up is one number more urgent.
void teko_hal_interrupt_set_isr_ex(TekoHalInterruptId id, TekoHalInterruptPriority priority,
                                   TekoHalInterruptIsr isr, void* context) {
    teko_check(id < TekoHalInterruptIdMax);
    teko_check(valid_priority(priority));
    const uint32_t irq = kIrqOfId[id];
    if (isr != nullptr) {
        // The slot must be empty, so a line is unregistered before it takes a new handler.
        teko_check(g_slots[id].isr == nullptr);
        // The slot is filled and any stale request cleared before enabling, so the first interrupt
        // finds the handler and none raised before registration fires.
        g_slots[id] = IsrSlot{isr, context};
        nvic::clear_pending(irq);
        nvic::set_priority(irq, static_cast<uint32_t>(kNormalCorePriority - priority));
        nvic::enable(irq);
    } else {
        // Disabling before emptying the slot keeps dispatch from running on a null handler.
        nvic::disable(irq);
        nvic::clear_pending(irq);
        g_slots[id] = IsrSlot{};
    }
}

uint32_t teko_hal_interrupt_get_time_in_isr_total() {
    return g_time_in_isr_total;
}

void teko_hal_interrupt_init() {
    nvic::set_system_priority(soc::kExceptionSvCall, kSvCallPriority);
    nvic::set_system_priority(soc::kExceptionPendSv, kPendSvPriority);
    // Enabling these three faults makes them arrive as their own exceptions instead of escalating
    // to HardFault.
    teko_hal_mmio_set_bits32(soc::kScbShcsr, soc::kScbShcsrUsgFaultEna | soc::kScbShcsrBusFaultEna |
                                                 soc::kScbShcsrMemFaultEna);
    TEKO_LOG_I("TekoHalInterrupt", "Init OK");
}

// Returns a name for an exception number, or null when none is known. System exceptions come
// first, then external lines counted from kCpuFirstExternalException; for example
// kCpuFirstExternalException + kIrqGpioPin0 + 3 gives "GPIO pin 3".
const char* teko_hal_interrupt_get_name(uint32_t exception_number) {
    static const char* const kGpioPinNames[soc::kPinInterruptSlots] = {
        "GPIO pin 0", "GPIO pin 1", "GPIO pin 2", "GPIO pin 3",
        "GPIO pin 4", "GPIO pin 5", "GPIO pin 6", "GPIO pin 7",
    };
    switch (exception_number) {
        case soc::kExceptionNmi:
            return "NMI";
        case soc::kExceptionHardFault:
            return "HardFault";
        case soc::kExceptionMemManage:
            return "MemManage";
        case soc::kExceptionBusFault:
            return "BusFault";
        case soc::kExceptionUsageFault:
            return "UsageFault";
        case soc::kExceptionSvCall:
            return "SVCall";
        case soc::kExceptionDebugMon:
            return "DebugMon";
        case soc::kExceptionPendSv:
            return "PendSV";
        case soc::kExceptionSysTick:
            return "SysTick";
        default:
            break;
    }
    // Numbers below the first external one that matched no case above get no name.
    if (exception_number < kCpuFirstExternalException) {
        return nullptr;
    }
    const uint32_t irq = exception_number - kCpuFirstExternalException;
    if (irq >= soc::kIrqGpioPin0 && irq < soc::kIrqGpioPin0 + soc::kPinInterruptSlots) {
        return kGpioPinNames[irq - soc::kIrqGpioPin0];
    }
    switch (irq) {
        case soc::kIrqTimer0:
            return "TIMER0";
        case soc::kIrqTimer1:
            return "TIMER1";
        case soc::kIrqTimer2:
            return "TIMER2";
        case soc::kIrqTimer3:
            return "TIMER3";
        case soc::kIrqUdma1:
            return "UDMA1";
        case soc::kIrqUlpUart:
            return "ULP UART";
        case soc::kIrqUlpGpio:
            return "ULP GPIO";
        case soc::kIrqUlpGpioGroup:
            return "ULP GPIO group";
        case soc::kIrqUulpGpio:
            return "UULP GPIO";
        case soc::kIrqGpdma:
            return "GPDMA";
        case soc::kIrqUdma0:
            return "UDMA0";
        case soc::kIrqUsart0:
            return "USART0";
        case soc::kIrqUart1:
            return "UART1";
        case soc::kIrqQei:
            return "QEI";
        case soc::kIrqGpioGroup0:
            return "GPIO group 0";
        case soc::kIrqGpioGroup1:
            return "GPIO group 1";
        default:
            return nullptr;
    }
}
