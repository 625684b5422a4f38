/*
 * Connects the NWP's interrupt to kernel tasks on the application core. wifi_tasks_start creates
 * everything in static storage: a mutex for commands, binary semaphores for command completion,
 * events and frames, and two tasks. It then installs the interrupt handler, which reads the
 * radio's cause bits and gives the matching semaphores; each task then drains its queue on the
 * radio. Command code brackets a command with wifi_command_lock and wifi_command_unlock, and
 * blocks in wifi_command_wait until the handler signals completion. wifi_tasks_forget drops the
 * handles when a simulation ends, so the next start builds everything again.
 */
#include "wifi_tasks.h"

#include "kernel/cpu.h"
#include "kernel/kernel.h"
#include "wifi_radio.h"

// Provided by the firmware when it has a Wi-Fi data path; without one, frames are not delivered.
sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t interface,
                                             sl_wifi_buffer_t* buffer) __attribute__((weak));

namespace nwp {
namespace {

constexpr uint32_t kStackWords = 1024;
constexpr uint32_t kTaskPriority = 20;  // above the application's services, as the SDK's are
constexpr uint32_t kIrqPriority = 0xE0;

// The kernel keeps pointers to these for the life of the simulation, which may outlast the radio:
// static storage, re-created for each simulation.
struct NwpKernelObjects {
    // The blocks are the storage; the pointers below are the handles returned when those blocks
    // are created, and they stay null until wifi_tasks_start.
    KernelSemaphore command_lock_block;
    KernelSemaphore command_done_block;
    KernelSemaphore events_block;
    KernelSemaphore frames_block;
    KernelTask event_task_block;
    KernelTask frame_task_block;
    uint32_t event_stack[kStackWords];
    uint32_t frame_stack[kStackWords];
    KernelSemaphore* command_lock = nullptr;
    KernelSemaphore* command_done = nullptr;
    KernelSemaphore* events = nullptr;
    KernelSemaphore* frames = nullptr;
};
NwpKernelObjects objects;
bool started = false;

void interrupt_handler() {
    WifiRadio* radio = WifiRadio::current();
    // Until started is set the semaphore handles may be null, so interrupts are ignored.
    if (radio == nullptr || !started) {
        return;
    }
    // Causes are bits and may arrive together; for example, causes of 6 give both the events and
    // the frames semaphore.
    const uint32_t causes = radio->take_interrupt_causes();
    bool woken = false;
    if ((causes & kNwpCauseCommandDone) != 0) {
        kernel_semaphore_give_from_isr(objects.command_done, &woken);
    }
    if ((causes & kNwpCauseEvent) != 0) {
        kernel_semaphore_give_from_isr(objects.events, &woken);
    }
    if ((causes & kNwpCauseFrame) != 0) {
        kernel_semaphore_give_from_isr(objects.frames, &woken);
    }
    // Lets the kernel switch to a task woken by any of the gives above.
    kernel_yield_from_isr(woken);
}

void event_task(void* /*parameter*/) {
    for (;;) {
        kernel_semaphore_take(objects.events, kKernelWaitForever);
        // The semaphores are binary, so several interrupts before the task runs leave a single
        // give; the inner loop therefore drains every queued event, not just one.
        for (;;) {
            // The radio is looked up again for each item because it may be gone between items.
            WifiRadio* radio = WifiRadio::current();
            std::optional<WifiRadio::Event> event =
                radio != nullptr ? radio->take_event() : std::nullopt;
            if (!event) {
                break;
            }
            radio->deliver_event(*event);
        }
    }
}

void frame_task(void* /*parameter*/) {
    for (;;) {
        kernel_semaphore_take(objects.frames, kKernelWaitForever);
        for (;;) {
            WifiRadio* radio = WifiRadio::current();
            std::optional<sl_wifi_buffer_t> frame =
                radio != nullptr ? radio->take_frame() : std::nullopt;
            if (!frame) {
                break;
            }
            // Without the weak symbol linked in, the frame is still taken from the radio and
            // discarded.
            if (sl_si91x_host_process_data_frame != nullptr) {
                sl_si91x_host_process_data_frame(SL_WIFI_CLIENT_INTERFACE, &*frame);
            }
        }
    }
}

}  // namespace

void wifi_tasks_start() {
    // Keeps the objects and tasks from being created twice in one simulation.
    if (started) {
        return;
    }
    objects.command_lock = kernel_mutex_create_static(&objects.command_lock_block);
    objects.command_done = kernel_semaphore_create_binary_static(&objects.command_done_block);
    objects.events = kernel_semaphore_create_binary_static(&objects.events_block);
    objects.frames = kernel_semaphore_create_binary_static(&objects.frames_block);
    kernel_task_create_static(&objects.event_task_block, event_task, "NwpEvents", kStackWords,
                              nullptr, kTaskPriority, objects.event_stack);
    kernel_task_create_static(&objects.frame_task_block, frame_task, "NwpRx", kStackWords, nullptr,
                              kTaskPriority, objects.frame_stack);
    // The handler is installed only after every object it uses exists.
    cpu_irq_set_handler(kNwpIrq, interrupt_handler);
    cpu_irq_set_priority(kNwpIrq, kIrqPriority);
    cpu_irq_enable(kNwpIrq);
    started = true;
}

bool wifi_tasks_started() {
    return started;
}

// Usable only after wifi_tasks_start; before it the handle is null.
void wifi_command_lock() {
    kernel_semaphore_take(objects.command_lock, kKernelWaitForever);
}

void wifi_command_unlock() {
    kernel_semaphore_give(objects.command_lock);
}

void wifi_command_wait() {
    kernel_semaphore_take(objects.command_done, kKernelWaitForever);
}

// Leaves the static blocks as they are, since the kernel may still hold pointers to them; clearing
// started also makes the handler ignore interrupts.
void wifi_tasks_forget() {
    started = false;
    objects.command_lock = nullptr;
    objects.command_done = nullptr;
    objects.events = nullptr;
    objects.frames = nullptr;
}

}  // namespace nwp
