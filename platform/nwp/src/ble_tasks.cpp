/*
 * Connects the NWP's BLE interrupt to the application core's kernel. A handler reads the
 * controller's interrupt causes and gives a command-done or an events semaphore. A task drains
 * pending events into the firmware's callbacks, and a mutex lets one command at a time run and
 * wait on command-done. ble_tasks_start must run before the lock, unlock and wait calls, because
 * they use the objects it creates. ble_tasks_forget drops those objects so the next start builds
 * them again.
 */
#include "ble_tasks.h"

#include "ble_controller.h"
#include "kernel/cpu.h"
#include "kernel/kernel.h"

namespace nwp {
namespace {

constexpr uint32_t kStackWords = 1024;
constexpr uint32_t kTaskPriority = 20;  // above the application's services, as the SDK's are
constexpr uint32_t kIrqPriority = 0xE0;

// The kernel keeps pointers to these for the life of the simulation, which may outlast the
// controller: static storage, re-created for each simulation.
struct BleKernelObjects {
    KernelSemaphore command_lock_block;
    KernelSemaphore command_done_block;
    KernelSemaphore events_block;
    KernelTask event_task_block;
    uint32_t event_stack[kStackWords];
    KernelSemaphore* command_lock = nullptr;
    KernelSemaphore* command_done = nullptr;
    KernelSemaphore* events = nullptr;
};
BleKernelObjects objects;
bool started = false;

void interrupt_handler() {
    BleController* controller = BleController::current();
    // After ble_tasks_forget the handler stays installed, but the semaphore pointers are null; the
    // started flag turns it into a no-op until the next start.
    if (controller == nullptr || !started) {
        return;
    }
    const uint32_t causes = controller->take_interrupt_causes();
    bool woken = false;
    if ((causes & kBleCauseCommandDone) != 0) {
        kernel_semaphore_give_from_isr(objects.command_done, &woken);
    }
    if ((causes & kBleCauseEvent) != 0) {
        kernel_semaphore_give_from_isr(objects.events, &woken);
    }
    kernel_yield_from_isr(woken);
}

void event_task(void* /*parameter*/) {
    for (;;) {
        kernel_semaphore_take(objects.events, kKernelWaitForever);
        // The events semaphore is binary, so several events raised before the task runs leave a
        // single give; the inner loop therefore keeps delivering until deliver_next_event reports
        // none left.
        for (;;) {
            BleController* controller = BleController::current();
            if (controller == nullptr || !controller->deliver_next_event()) {
                break;
            }
        }
    }
}

}  // namespace

void ble_tasks_start() {
    if (started) {
        return;
    }
    objects.command_lock = kernel_mutex_create_static(&objects.command_lock_block);
    objects.command_done = kernel_semaphore_create_binary_static(&objects.command_done_block);
    objects.events = kernel_semaphore_create_binary_static(&objects.events_block);
    kernel_task_create_static(&objects.event_task_block, event_task, "NwpBle", kStackWords, nullptr,
                              kTaskPriority, objects.event_stack);
    cpu_irq_set_handler(kNwpBleIrq, interrupt_handler);
    cpu_irq_set_priority(kNwpBleIrq, kIrqPriority);
    cpu_irq_enable(kNwpBleIrq);
    // started must be true before the interrupt is pended, otherwise the handler would return at
    // its started check and the waiting events would sit until some later interrupt.
    started = true;
    // Events raised before the task existed wait for it.
    cpu_irq_set_pending(kNwpBleIrq);
}

bool ble_tasks_started() {
    return started;
}

void ble_command_lock() {
    kernel_semaphore_take(objects.command_lock, kKernelWaitForever);
}

void ble_command_unlock() {
    kernel_semaphore_give(objects.command_lock);
}

void ble_command_wait() {
    kernel_semaphore_take(objects.command_done, kKernelWaitForever);
}

void ble_tasks_forget() {
    started = false;
    objects.command_lock = nullptr;
    objects.command_done = nullptr;
    objects.events = nullptr;
}

}  // namespace nwp
