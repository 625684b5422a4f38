// The kernel interface the firmware runs on.
//
// Pre-emptive, priority-based scheduling with 32 priorities, a 1000 Hz tick and static allocation:
// every control block lives inside the caller's object and the returned handle is that block.
// The operations that may be called from an interrupt handler carry "from_isr" in their name; the
// others must be called from a task (or, where noted, before the scheduler starts).
#pragma once

#include <cstddef>
#include <cstdint>

using KernelTick = uint32_t;

inline constexpr KernelTick kKernelWaitForever = 0xFFFFFFFFu;
inline constexpr uint32_t kKernelTickRateHz = 1000;
inline constexpr uint32_t kKernelPriorityCount = 32;
inline constexpr uint32_t kKernelTlsSlotCount = 3;
inline constexpr uint32_t kKernelNotifyIndexCount = 3;
inline constexpr uint32_t kKernelEventGroupBits = 24;
inline constexpr uint32_t kKernelTimerTaskPriority = 30;
inline constexpr uint32_t kKernelTimerQueueLength = 32;
// Interrupts at this priority value or above (numerically) may call the from_isr operations.
inline constexpr uint32_t kKernelMaxSyscallInterruptPriority = 0x14;
inline constexpr const char* kKernelIdleTaskName = "(-_-)";
inline constexpr const char* kKernelTimerTaskName = "TimersSrv";

// Control blocks. Their contents belong to the kernel; callers only provide the storage.
struct KernelTask {
    void* impl_;
};
struct KernelQueue {
    void* impl_;
};
struct KernelSemaphore {
    void* impl_;
};
struct KernelEventGroup {
    void* impl_;
};
struct KernelStreamBuffer {
    void* impl_;
};
struct KernelTimer {
    void* impl_;
};

using KernelTaskFunction = void (*)(void* parameter);
using KernelTimerCallback = void (*)(KernelTimer* timer);
using KernelPendedFunction = void (*)(void* parameter1, uint32_t parameter2);

enum KernelSchedulerState : uint8_t {
    KernelSchedulerStateNotStarted,
    KernelSchedulerStateRunning,
    KernelSchedulerStateSuspended,
};

enum KernelTaskState : uint8_t {
    KernelTaskStateRunning,
    KernelTaskStateReady,
    KernelTaskStateBlocked,
    KernelTaskStateSuspended,
    KernelTaskStateDeleted,
    KernelTaskStateInvalid,
};

struct KernelTaskStatus {
    KernelTask* handle;
    const char* name;
    uint32_t number;  // creation order, from 1
    KernelTaskState state;
    uint32_t current_priority;
    uint32_t base_priority;
    uint32_t run_time_counter;  // microseconds of virtual time spent running
    uint32_t* stack_base;       // lowest address of the task's stack
    uint32_t* stack_end;        // highest word of the task's stack
    uint32_t stack_high_water_words;
};

enum KernelNotifyAction : uint8_t {
    KernelNotifyActionNone,         // only marks the notification as received
    KernelNotifyActionSetBits,      // ORs the value in
    KernelNotifyActionIncrement,    // adds one
    KernelNotifyActionOverwrite,    // replaces the value
    KernelNotifyActionNoOverwrite,  // replaces the value unless one is pending (then fails)
};

// ---- scheduler ----
void kernel_scheduler_start();  // does not return
KernelSchedulerState kernel_scheduler_state();
void kernel_suspend_all();
bool kernel_resume_all();  // true when resuming switched to another task
KernelTick kernel_tick_count();
KernelTick kernel_tick_count_from_isr();

// ---- tasks ----
KernelTask* kernel_task_create_static(KernelTask* block, KernelTaskFunction entry, const char* name,
                                      uint32_t stack_depth_words, void* parameter,
                                      uint32_t priority, uint32_t* stack_buffer);
void kernel_task_delete(KernelTask* task);   // null: the calling task
void kernel_task_suspend(KernelTask* task);  // null: the calling task
void kernel_task_resume(KernelTask* task);
bool kernel_task_resume_from_isr(KernelTask* task);  // true when a context switch is due
void kernel_task_delay(KernelTick ticks);            // 0 yields
void kernel_task_yield();
KernelTask* kernel_task_current();
KernelTask* kernel_task_idle_handle();
KernelTask* kernel_task_timer_service_handle();
const char* kernel_task_name(KernelTask* task);  // null: the calling task
uint32_t kernel_task_priority(KernelTask* task);
void kernel_task_set_priority(KernelTask* task, uint32_t priority);
KernelTaskState kernel_task_state(KernelTask* task);
uint32_t kernel_task_stack_high_water(KernelTask* task);  // words never used
uint32_t kernel_task_count();
// Fills up to `capacity` records; returns how many were written (0 when capacity is too small).
uint32_t kernel_system_state(KernelTaskStatus* records, uint32_t capacity,
                             uint32_t* total_run_time);
void* kernel_tls_get(KernelTask* task, uint32_t slot);  // null task: the calling task
void kernel_tls_set(KernelTask* task, uint32_t slot, void* value);

// ---- task notifications (kKernelNotifyIndexCount words per task) ----
bool kernel_notify(KernelTask* task, uint32_t index, uint32_t value, KernelNotifyAction action,
                   uint32_t* previous_value);
bool kernel_notify_from_isr(KernelTask* task, uint32_t index, uint32_t value,
                            KernelNotifyAction action, uint32_t* previous_value,
                            bool* higher_priority_woken);
bool kernel_notify_wait(uint32_t index, uint32_t clear_on_entry, uint32_t clear_on_exit,
                        uint32_t* value, KernelTick timeout);
bool kernel_notify_state_clear(KernelTask* task, uint32_t index);  // true when one was pending
uint32_t kernel_notify_value_clear(KernelTask* task, uint32_t index, uint32_t bits);  // previous

// ---- critical sections ----
void kernel_critical_enter();  // nestable; tasks only
void kernel_critical_exit();
uint32_t kernel_critical_enter_from_isr();  // returns the mask to restore
void kernel_critical_exit_from_isr(uint32_t saved_mask);
// Requests a context switch at interrupt exit (or at once in a task) when `switch_needed`.
void kernel_yield_from_isr(bool switch_needed);

// ---- queues ----
KernelQueue* kernel_queue_create_static(KernelQueue* block, uint32_t length, uint32_t item_size,
                                        uint8_t* storage);
void kernel_queue_delete(KernelQueue* queue);
bool kernel_queue_send(KernelQueue* queue, const void* item, KernelTick timeout);
bool kernel_queue_send_to_front(KernelQueue* queue, const void* item, KernelTick timeout);
bool kernel_queue_send_from_isr(KernelQueue* queue, const void* item, bool* higher_priority_woken);
bool kernel_queue_receive(KernelQueue* queue, void* item, KernelTick timeout);
bool kernel_queue_receive_from_isr(KernelQueue* queue, void* item, bool* higher_priority_woken);
bool kernel_queue_peek(KernelQueue* queue, void* item, KernelTick timeout);
uint32_t kernel_queue_messages_waiting(KernelQueue* queue);  // also from interrupts
uint32_t kernel_queue_spaces_available(KernelQueue* queue);  // also from interrupts
bool kernel_queue_reset(KernelQueue* queue);

// ---- semaphores and mutexes ----
KernelSemaphore* kernel_semaphore_create_binary_static(KernelSemaphore* block);  // starts empty
KernelSemaphore* kernel_semaphore_create_counting_static(KernelSemaphore* block, uint32_t max_count,
                                                         uint32_t initial_count);
KernelSemaphore* kernel_mutex_create_static(KernelSemaphore* block);  // priority inheritance
KernelSemaphore* kernel_mutex_create_recursive_static(KernelSemaphore* block);
void kernel_semaphore_delete(KernelSemaphore* semaphore);
bool kernel_semaphore_take(KernelSemaphore* semaphore, KernelTick timeout);
bool kernel_semaphore_give(KernelSemaphore* semaphore);
bool kernel_semaphore_take_from_isr(KernelSemaphore* semaphore, bool* higher_priority_woken);
bool kernel_semaphore_give_from_isr(KernelSemaphore* semaphore, bool* higher_priority_woken);
uint32_t kernel_semaphore_count(KernelSemaphore* semaphore);  // also from interrupts
uint32_t kernel_semaphore_max_count(KernelSemaphore* semaphore);
bool kernel_mutex_take_recursive(KernelSemaphore* mutex, KernelTick timeout);
bool kernel_mutex_give_recursive(KernelSemaphore* mutex);
KernelTask* kernel_mutex_holder(KernelSemaphore* mutex);  // also from interrupts

// ---- event groups (bits 0..23) ----
KernelEventGroup* kernel_event_group_create_static(KernelEventGroup* block);
void kernel_event_group_delete(KernelEventGroup* group);
uint32_t kernel_event_group_set_bits(KernelEventGroup* group, uint32_t bits);    // bits afterwards
uint32_t kernel_event_group_clear_bits(KernelEventGroup* group, uint32_t bits);  // bits before
// Deferred to the timer service; false when the request could not be queued.
bool kernel_event_group_set_bits_from_isr(KernelEventGroup* group, uint32_t bits,
                                          bool* higher_priority_woken);
bool kernel_event_group_clear_bits_from_isr(KernelEventGroup* group, uint32_t bits);
uint32_t kernel_event_group_get_bits(KernelEventGroup* group);  // also from interrupts
// Returns the bits at the moment the wait ended (before any clearing).
uint32_t kernel_event_group_wait_bits(KernelEventGroup* group, uint32_t bits, bool clear_on_exit,
                                      bool wait_for_all, KernelTick timeout);

// ---- stream buffers (one writer, one reader) ----
// `storage` holds size + 1 bytes; `size` bytes fit.
KernelStreamBuffer* kernel_stream_buffer_create_static(KernelStreamBuffer* block, size_t size,
                                                       size_t trigger_level, uint8_t* storage);
void kernel_stream_buffer_delete(KernelStreamBuffer* buffer);
size_t kernel_stream_buffer_send(KernelStreamBuffer* buffer, const void* data, size_t length,
                                 KernelTick timeout);
size_t kernel_stream_buffer_send_from_isr(KernelStreamBuffer* buffer, const void* data,
                                          size_t length, bool* higher_priority_woken);
size_t kernel_stream_buffer_receive(KernelStreamBuffer* buffer, void* data, size_t length,
                                    KernelTick timeout);
size_t kernel_stream_buffer_receive_from_isr(KernelStreamBuffer* buffer, void* data, size_t length,
                                             bool* higher_priority_woken);
size_t kernel_stream_buffer_bytes_available(KernelStreamBuffer* buffer);
size_t kernel_stream_buffer_spaces_available(KernelStreamBuffer* buffer);
bool kernel_stream_buffer_reset(KernelStreamBuffer* buffer);  // false while a task waits on it

// ---- software timers, run by the timer service task ----
KernelTimer* kernel_timer_create_static(KernelTimer* block, const char* name, KernelTick period,
                                        bool auto_reload, void* id, KernelTimerCallback callback);
void* kernel_timer_id(KernelTimer* timer);
bool kernel_timer_start(KernelTimer* timer, KernelTick wait);
bool kernel_timer_stop(KernelTimer* timer, KernelTick wait);
bool kernel_timer_reset(KernelTimer* timer, KernelTick wait);
// Sets a new period and (re)starts the timer from now.
bool kernel_timer_change_period(KernelTimer* timer, KernelTick period, KernelTick wait);
bool kernel_timer_delete(KernelTimer* timer, KernelTick wait);
bool kernel_timer_start_from_isr(KernelTimer* timer, bool* higher_priority_woken);
bool kernel_timer_stop_from_isr(KernelTimer* timer, bool* higher_priority_woken);
bool kernel_timer_is_active(KernelTimer* timer);
KernelTick kernel_timer_period(KernelTimer* timer);
bool kernel_timer_pend_function_call(KernelPendedFunction function, void* parameter1,
                                     uint32_t parameter2, KernelTick wait);
bool kernel_timer_pend_function_call_from_isr(KernelPendedFunction function, void* parameter1,
                                              uint32_t parameter2, bool* higher_priority_woken);

// ---- hooks the application provides ----
// Memory for the idle and timer service tasks. The kernel has defaults on the host heap for
// programs that do not provide them.
void kernel_hook_idle_task_memory(KernelTask** block, uint32_t** stack, uint32_t* depth_words);
void kernel_hook_timer_task_memory(KernelTask** block, uint32_t** stack, uint32_t* depth_words);
// Called when the kernel detects misuse (blocking in a critical section, a bad handle...).
void kernel_hook_assert_failed(const char* file, int line);
// Called when a task has run off the end of its stack, on a stack of its own; it must not return
// to the task. The kernel's default halts the system naming the task.
void kernel_hook_stack_overflow(KernelTask* task, const char* name);
