// Tasks and the scheduler: ready lists, blocking and waking, delays, notifications, thread-local
// storage, suspend-all and critical sections.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "machine.h"

namespace sim {

// A null handle stands for the calling task. Otherwise the handle's impl_ must point to a Task
// whose handle points back to this same handle. If it does not, the assert hook fires and null is
// returned.
Task* Machine::task_of(KernelTask* handle) const {
    if (handle == nullptr) {
        return current;
    }
    auto* task = static_cast<Task*>(handle->impl_);
    if (task == nullptr || task->handle != handle) {
        kernel_hook_assert_failed(__FILE__, __LINE__);
        return nullptr;
    }
    return task;
}

// Each priority has its own FIFO list, and ready_priorities keeps one bit per non-empty list. For
// example, priority 3 sets bit 3 (value 8), and the shift needs a priority below 32. A task goes
// at the front only when it is put back after being preempted, so it keeps its turn ahead of its
// peers.
void Machine::make_ready(Task* task, bool at_front) {
    task->state = KernelTaskStateReady;
    auto& list = ready[task->priority];
    if (at_front) {
        list.push_front(task);
    } else {
        list.push_back(task);
    }
    ready_priorities |= 1u << task->priority;
}

// This removes every occurrence of the task from its priority list. The priority bit is cleared
// only once that list is empty, so other tasks at the same priority stay visible to the scheduler.
void Machine::unready(Task* task) {
    auto& list = ready[task->priority];
    list.erase(std::remove(list.begin(), list.end(), task), list.end());
    if (list.empty()) {
        ready_priorities &= ~(1u << task->priority);
    }
}

// 31 - clz gives the index of the highest set bit. For example, ready_priorities = 0b1010 gives
// clz 28, so priority 3 is picked. The zero check is needed because __builtin_clz(0) is undefined.
Task* Machine::highest_ready() const {
    if (ready_priorities == 0) {
        return nullptr;
    }
    return ready[31 - __builtin_clz(ready_priorities)].front();
}

// This uses the same highest-bit selection as highest_ready, but it also removes the chosen task
// and clears the bit when its list becomes empty.
Task* Machine::pop_next() {
    if (ready_priorities == 0) {
        return nullptr;
    }
    const uint32_t priority = 31 - __builtin_clz(ready_priorities);
    auto& list = ready[priority];
    Task* task = list.front();
    list.pop_front();
    if (list.empty()) {
        ready_priorities &= ~(1u << priority);
    }
    return task;
}

// A switch may happen only from task code when the scheduler is running and not suspended, no
// critical section or interrupt mask is active, and the CPU is actually held by the current task's
// context.
bool Machine::can_switch_now() const {
    return scheduler_state == KernelSchedulerStateRunning && suspend_depth == 0 && !in_isr() &&
           critical_nesting == 0 && basepri == 0 && !primask && current != nullptr && on_cpu() &&
           cpu_owner == &current->context;
}

// The elapsed slice is charged to the outgoing task, but that task's state is left alone. The
// caller must already have marked it ready, blocked, suspended or deleted. Clearing yield_pending
// here means any deferred request is satisfied by this switch.
void Machine::switch_task(Task* next) {
    Task* previous = current;
    if (previous != nullptr) {
        previous->run_time_ns += now_ - switched_in_at;
    }
    switched_in_at = now_;
    current = next;
    next->state = KernelTaskStateRunning;
    yield_pending = false;
    ++switches;
    trace(TraceKind::kSwitch, next->number);
    note_running(next->name);
    switch_to(&next->context);
}

// A task that is still Running is queued again. A yield puts it at the back, so equal-priority
// peers run first. A preemption puts it at the front. If it is the only ready task at its level
// and nothing is higher, pop_next returns it, and no switch happens.
void Machine::reschedule_from_current(bool yield) {
    Task* me = current;
    if (me->state == KernelTaskStateRunning) {
        make_ready(me, !yield);
    }
    Task* next = pop_next();
    if (next == me) {
        me->state = KernelTaskStateRunning;
        yield_pending = false;
        return;
    }
    switch_task(next);
}

// Only a strictly higher priority preempts; equal-priority tasks wait for a yield. When a switch
// is due but not allowed right now, yield_pending records it so that kernel_critical_exit or
// kernel_resume_all can retry it later.
void Machine::preempt_if_needed() {
    if (scheduler_state == KernelSchedulerStateNotStarted || current == nullptr) {
        return;
    }
    Task* best = highest_ready();
    bool more_urgent = best != nullptr && best->priority > current->priority;
    if (!more_urgent) {
        yield_pending = false;
        return;
    }
    if (!can_switch_now()) {
        yield_pending = true;
        return;
    }
    reschedule_from_current(false);
}

// wake_tick is an absolute 64-bit tick, and UINT64_MAX means no deadline. The return value is read
// only after this task has been switched back in. It is true only for an event wake; a timeout or
// a suspend gives false.
bool Machine::block_current(WaitList* list, uint64_t wake_tick) {
    KERNEL_ASSERT(!in_isr() && suspend_depth == 0 && critical_nesting == 0 && !primask &&
                  scheduler_state == KernelSchedulerStateRunning);
    Task* me = current;
    KERNEL_ASSERT(me != nullptr && me != idle_task);
    me->state = KernelTaskStateBlocked;
    me->wake_reason = WakeReason::kNone;
    if (list != nullptr) {
        // The task is inserted before the first waiter of strictly lower priority, which keeps the
        // list highest-first and FIFO among equals. For example, waiters [5,3,3] plus a new task
        // at priority 3 give [5,3,3,3].
        auto position = std::find_if(list->tasks.begin(), list->tasks.end(),
                                     [me](Task* t) { return t->priority < me->priority; });
        list->tasks.insert(position, me);
        me->waiting_on = list;
    }
    if (wake_tick != UINT64_MAX) {
        me->wake_tick = wake_tick;
        // Each delay gets a fresh sequence number. The ordered (tick, seq) keys then wake tasks
        // due on the same tick in the order they blocked, and delayed_by_seq maps a key back to
        // its task.
        me->delay_seq = ++delay_seq;
        me->delayed = true;
        delayed.insert({wake_tick, me->delay_seq});
        delayed_by_seq[me->delay_seq] = me;
    }
    // The blocked task is on no ready list, so the task popped here is a different one.
    switch_task(pop_next());
    return me->wake_reason == WakeReason::kEvent;
}

namespace {
// leave_wait_list is safe to call on a task that waits on nothing, and it clears waiting_on so a
// second call does nothing.
void leave_wait_list(Task* task) {
    if (task->waiting_on != nullptr) {
        auto& tasks = task->waiting_on->tasks;
        tasks.erase(std::remove(tasks.begin(), tasks.end(), task), tasks.end());
        task->waiting_on = nullptr;
    }
}
}  // namespace

// wake unlinks the task from its wait list and its delay entry and records the reason. Only a
// Blocked task is made ready. The function never switches tasks itself; it only flags
// yield_pending and leaves the switch to its caller.
void Machine::wake(Task* task, WakeReason reason) {
    leave_wait_list(task);
    if (task->delayed) {
        delayed.erase({task->wake_tick, task->delay_seq});
        delayed_by_seq.erase(task->delay_seq);
        task->delayed = false;
    }
    task->wake_reason = reason;
    if (task->state == KernelTaskStateBlocked) {
        make_ready(task);
        if (current != nullptr && task->priority > current->priority) {
            yield_pending = true;
        }
    }
}

// Because of the ordering kept by block_current, the front entry is the highest-priority waiter,
// and the earliest to arrive among equals.
Task* Machine::wake_first(WaitList& list) {
    if (list.tasks.empty()) {
        return nullptr;
    }
    Task* task = list.tasks.front();
    wake(task, WakeReason::kEvent);
    return task;
}

// Each wake erases the current first entry of delayed, so the loop moves forward on its own. It
// stops at the first deadline that is still in the future.
void Machine::wake_due_tasks() {
    while (!delayed.empty() && delayed.begin()->first <= tick64()) {
        Task* task = delayed_by_seq.at(delayed.begin()->second);
        wake(task, WakeReason::kTimeout);
    }
}

// The Task is owned by the tasks vector, and the handle's impl_ links back to it for task_of. The
// new task is made ready but nothing is switched here; callers such as kernel_task_create_static
// call preempt_if_needed afterwards.
Task* Machine::create_task(KernelTask* block, KernelTaskFunction entry, const char* name,
                           uint32_t depth, void* parameter, uint32_t priority, uint32_t* stack) {
    KERNEL_ASSERT(block != nullptr && entry != nullptr && stack != nullptr && depth > 0 &&
                  priority < kKernelPriorityCount);
    auto task = std::make_unique<Task>();
    Task* t = task.get();
    t->handle = block;
    t->name = name != nullptr ? name : "";
    t->number = ++task_numbers;
    t->base_priority = t->priority = priority;
    t->stack_buffer = stack;
    t->stack_depth_words = depth;
    t->context.name = t->name;
    t->context.task = t;
    // The body runs on the task's own context. If entry ever returns, the assert hook fires and
    // the task deletes itself.
    t->context.body = [this, t, entry, parameter] {
        entry(parameter);
        // A task body must never return.
        kernel_hook_assert_failed(__FILE__, __LINE__);
        delete_task(t);
    };
    block->impl_ = t;
    tasks.push_back(std::move(task));
    ++live_tasks;
    start_context(&t->context, task_stack_bytes(depth));
    make_ready(t);
    return t;
}

// The task object is unlinked from wait, delay and ready lists but stays in tasks, marked Deleted,
// which kernel_system_state skips. A task other than the caller is ended through request_exit.
void Machine::delete_task(Task* task) {
    KERNEL_ASSERT(task != idle_task && task != timer_task);
    leave_wait_list(task);
    if (task->delayed) {
        delayed.erase({task->wake_tick, task->delay_seq});
        delayed_by_seq.erase(task->delay_seq);
        task->delayed = false;
    }
    if (task->state == KernelTaskStateReady) {
        unready(task);
    }
    task->state = KernelTaskStateDeleted;
    task->context.finished = true;
    --live_tasks;
    if (task != current) {
        request_exit(&task->context);
        return;
    }
    KERNEL_ASSERT(can_switch_now());
    // A deleted current task switches away by hand with leave instead of switch_to, so its
    // finished context is never resumed. cpu_owner is set here because this path does not go
    // through switch_task.
    Context* me = &task->context;
    Task* next = pop_next();
    task->run_time_ns += now_ - switched_in_at;
    switched_in_at = now_;
    current = next;
    next->state = KernelTaskStateRunning;
    ++switches;
    trace(TraceKind::kSwitch, next->number);
    note_running(next->name);
    cpu_owner = &next->context;
    leave(me, &next->context);
}

namespace {

void idle_task_entry(void*) {
    for (;;) {
        machine()->idle_step_public();
    }
}

}  // namespace

void Machine::idle_step_public() {
    idle_step();
}

// The idle task is created at priority 0 and the timer task at its configured priority. The timer
// queue must exist before the timer task is created. Both tasks take their memory from the hooks.
void Machine::start_scheduler() {
    KERNEL_ASSERT(scheduler_state == KernelSchedulerStateNotStarted);
    KernelTask* block = nullptr;
    uint32_t* stack = nullptr;
    uint32_t depth = 0;
    kernel_hook_idle_task_memory(&block, &stack, &depth);
    idle_task = create_task(block, idle_task_entry, kKernelIdleTaskName, depth, nullptr, 0, stack);
    kernel_hook_timer_task_memory(&block, &stack, &depth);
    ensure_timer_queue();
    timer_task = create_task(block, timer_service_entry, kKernelTimerTaskName, depth, nullptr,
                             kKernelTimerTaskPriority, stack);
    // Interrupt masking and the critical nesting count are reset before the first task runs. The
    // highest-priority ready task is then picked with pop_next.
    scheduler_state = KernelSchedulerStateRunning;
    primask = false;
    basepri = 0;
    critical_nesting = 0;
    switched_in_at = now_;
    Task* first = pop_next();
    current = first;
    first->state = KernelTaskStateRunning;
    ++switches;
    trace(TraceKind::kSwitch, first->number);
    note_running(first->name);
    // The reset context is done for good: it is resumed only to leave when the simulation ends.
    self();
    cpu_owner = &first->context;
    resume(&first->context);
    // Control should never come back here, because the reset context is only resumed to leave at
    // the end of the simulation.
    std::abort();
}

}  // namespace sim

// ---------------------------------------------------------------------------------------------
// The kernel interface.

using sim::machine;
using sim::Task;

namespace {

// kKernelWaitForever maps to UINT64_MAX, which block_current treats as having no deadline. Any
// other timeout is added to the 64-bit tick, so the sum does not wrap the way a KernelTick would.
uint64_t wake_tick_for(KernelTick timeout) {
    return timeout == kKernelWaitForever ? UINT64_MAX : machine()->tick64() + timeout;
}

sim::Machine* on_cpu() {
    sim::Machine* m = machine();
    m->check_on_cpu("this operation");
    return m;
}

}  // namespace

void kernel_scheduler_start() {
    // While the simulation is unwinding, each kernel entry point below returns at once, with a
    // value-initialized result where a value is expected.
    if (sim::unwinding()) {
        return;
    }
    sim::Machine* m = on_cpu();
    m->start_scheduler();
    // start_scheduler does not come back to this caller in a normal run, so this loop is never
    // reached in practice.
    for (;;) {
    }
}

KernelSchedulerState kernel_scheduler_state() {
    if (sim::unwinding()) {
        return {};
    }
    sim::Machine* m = machine();
    m->self();
    if (m->scheduler_state == KernelSchedulerStateNotStarted) {
        return KernelSchedulerStateNotStarted;
    }
    // Suspension is reported whenever any kernel_suspend_all call has not yet been matched by
    // kernel_resume_all.
    return m->suspend_depth > 0 ? KernelSchedulerStateSuspended : KernelSchedulerStateRunning;
}

void kernel_suspend_all() {
    if (sim::unwinding()) {
        return;
    }
    sim::Machine* m = on_cpu();
    KERNEL_ASSERT(!m->in_isr());
    // Calls nest. While the depth is above zero, can_switch_now is false, so any wake only sets
    // yield_pending.
    ++m->suspend_depth;
}

bool kernel_resume_all() {
    if (sim::unwinding()) {
        return {};
    }
    sim::Machine* m = on_cpu();
    KERNEL_ASSERT(!m->in_isr() && m->suspend_depth > 0);
    // Only the outermost resume takes action. It first wakes any tasks whose delay ran out during
    // the suspension, then applies deferred preemption.
    if (--m->suspend_depth > 0 || m->scheduler_state == KernelSchedulerStateNotStarted) {
        return false;
    }
    m->wake_due_tasks();
    Task* before = m->current;
    uint64_t switches_before = m->switches;
    m->preempt_if_needed();
    // The switch count is compared because, once the task has been switched out and back, current
    // may equal before again.
    return m->switches != switches_before || m->current != before;
}

KernelTick kernel_tick_count() {
    if (sim::unwinding()) {
        return {};
    }
    // The 64-bit tick is narrowed to KernelTick here, so it wraps at that type's width.
    return static_cast<KernelTick>(machine()->tick64());
}
KernelTick kernel_tick_count_from_isr() {
    if (sim::unwinding()) {
        return {};
    }
    return kernel_tick_count();
}

KernelTask* kernel_task_create_static(KernelTask* block, KernelTaskFunction entry, const char* name,
                                      uint32_t stack_depth_words, void* parameter,
                                      uint32_t priority, uint32_t* stack_buffer) {
    if (sim::unwinding()) {
        return {};
    }
    sim::Machine* m = on_cpu();
    KERNEL_ASSERT(!m->in_isr());
    m->create_task(block, entry, name, stack_depth_words, parameter, priority, stack_buffer);
    // If the new task outranks the caller, the caller is preempted before this function returns.
    m->preempt_if_needed();
    return block;
}

void kernel_task_delete(KernelTask* task) {
    if (sim::unwinding()) {
        return;
    }
    sim::Machine* m = on_cpu();
    KERNEL_ASSERT(!m->in_isr());
    m->delete_task(m->task_of(task));
}

void kernel_task_suspend(KernelTask* handle) {
    if (sim::unwinding()) {
        return;
    }
    sim::Machine* m = on_cpu();
    Task* task = m->task_of(handle);
    // A blocked task is woken with a timeout reason, so its wait returns false once it is resumed.
    // It is then taken off the ready list that wake has just put it on.
    if (task->state == KernelTaskStateBlocked) {
        m->wake(task, sim::WakeReason::kTimeout);  // its wait reports a timeout when resumed
        m->unready(task);
    } else if (task->state == KernelTaskStateReady) {
        m->unready(task);
    }
    task->state = KernelTaskStateSuspended;
    if (task == m->current) {
        KERNEL_ASSERT(m->can_switch_now());
        // When a task suspends itself, the switch happens at once, and the assert checks that
        // switching is allowed at this point.
        m->switch_task(m->pop_next());
    }
}

void kernel_task_resume(KernelTask* handle) {
    if (sim::unwinding()) {
        return;
    }
    sim::Machine* m = on_cpu();
    Task* task = m->task_of(handle);
    // Only a Suspended task is affected; resuming a ready, blocked or running task does nothing.
    if (task->state != KernelTaskStateSuspended) {
        return;
    }
    m->make_ready(task);
    m->preempt_if_needed();
}

bool kernel_task_resume_from_isr(KernelTask* handle) {
    if (sim::unwinding()) {
        return {};
    }
    sim::Machine* m = on_cpu();
    Task* task = m->task_of(handle);
    if (task->state != KernelTaskStateSuspended) {
        return false;
    }
    m->make_ready(task);
    // No switch is made inside the interrupt. The result tells the caller whether to request one,
    // and it is true only for a task that strictly outranks the current task.
    return m->current != nullptr && task->priority > m->current->priority;
}

void kernel_task_delay(KernelTick ticks) {
    if (sim::unwinding()) {
        return;
    }
    sim::Machine* m = on_cpu();
    // A zero delay is treated as a yield. Any other delay is counted from the current tick, so a
    // delay of 5 at tick 100 wakes at tick 105.
    if (ticks == 0) {
        kernel_task_yield();
        return;
    }
    m->block_current(nullptr, m->tick64() + ticks);
}

void kernel_task_yield() {
    if (sim::unwinding()) {
        return;
    }
    sim::Machine* m = on_cpu();
    // If switching is not allowed right now, the yield is recorded and carried out later by
    // preempt_if_needed.
    if (!m->can_switch_now()) {
        m->yield_pending = true;
        return;
    }
    m->reschedule_from_current(true);
}

KernelTask* kernel_task_current() {
    if (sim::unwinding()) {
        return {};
    }
    sim::Machine* m = machine();
    m->self();
    return m->current != nullptr ? m->current->handle : nullptr;
}

KernelTask* kernel_task_idle_handle() {
    if (sim::unwinding()) {
        return {};
    }
    sim::Machine* m = machine();
    return m->idle_task != nullptr ? m->idle_task->handle : nullptr;
}

KernelTask* kernel_task_timer_service_handle() {
    if (sim::unwinding()) {
        return {};
    }
    sim::Machine* m = machine();
    return m->timer_task != nullptr ? m->timer_task->handle : nullptr;
}

const char* kernel_task_name(KernelTask* handle) {
    if (sim::unwinding()) {
        return {};
    }
    sim::Machine* m = machine();
    m->self();
    Task* task = m->task_of(handle);
    // A null handle names the calling task, through task_of.
    return task != nullptr ? task->name.c_str() : nullptr;
}

uint32_t kernel_task_priority(KernelTask* handle) {
    if (sim::unwinding()) {
        return {};
    }
    sim::Machine* m = machine();
    return m->task_of(handle)->priority;
}

void kernel_task_set_priority(KernelTask* handle, uint32_t priority) {
    if (sim::unwinding()) {
        return;
    }
    sim::Machine* m = on_cpu();
    KERNEL_ASSERT(priority < kKernelPriorityCount);
    Task* task = m->task_of(handle);
    bool is_ready = task->state == KernelTaskStateReady;
    if (is_ready) {
        m->unready(task);
    }
    // The base priority is always updated. The effective priority moves only when no mutex is
    // held, or when the new value is higher. For example, a task with base 2 boosted to 5 while
    // holding a mutex, set to 3, keeps priority 5; set to 6, both values become 6.
    task->base_priority = priority;
    if (task->mutexes_held == 0 || priority > task->priority) {
        task->priority = priority;
    }
    if (is_ready) {
        // A ready task is queued again at the back of the list for its new priority.
        m->make_ready(task);
    }
    // The current task gives up the CPU only if some ready task now strictly outranks it. For any
    // other task, preempt_if_needed checks whether that task now outranks the caller.
    if (task == m->current) {
        if (m->can_switch_now()) {
            Task* best = m->highest_ready();
            if (best != nullptr && best->priority > task->priority) {
                m->reschedule_from_current(false);
            }
        }
    } else {
        m->preempt_if_needed();
    }
}

KernelTaskState kernel_task_state(KernelTask* handle) {
    if (sim::unwinding()) {
        return {};
    }
    sim::Machine* m = machine();
    Task* task = m->task_of(handle);
    // The calling task's own state is reported as Running, whatever is stored in it.
    return task == m->current ? KernelTaskStateRunning : task->state;
}

namespace {

// The task's own stack area is its stack scaled up for the host: the share of the area never
// used is the share of its stack left.
uint32_t high_water_words(const Task& task) {
    // The result is 0 when the task has no fiber or stack area. For example, a depth of 256 words
    // with 16384 of 65536 bytes untouched gives 256*16384/65536 = 64 words. The 64-bit product
    // keeps the multiplication from overflowing.
    const sim::Fiber* fiber = task.context.fiber.get();
    if (fiber == nullptr || fiber->stack() == nullptr) {
        return 0;
    }
    const sim::StackArea& area = *fiber->stack();
    return static_cast<uint32_t>(uint64_t{task.stack_depth_words} * area.untouched_bytes() /
                                 area.size());
}

}  // namespace

uint32_t kernel_task_stack_high_water(KernelTask* handle) {
    if (sim::unwinding()) {
        return {};
    }
    sim::Machine* m = machine();
    m->self();
    return high_water_words(*m->task_of(handle));
}

uint32_t kernel_task_count() {
    if (sim::unwinding()) {
        return {};
    }
    return machine()->live_tasks;
}

uint32_t kernel_system_state(KernelTaskStatus* records, uint32_t capacity,
                             uint32_t* total_run_time) {
    if (sim::unwinding()) {
        return {};
    }
    sim::Machine* m = machine();
    m->self();
    // Nothing is written unless every live task fits into records.
    if (capacity < m->live_tasks) {
        return 0;
    }
    uint32_t count = 0;
    // Records follow task creation order, and deleted tasks are skipped.
    for (auto& owned : m->tasks) {
        Task& task = *owned;
        if (task.state == KernelTaskStateDeleted) {
            continue;
        }
        uint64_t run_ns = task.run_time_ns;
        if (&task == m->current) {
            // The running task's current slice has not been charged yet, so it is added here. Run
            // times are in microseconds, truncated to 32 bits.
            run_ns += m->now() - m->switched_in_at;
        }
        records[count++] = KernelTaskStatus{
            task.handle,
            task.name.c_str(),
            task.number,
            &task == m->current ? KernelTaskStateRunning : task.state,
            task.priority,
            task.base_priority,
            static_cast<uint32_t>(run_ns / 1000),
            task.stack_buffer,
            task.stack_buffer + task.stack_depth_words - 1,
            high_water_words(task),
        };
    }
    if (total_run_time != nullptr) {
        *total_run_time = static_cast<uint32_t>(m->now() / 1000);
    }
    return count;
}

void* kernel_tls_get(KernelTask* handle, uint32_t slot) {
    if (sim::unwinding()) {
        return {};
    }
    sim::Machine* m = machine();
    m->self();
    // The slot is bounds-checked before the task's table is indexed.
    KERNEL_ASSERT(slot < kKernelTlsSlotCount);
    Task* task = m->task_of(handle);
    return task != nullptr ? task->tls[slot] : nullptr;
}

void kernel_tls_set(KernelTask* handle, uint32_t slot, void* value) {
    if (sim::unwinding()) {
        return;
    }
    sim::Machine* m = machine();
    m->self();
    KERNEL_ASSERT(slot < kKernelTlsSlotCount);
    m->task_of(handle)->tls[slot] = value;
}

// ---- notifications ----

namespace {

bool apply_notify(sim::Machine* m, KernelTask* handle, uint32_t index, uint32_t value,
                  KernelNotifyAction action, uint32_t* previous, bool* woken) {
    KERNEL_ASSERT(index < kKernelNotifyIndexCount);
    Task* task = m->task_of(handle);
    auto& n = task->notify[index];
    // The previous value is captured before the action is applied.
    if (previous != nullptr) {
        *previous = n.value;
    }
    auto old_state = n.state;
    switch (action) {
        case KernelNotifyActionNone:
            break;
        case KernelNotifyActionSetBits:
            n.value |= value;
            break;
        case KernelNotifyActionIncrement:
            ++n.value;
            break;
        case KernelNotifyActionOverwrite:
            n.value = value;
            break;
        case KernelNotifyActionNoOverwrite:
            // NoOverwrite fails, leaving the value unchanged, when an earlier notification has not
            // been taken yet. Every other action succeeds.
            if (old_state == Task::Notification::kReceived) {
                return false;
            }
            n.value = value;
            break;
    }
    n.state = Task::Notification::kReceived;
    // Only a task that is both waiting on this index and blocked is woken. woken is set only when
    // that task outranks the current task.
    if (old_state == Task::Notification::kWaiting && task->state == KernelTaskStateBlocked) {
        m->wake(task, sim::WakeReason::kEvent);
        if (woken != nullptr && m->current != nullptr && task->priority > m->current->priority) {
            *woken = true;
        }
    }
    return true;
}

}  // namespace

bool kernel_notify(KernelTask* task, uint32_t index, uint32_t value, KernelNotifyAction action,
                   uint32_t* previous_value) {
    if (sim::unwinding()) {
        return {};
    }
    sim::Machine* m = on_cpu();
    bool ok = apply_notify(m, task, index, value, action, previous_value, nullptr);
    // From task code the switch happens right away. Inside an interrupt, wake has already set
    // yield_pending.
    if (!m->in_isr()) {
        m->preempt_if_needed();
    }
    return ok;
}

bool kernel_notify_from_isr(KernelTask* task, uint32_t index, uint32_t value,
                            KernelNotifyAction action, uint32_t* previous_value,
                            bool* higher_priority_woken) {
    if (sim::unwinding()) {
        return {};
    }
    sim::Machine* m = on_cpu();
    bool woken = false;
    bool ok = apply_notify(m, task, index, value, action, previous_value, &woken);
    // The flag is only ever set to true, never cleared, so the caller must start it at false and
    // can collect results from several calls.
    if (higher_priority_woken != nullptr && woken) {
        *higher_priority_woken = true;
    }
    return ok;
}

bool kernel_notify_wait(uint32_t index, uint32_t clear_on_entry, uint32_t clear_on_exit,
                        uint32_t* value, KernelTick timeout) {
    if (sim::unwinding()) {
        return {};
    }
    sim::Machine* m = on_cpu();
    KERNEL_ASSERT(index < kKernelNotifyIndexCount && !m->in_isr());
    Task* me = m->current;
    auto& n = me->notify[index];
    // A notification that is already pending is taken at once, without applying clear_on_entry.
    if (n.state != Task::Notification::kReceived) {
        n.value &= ~clear_on_entry;
        n.state = Task::Notification::kWaiting;
        // A timeout of zero just polls. Otherwise kernel_notify marks the index Received and wakes
        // this task, while a timeout leaves it Waiting.
        if (timeout > 0) {
            m->block_current(nullptr, wake_tick_for(timeout));
        }
    }
    // The value is reported before clear_on_exit is applied, and it is reported even when nothing
    // arrived.
    if (value != nullptr) {
        *value = n.value;
    }
    bool received = n.state == Task::Notification::kReceived;
    if (received) {
        n.value &= ~clear_on_exit;
    }
    // The index always returns to Idle, so a notification that arrives later is not lost to a
    // stale Waiting state.
    n.state = Task::Notification::kIdle;
    return received;
}

bool kernel_notify_state_clear(KernelTask* handle, uint32_t index) {
    if (sim::unwinding()) {
        return {};
    }
    sim::Machine* m = on_cpu();
    KERNEL_ASSERT(index < kKernelNotifyIndexCount);
    auto& n = m->task_of(handle)->notify[index];
    // Only the pending flag is dropped; the value is left untouched. The result says whether
    // anything was pending.
    if (n.state != Task::Notification::kReceived) {
        return false;
    }
    n.state = Task::Notification::kIdle;
    return true;
}

uint32_t kernel_notify_value_clear(KernelTask* handle, uint32_t index, uint32_t bits) {
    if (sim::unwinding()) {
        return {};
    }
    sim::Machine* m = on_cpu();
    KERNEL_ASSERT(index < kKernelNotifyIndexCount);
    auto& n = m->task_of(handle)->notify[index];
    // The value from before the bits were cleared is returned.
    uint32_t previous = n.value;
    n.value &= ~bits;
    return previous;
}

// ---- critical sections ----

void kernel_critical_enter() {
    if (sim::unwinding()) {
        return;
    }
    sim::Machine* m = on_cpu();
    KERNEL_ASSERT(!m->in_isr());
    // basepri masks interrupts at the syscall level. The nesting count means only the outermost
    // exit unmasks them again.
    m->basepri = kKernelMaxSyscallInterruptPriority;
    ++m->critical_nesting;
}

void kernel_critical_exit() {
    if (sim::unwinding()) {
        return;
    }
    sim::Machine* m = on_cpu();
    KERNEL_ASSERT(m->critical_nesting > 0);
    if (--m->critical_nesting > 0) {
        return;
    }
    // Interrupts that were held off are delivered once the mask is lifted, and then any preemption
    // deferred during the section is carried out.
    m->basepri = 0;
    m->take_interrupts();
    if (m->yield_pending) {
        m->preempt_if_needed();
    }
}

uint32_t kernel_critical_enter_from_isr() {
    if (sim::unwinding()) {
        return {};
    }
    sim::Machine* m = on_cpu();
    uint32_t saved = m->basepri;
    // A basepri of 0 means no masking. The mask is raised to the syscall level unless a stricter
    // nonzero level is already set, in which case it is left as is.
    if (m->basepri == 0 || m->basepri > kKernelMaxSyscallInterruptPriority) {
        m->basepri = kKernelMaxSyscallInterruptPriority;
    }
    // The old mask is returned so that kernel_critical_exit_from_isr can restore it exactly.
    return saved;
}

void kernel_critical_exit_from_isr(uint32_t saved_mask) {
    if (sim::unwinding()) {
        return;
    }
    sim::Machine* m = on_cpu();
    m->basepri = saved_mask;
    m->take_interrupts();
}

void kernel_yield_from_isr(bool switch_needed) {
    if (sim::unwinding()) {
        return;
    }
    sim::Machine* m = on_cpu();
    if (!switch_needed) {
        return;
    }
    m->yield_pending = true;
    // Inside an interrupt only the request is recorded. From task code the preemption is attempted
    // at once.
    if (!m->in_isr()) {
        m->preempt_if_needed();
    }
}
