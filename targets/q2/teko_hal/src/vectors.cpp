// The vector table. On the chip it is a constant table in flash; in the simulator the handlers are
// installed into the kernel stand-in's interrupt controller at early start-up.
#include <utility>

#include "hal_internal.h"

namespace {

// One instantiation per pin-interrupt slot, because a handler is a plain function pointer that
// takes no argument; each one passes its own slot number to teko_hal_gpio_irq_pin.
template <unsigned kSlot>
void gpio_pin_irq() {
    teko_hal_gpio_irq_pin(kSlot);
}

// Interrupts nobody enables.
void empty_irq() {}

// The fold expression installs one handler per slot in the pack, at IRQ number kIrqGpioPin0 +
// slot. For example, slot 2 goes to kIrqGpioPin0 + 2 and gets gpio_pin_irq<2>. The pin IRQ numbers
// are therefore taken to be consecutive.
template <unsigned... kSlots>
void install_pin_irqs(std::integer_sequence<unsigned, kSlots...>) {
    (cpu_irq_set_handler(soc::kIrqGpioPin0 + kSlots, &gpio_pin_irq<kSlots>), ...);
}

}  // namespace

void teko_hal_vectors_install() {
    // Every IRQ below kIrqCount first gets empty_irq, so no entry is left without a handler. The
    // specific handlers below overwrite these defaults, which is why this loop has to run first.
    for (uint32_t irq = 0; irq < soc::kIrqCount; ++irq) {
        cpu_irq_set_handler(irq, &empty_irq);
    }
    cpu_irq_set_handler(soc::kIrqTimer0, &teko_hal_interrupt_dispatch_timer0);
    cpu_irq_set_handler(soc::kIrqTimer1, &teko_hal_interrupt_dispatch_timer1);
    cpu_irq_set_handler(soc::kIrqTimer2, &teko_hal_interrupt_dispatch_timer2);
    cpu_irq_set_handler(soc::kIrqTimer3, &teko_hal_interrupt_dispatch_timer3);
    cpu_irq_set_handler(soc::kIrqQei, &teko_hal_interrupt_dispatch_qei);
    install_pin_irqs(std::make_integer_sequence<unsigned, soc::kPinInterruptSlots>{});
    cpu_irq_set_handler(soc::kIrqUlpGpio, &teko_hal_gpio_irq_ulp);
    cpu_irq_set_handler(soc::kIrqUulpGpio, &teko_hal_gpio_irq_uulp);
    // Both GPIO groups and the ULP group share one handler.
    cpu_irq_set_handler(soc::kIrqGpioGroup0, &teko_hal_gpio_irq_group);
    cpu_irq_set_handler(soc::kIrqGpioGroup1, &teko_hal_gpio_irq_group);
    cpu_irq_set_handler(soc::kIrqUlpGpioGroup, &teko_hal_gpio_irq_group);
    cpu_irq_set_handler(soc::kIrqUdma0, &teko_hal_dma_irq_udma0);
    cpu_irq_set_handler(soc::kIrqUdma1, &teko_hal_dma_irq_unexpected);
    cpu_irq_set_handler(soc::kIrqGpdma, &teko_hal_dma_irq_unexpected);
    cpu_irq_set_handler(soc::kIrqUsart0, &teko_hal_serial_irq_usart0);
    cpu_irq_set_handler(soc::kIrqUart1, &teko_hal_serial_irq_uart1);
    cpu_irq_set_handler(soc::kIrqUlpUart, &teko_hal_serial_irq_ulpuart);
    // SysTick is set through its own call, outside the numbered IRQ range.
    cpu_systick_set_handler(&teko_hal_interrupt_systick);
}
