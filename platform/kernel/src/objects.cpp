// Queues, semaphores and mutexes, event groups and stream buffers.
#include <algorithm>
#include <cstring>

#include "machine.h"

using sim::machine;
using sim::Machine;
using sim::Task;
using sim::WaitList;

namespace {

// Fetches the simulation and checks that the caller owns the simulated CPU before any kernel state
// is touched.
Machine* on_cpu() {
    Machine* m = machine();
    m->check_on_cpu("this operation");
    return m;
}

// Gives an absolute wake tick. kKernelWaitForever maps to UINT64_MAX, a tick that never arrives;
// otherwise tick 100 with timeout 10 gives 110.
uint64_t wake_tick_for(Machine* m, KernelTick timeout) {
    return timeout == kKernelWaitForever ? UINT64_MAX : m->tick64() + timeout;
}

// Tries `attempt` and, while it fails and time is left, blocks on `list` and tries again.
// `before_block` runs before every block (priority inheritance uses it).
template <typename Attempt, typename BeforeBlock>
bool wait_and_retry(Machine* m, WaitList& list, KernelTick timeout, Attempt attempt,
                    BeforeBlock before_block) {
    // The first try runs before any context check, so a call that can succeed at once also works
    // from an ISR or with timeout 0.
    if (attempt()) {
        return true;
    }
    if (timeout == 0) {
        return false;
    }
    // Only a call that is about to block must come from task context.
    KERNEL_ASSERT(!m->in_isr());
    // Computed once, so every retry after a wake-up shares the original deadline instead of
    // starting a new one.
    uint64_t wake_tick = wake_tick_for(m, timeout);
    for (;;) {
        before_block();
        // block_current reports true only when an event woke the task.
        bool by_event = m->block_current(&list, wake_tick);
        // Tried again even after a timeout, so state that became available just as time ran out
        // still counts.
        if (attempt()) {
            return true;
        }
        // If an event woke the task but the attempt failed, for example because another task got
        // there first, the loop blocks again with the same deadline.
        if (!by_event) {
            return false;
        }
    }
}

// Overload for objects without priority inheritance: nothing runs before each block.
template <typename Attempt>
bool wait_and_retry(Machine* m, WaitList& list, KernelTick timeout, Attempt attempt) {
    return wait_and_retry(m, list, timeout, attempt, [] {});
}

// Wakes the most urgent waiter; true when it is more urgent than the running task.
bool wake_one(Machine* m, WaitList& list) {
    // current is null before the scheduler starts, and then no woken task counts as more urgent.
    Task* task = m->wake_first(list);
    return task != nullptr && m->current != nullptr && task->priority > m->current->priority;
}

// Task-level calls may switch to a more urgent task here. From an ISR the switch is left to the
// handler, through the flag that report sets.
void finish(Machine* m) {
    if (!m->in_isr()) {
        m->preempt_if_needed();
    }
}

// Only ever sets the caller's flag and never clears it, so one flag can gather the results of
// several calls in one handler.
void report(bool woken, bool* higher_priority_woken) {
    if (woken && higher_priority_woken != nullptr) {
        *higher_priority_woken = true;
    }
}

// Maps a control block to its host-side state. impl_ is null after a delete, and impl->handle must
// be this very block, so a deleted block, or a copy of one, trips the assertion.
template <typename Impl, typename Block>
Impl* impl_of(Block* block) {
    KERNEL_ASSERT(block != nullptr && block->impl_ != nullptr);
    auto* impl = static_cast<Impl*>(block->impl_);
    KERNEL_ASSERT(impl->handle == block);
    return impl;
}

// ---------------------------------------------------------------------------------------------

struct QueueImpl : sim::ObjectBase {
    KernelQueue* handle = nullptr;
    uint32_t length = 0;
    uint32_t item_size = 0;
    uint8_t* storage = nullptr;
    // Ring buffer: head is the slot of the front item and count items follow it, wrapping at
    // length.
    uint32_t head = 0;
    uint32_t count = 0;
    WaitList senders;
    WaitList receivers;

    // Address of the index-th item from the front; for example, length 4, head 3 and index 2 give
    // slot 1.
    uint8_t* slot(uint32_t index) { return storage + ((head + index) % length) * item_size; }
    void push_back(const void* item) {
        std::memcpy(slot(count), item, item_size);
        ++count;
    }
    void push_front(const void* item) {
        // Adds length before subtracting 1 so that head 0 wraps to length - 1 without unsigned
        // underflow. Callers check for room first.
        head = (head + length - 1) % length;
        std::memcpy(slot(0), item, item_size);
        ++count;
    }
    void pop_front(void* item) {
        std::memcpy(item, slot(0), item_size);
        head = (head + 1) % length;
        --count;
    }
};

// Waits while the queue is full, up to timeout. After a successful send it wakes the most urgent
// receiver and may then switch to it.
bool queue_send(KernelQueue* queue, const void* item, KernelTick timeout, bool to_front) {
    Machine* m = on_cpu();
    auto* q = impl_of<QueueImpl>(queue);
    bool sent = wait_and_retry(m, q->senders, timeout, [&] {
        if (q->count >= q->length) {
            return false;
        }
        to_front ? q->push_front(item) : q->push_back(item);
        return true;
    });
    if (sent) {
        wake_one(m, q->receivers);
    }
    finish(m);
    return sent;
}

// With remove false the call is a peek: the item is copied but stays at the front.
bool queue_receive(KernelQueue* queue, void* item, KernelTick timeout, bool remove) {
    Machine* m = on_cpu();
    auto* q = impl_of<QueueImpl>(queue);
    bool received = wait_and_retry(m, q->receivers, timeout, [&] {
        if (q->count == 0) {
            return false;
        }
        if (remove) {
            q->pop_front(item);
        } else {
            std::memcpy(item, q->slot(0), q->item_size);
        }
        return true;
    });
    // A removal frees a slot, so the most urgent blocked sender is woken.
    if (received && remove) {
        wake_one(m, q->senders);
    } else if (received) {
        wake_one(m, q->receivers);  // a peek leaves the item for the next receiver
    }
    finish(m);
    return received;
}

}  // namespace

// storage must hold length * item_size bytes, since slot() addresses up to that. The impl is
// adopted so the simulation frees it if firmware never deletes the queue.
KernelQueue* kernel_queue_create_static(KernelQueue* block, uint32_t length, uint32_t item_size,
                                        uint8_t* storage) {
    // While a context's frames unwind as it leaves, every entry point in this file returns a
    // default value and does nothing.
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = on_cpu();
    KERNEL_ASSERT(block != nullptr && length > 0 && item_size > 0 && storage != nullptr);
    auto* q = m->adopt(new QueueImpl);
    q->handle = block;
    q->length = length;
    q->item_size = item_size;
    q->storage = storage;
    block->impl_ = q;
    return block;
}

void kernel_queue_delete(KernelQueue* queue) {
    if (sim::unwinding()) {
        return;
    }
    Machine* m = on_cpu();
    auto* q = impl_of<QueueImpl>(queue);
    // Blocked tasks keep a pointer to a wait list inside the impl, so deleting a queue with
    // waiters is misuse.
    KERNEL_ASSERT(q->senders.empty() && q->receivers.empty());
    queue->impl_ = nullptr;
    m->release(q);
}

bool kernel_queue_send(KernelQueue* queue, const void* item, KernelTick timeout) {
    if (sim::unwinding()) {
        return {};
    }
    return queue_send(queue, item, timeout, false);
}

bool kernel_queue_send_to_front(KernelQueue* queue, const void* item, KernelTick timeout) {
    if (sim::unwinding()) {
        return {};
    }
    return queue_send(queue, item, timeout, true);
}

// Never blocks: a full queue returns false at once. Whether the woken receiver outranks the
// running task goes into the caller's flag rather than causing a switch.
bool kernel_queue_send_from_isr(KernelQueue* queue, const void* item, bool* higher_priority_woken) {
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = on_cpu();
    auto* q = impl_of<QueueImpl>(queue);
    if (q->count >= q->length) {
        return false;
    }
    q->push_back(item);
    report(wake_one(m, q->receivers), higher_priority_woken);
    return true;
}

bool kernel_queue_receive(KernelQueue* queue, void* item, KernelTick timeout) {
    if (sim::unwinding()) {
        return {};
    }
    return queue_receive(queue, item, timeout, true);
}

bool kernel_queue_peek(KernelQueue* queue, void* item, KernelTick timeout) {
    if (sim::unwinding()) {
        return {};
    }
    return queue_receive(queue, item, timeout, false);
}

bool kernel_queue_receive_from_isr(KernelQueue* queue, void* item, bool* higher_priority_woken) {
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = on_cpu();
    auto* q = impl_of<QueueImpl>(queue);
    if (q->count == 0) {
        return false;
    }
    q->pop_front(item);
    report(wake_one(m, q->senders), higher_priority_woken);
    return true;
}

uint32_t kernel_queue_messages_waiting(KernelQueue* queue) {
    if (sim::unwinding()) {
        return {};
    }
    // self() is called only for its check that the caller owns the CPU; its result is dropped.
    machine()->self();
    return impl_of<QueueImpl>(queue)->count;
}

uint32_t kernel_queue_spaces_available(KernelQueue* queue) {
    if (sim::unwinding()) {
        return {};
    }
    machine()->self();
    auto* q = impl_of<QueueImpl>(queue);
    return q->length - q->count;
}

// Empties the queue in place without touching storage, then wakes the most urgent blocked sender.
bool kernel_queue_reset(KernelQueue* queue) {
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = on_cpu();
    auto* q = impl_of<QueueImpl>(queue);
    q->head = 0;
    q->count = 0;
    wake_one(m, q->senders);
    finish(m);
    return true;
}

// ---------------------------------------------------------------------------------------------

namespace {

// One implementation serves all four kinds. For a mutex, count is 1 when free and 0 when held, and
// holder and recursion track the owner.
struct SemaphoreImpl : sim::ObjectBase {
    enum class Kind { kBinary, kCounting, kMutex, kRecursiveMutex };
    KernelSemaphore* handle = nullptr;
    Kind kind = Kind::kBinary;
    uint32_t count = 0;
    uint32_t max_count = 1;
    // The task holding a mutex; null when the mutex is free or was taken before the scheduler
    // started.
    Task* holder = nullptr;
    uint32_t recursion = 0;
    WaitList takers;

    bool is_mutex() const { return kind == Kind::kMutex || kind == Kind::kRecursiveMutex; }
};

// initial must not exceed max_count. Binary semaphores start empty (max 1, initial 0) and mutexes
// start free (1, 1), as the create functions below pass.
KernelSemaphore* create_semaphore(KernelSemaphore* block, SemaphoreImpl::Kind kind,
                                  uint32_t max_count, uint32_t initial) {
    Machine* m = on_cpu();
    KERNEL_ASSERT(block != nullptr && max_count > 0 && initial <= max_count);
    auto* s = m->adopt(new SemaphoreImpl);
    s->handle = block;
    s->kind = kind;
    s->max_count = max_count;
    s->count = initial;
    block->impl_ = s;
    return block;
}

// A ready task sits in the deque for its priority, so it leaves that deque before the change and
// rejoins at the new priority after. A task in any other state only gets the new number.
void requeue_with_priority(Machine* m, Task* task, uint32_t priority) {
    if (task->priority == priority) {
        return;
    }
    bool is_ready = task->state == KernelTaskStateReady;
    if (is_ready) {
        m->unready(task);
    }
    task->priority = priority;
    if (is_ready) {
        m->make_ready(task);
    }
}

bool semaphore_take(Machine* m, SemaphoreImpl* s, KernelTick timeout) {
    Task* me = m->current;
    auto attempt = [&] {
        if (s->count == 0) {
            return false;
        }
        --s->count;
        if (s->is_mutex()) {
            s->holder = me;  // null before the scheduler starts: owned by the reset context
            s->recursion = 1;
            if (me != nullptr) {
                ++me->mutexes_held;
            }
        }
        return true;
    };
    // Before each block, a mutex holder less urgent than the caller is raised to the caller's
    // priority. For example, with the holder at 5 and the caller at 10, the holder runs at 10
    // until it gives.
    auto inherit = [&] {
        if (s->is_mutex() && s->holder != nullptr && s->holder->priority < me->priority) {
            requeue_with_priority(m, s->holder, me->priority);
        }
    };
    bool taken = wait_and_retry(m, s->takers, timeout, attempt, inherit);
    if (taken && !s->is_mutex()) {
        // Room to give again: nothing waits for that, so no wake-up is due.
    }
    return taken;
}

// A mutex is given back only by its holder while held (count 0); any other give returns false.
// Binary and counting semaphores refuse to go past max_count.
bool semaphore_give(Machine* m, SemaphoreImpl* s, bool* woken) {
    if (s->is_mutex()) {
        if (s->count != 0 || s->holder != m->current) {
            return false;
        }
        Task* holder = s->holder;
        s->holder = nullptr;
        s->recursion = 0;
        // Priority drops back to base only when the holder holds no mutex at all. With two held
        // and one given, an inherited priority stays.
        if (holder != nullptr && --holder->mutexes_held == 0) {
            requeue_with_priority(m, holder, holder->base_priority);
        }
    } else if (s->count >= s->max_count) {
        return false;
    }
    ++s->count;
    // The most urgent taker is woken and takes the count itself when its attempt is retried.
    bool higher = wake_one(m, s->takers);
    if (woken != nullptr) {
        *woken = higher;
    }
    return true;
}

}  // namespace

KernelSemaphore* kernel_semaphore_create_binary_static(KernelSemaphore* block) {
    if (sim::unwinding()) {
        return {};
    }
    return create_semaphore(block, SemaphoreImpl::Kind::kBinary, 1, 0);
}

KernelSemaphore* kernel_semaphore_create_counting_static(KernelSemaphore* block, uint32_t max_count,
                                                         uint32_t initial_count) {
    if (sim::unwinding()) {
        return {};
    }
    return create_semaphore(block, SemaphoreImpl::Kind::kCounting, max_count, initial_count);
}

KernelSemaphore* kernel_mutex_create_static(KernelSemaphore* block) {
    if (sim::unwinding()) {
        return {};
    }
    return create_semaphore(block, SemaphoreImpl::Kind::kMutex, 1, 1);
}

KernelSemaphore* kernel_mutex_create_recursive_static(KernelSemaphore* block) {
    if (sim::unwinding()) {
        return {};
    }
    return create_semaphore(block, SemaphoreImpl::Kind::kRecursiveMutex, 1, 1);
}

void kernel_semaphore_delete(KernelSemaphore* semaphore) {
    if (sim::unwinding()) {
        return;
    }
    Machine* m = on_cpu();
    auto* s = impl_of<SemaphoreImpl>(semaphore);
    KERNEL_ASSERT(s->takers.empty());
    semaphore->impl_ = nullptr;
    m->release(s);
}

bool kernel_semaphore_take(KernelSemaphore* semaphore, KernelTick timeout) {
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = on_cpu();
    auto* s = impl_of<SemaphoreImpl>(semaphore);
    // Mutexes are task-level only. Plain semaphores may be taken from an ISR here, but only
    // without blocking, since wait_and_retry asserts before it would block.
    KERNEL_ASSERT(!(s->is_mutex() && m->in_isr()));
    bool taken = semaphore_take(m, s, timeout);
    finish(m);
    return taken;
}

bool kernel_semaphore_give(KernelSemaphore* semaphore) {
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = on_cpu();
    auto* s = impl_of<SemaphoreImpl>(semaphore);
    bool given = semaphore_give(m, s, nullptr);
    finish(m);
    return given;
}

// Never blocks and wakes nobody: taking only lowers the count, or fails at 0.
bool kernel_semaphore_take_from_isr(KernelSemaphore* semaphore, bool* higher_priority_woken) {
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = on_cpu();
    auto* s = impl_of<SemaphoreImpl>(semaphore);
    KERNEL_ASSERT(!s->is_mutex());
    (void)higher_priority_woken;  // nothing waits for a semaphore to have room
    (void)m;
    if (s->count == 0) {
        return false;
    }
    --s->count;
    return true;
}

// The woken flag goes to the caller instead of causing a switch, and the handler then passes it to
// kernel_yield_from_isr, as the tests' handler does.
bool kernel_semaphore_give_from_isr(KernelSemaphore* semaphore, bool* higher_priority_woken) {
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = on_cpu();
    auto* s = impl_of<SemaphoreImpl>(semaphore);
    KERNEL_ASSERT(!s->is_mutex());
    bool woken = false;
    bool given = semaphore_give(m, s, &woken);
    report(woken, higher_priority_woken);
    return given;
}

uint32_t kernel_semaphore_count(KernelSemaphore* semaphore) {
    if (sim::unwinding()) {
        return {};
    }
    machine()->self();
    return impl_of<SemaphoreImpl>(semaphore)->count;
}

uint32_t kernel_semaphore_max_count(KernelSemaphore* semaphore) {
    if (sim::unwinding()) {
        return {};
    }
    machine()->self();
    return impl_of<SemaphoreImpl>(semaphore)->max_count;
}

// A holder taking the mutex again only deepens recursion; three takes leave recursion at 3 and
// need three gives.
bool kernel_mutex_take_recursive(KernelSemaphore* mutex, KernelTick timeout) {
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = on_cpu();
    auto* s = impl_of<SemaphoreImpl>(mutex);
    KERNEL_ASSERT(s->kind == SemaphoreImpl::Kind::kRecursiveMutex && !m->in_isr());
    if (s->count == 0 && s->holder == m->current) {
        ++s->recursion;
        return true;
    }
    bool taken = semaphore_take(m, s, timeout);
    finish(m);
    return taken;
}

bool kernel_mutex_give_recursive(KernelSemaphore* mutex) {
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = on_cpu();
    auto* s = impl_of<SemaphoreImpl>(mutex);
    KERNEL_ASSERT(s->kind == SemaphoreImpl::Kind::kRecursiveMutex && !m->in_isr());
    if (s->count != 0 || s->holder != m->current) {
        return false;
    }
    // Returns true while levels remain, so only the outermost give frees the mutex.
    if (--s->recursion > 0) {
        return true;
    }
    ++s->recursion;  // semaphore_give releases the last level
    bool given = semaphore_give(m, s, nullptr);
    finish(m);
    return given;
}

// Null when the mutex is free or is held by code that ran before the scheduler started.
KernelTask* kernel_mutex_holder(KernelSemaphore* mutex) {
    if (sim::unwinding()) {
        return {};
    }
    machine()->self();
    auto* s = impl_of<SemaphoreImpl>(mutex);
    return s->holder != nullptr ? s->holder->handle : nullptr;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Holds the bits set so far. Each waiter describes its condition through its task's group_wait.
struct EventGroupImpl : sim::ObjectBase {
    KernelEventGroup* handle = nullptr;
    uint32_t bits = 0;
    WaitList waiters;
};

// Mask of the low kKernelEventGroupBits bits. Set, clear and wait assert that no bit above it is
// used.
constexpr uint32_t kEventBitsMask = (1u << kKernelEventGroupBits) - 1;

// With wait_all, every wanted bit must be set; otherwise any one is enough. For bits 0x5 and
// wanted 0x3, "any" is met through 0x1 and "all" is not.
bool condition_met(uint32_t bits, uint32_t wanted, bool wait_all) {
    return wait_all ? (bits & wanted) == wanted : (bits & wanted) != 0;
}

// Run later on the timer service task, so the ISR variants set and clear bits at task level, where
// waiters can be woken.
void pended_set_bits(void* group, uint32_t bits) {
    kernel_event_group_set_bits(static_cast<KernelEventGroup*>(group), bits);
}

void pended_clear_bits(void* group, uint32_t bits) {
    kernel_event_group_clear_bits(static_cast<KernelEventGroup*>(group), bits);
}

}  // namespace

KernelEventGroup* kernel_event_group_create_static(KernelEventGroup* block) {
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = on_cpu();
    KERNEL_ASSERT(block != nullptr);
    auto* g = m->adopt(new EventGroupImpl);
    g->handle = block;
    block->impl_ = g;
    return block;
}

void kernel_event_group_delete(KernelEventGroup* group) {
    if (sim::unwinding()) {
        return;
    }
    Machine* m = on_cpu();
    auto* g = impl_of<EventGroupImpl>(group);
    // Waiters are released with a timeout result, as the kernel does.
    while (!g->waiters.empty()) {
        // The loop ends only because each wake takes the task off the list. The woken task finds
        // satisfied unset and impl_ null, so it reports 0.
        m->wake(g->waiters.tasks.front(), sim::WakeReason::kTimeout);
    }
    group->impl_ = nullptr;
    m->release(g);
    finish(m);
}

uint32_t kernel_event_group_set_bits(KernelEventGroup* group, uint32_t bits) {
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = on_cpu();
    auto* g = impl_of<EventGroupImpl>(group);
    KERNEL_ASSERT((bits & ~kEventBitsMask) == 0);
    g->bits |= bits;
    uint32_t clear = 0;
    // A copy, because waking removes tasks from the live list during the loop.
    std::vector<Task*> waiters = g->waiters.tasks;
    for (Task* task : waiters) {
        sim::EventGroupWait* wait = task->group_wait;
        // Every waiter is tested against the bits before anything is cleared, so one waiter's
        // clear-on-exit cannot hide bits another was waiting for. For example, with bits 0x3 and
        // waiters on 0x1 (clear) and 0x2, both wake, and then 0x1 is cleared.
        if (wait != nullptr && condition_met(g->bits, wait->wanted, wait->wait_all)) {
            wait->satisfied = true;
            wait->result = g->bits;
            if (wait->clear_on_exit) {
                clear |= wait->wanted;
            }
            m->wake(task, sim::WakeReason::kEvent);
        }
    }
    g->bits &= ~clear;
    // Returns the bits left after the clear-on-exit bits are removed.
    uint32_t result = g->bits;
    finish(m);
    return result;
}

// Returns the bits as they were before clearing. Clearing cannot satisfy a waiter, so nobody is
// woken and no switch is considered.
uint32_t kernel_event_group_clear_bits(KernelEventGroup* group, uint32_t bits) {
    if (sim::unwinding()) {
        return {};
    }
    on_cpu();
    auto* g = impl_of<EventGroupImpl>(group);
    KERNEL_ASSERT((bits & ~kEventBitsMask) == 0);
    uint32_t before = g->bits;
    g->bits &= ~bits;
    return before;
}

bool kernel_event_group_set_bits_from_isr(KernelEventGroup* group, uint32_t bits,
                                          bool* higher_priority_woken) {
    if (sim::unwinding()) {
        return {};
    }
    // Deferred to the timer service task; the result of the pend call is passed through.
    return kernel_timer_pend_function_call_from_isr(pended_set_bits, group, bits,
                                                    higher_priority_woken);
}

bool kernel_event_group_clear_bits_from_isr(KernelEventGroup* group, uint32_t bits) {
    if (sim::unwinding()) {
        return {};
    }
    return kernel_timer_pend_function_call_from_isr(pended_clear_bits, group, bits, nullptr);
}

uint32_t kernel_event_group_get_bits(KernelEventGroup* group) {
    if (sim::unwinding()) {
        return {};
    }
    machine()->self();
    return impl_of<EventGroupImpl>(group)->bits;
}

uint32_t kernel_event_group_wait_bits(KernelEventGroup* group, uint32_t bits, bool clear_on_exit,
                                      bool wait_for_all, KernelTick timeout) {
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = on_cpu();
    auto* g = impl_of<EventGroupImpl>(group);
    KERNEL_ASSERT(bits != 0 && (bits & ~kEventBitsMask) == 0 && !m->in_isr());
    // Already met: returns the bits as they were before any clear-on-exit.
    if (condition_met(g->bits, bits, wait_for_all)) {
        uint32_t result = g->bits;
        if (clear_on_exit) {
            g->bits &= ~bits;
        }
        return result;
    }
    // Not met and timeout 0: returns the current bits, and the caller tests its condition itself.
    if (timeout == 0) {
        return g->bits;
    }
    // Lives on this task's stack. set_bits fills satisfied and result through group_wait while the
    // task is blocked, which is why group_wait is cleared straight after waking.
    sim::EventGroupWait wait{bits, wait_for_all, clear_on_exit, false, 0};
    Task* me = m->current;
    me->group_wait = &wait;
    m->block_current(&g->waiters, wake_tick_for(m, timeout));
    me->group_wait = nullptr;
    if (wait.satisfied) {
        return wait.result;
    }
    // The group may have been deleted while waiting; then there are no bits to report.
    return group->impl_ != nullptr ? g->bits : 0;
}

// ---------------------------------------------------------------------------------------------

namespace {

// A byte ring of capacity bytes whose positions wrap at capacity + 1, so storage is indexed from 0
// to capacity.
struct StreamImpl : sim::ObjectBase {
    KernelStreamBuffer* handle = nullptr;
    size_t capacity = 0;
    // How many bytes must be buffered before a blocked reader is woken; at least 1.
    size_t trigger = 1;
    uint8_t* storage = nullptr;
    size_t head = 0;
    size_t count = 0;
    WaitList reader;
    WaitList writer;

    size_t space() const { return capacity - count; }
    // Writes as much as fits and returns that count, so a full buffer writes 0.
    size_t write(const uint8_t* data, size_t length) {
        size_t n = std::min(length, space());
        for (size_t i = 0; i < n; ++i) {
            storage[(head + count + i) % (capacity + 1)] = data[i];
        }
        count += n;
        return n;
    }
    size_t read(uint8_t* data, size_t length) {
        size_t n = std::min(length, count);
        for (size_t i = 0; i < n; ++i) {
            data[i] = storage[(head + i) % (capacity + 1)];
        }
        head = (head + n) % (capacity + 1);
        count -= n;
        return n;
    }
};

// A reader is woken only once the buffered bytes reach the trigger; with trigger 4 and 3 bytes in,
// a blocked reader stays blocked.
size_t stream_write(Machine* m, StreamImpl* s, const void* data, size_t length, bool* woken) {
    size_t written = s->write(static_cast<const uint8_t*>(data), length);
    if (written > 0 && s->count >= s->trigger) {
        bool higher = wake_one(m, s->reader);
        report(higher, woken);
    }
    return written;
}

// Any read frees space, so the most urgent blocked writer is woken.
size_t stream_read(Machine* m, StreamImpl* s, void* data, size_t length, bool* woken) {
    size_t read = s->read(static_cast<uint8_t*>(data), length);
    if (read > 0) {
        bool higher = wake_one(m, s->writer);
        report(higher, woken);
    }
    return read;
}

}  // namespace

KernelStreamBuffer* kernel_stream_buffer_create_static(KernelStreamBuffer* block, size_t size,
                                                       size_t trigger_level, uint8_t* storage) {
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = on_cpu();
    KERNEL_ASSERT(block != nullptr && size > 0 && storage != nullptr && trigger_level <= size);
    auto* s = m->adopt(new StreamImpl);
    s->handle = block;
    s->capacity = size;
    // A trigger of 0 behaves as 1, so any byte can wake a reader.
    s->trigger = trigger_level == 0 ? 1 : trigger_level;
    s->storage = storage;
    block->impl_ = s;
    return block;
}

void kernel_stream_buffer_delete(KernelStreamBuffer* buffer) {
    if (sim::unwinding()) {
        return;
    }
    Machine* m = on_cpu();
    auto* s = impl_of<StreamImpl>(buffer);
    KERNEL_ASSERT(s->reader.empty() && s->writer.empty());
    buffer->impl_ = nullptr;
    m->release(s);
}

size_t kernel_stream_buffer_send(KernelStreamBuffer* buffer, const void* data, size_t length,
                                 KernelTick timeout) {
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = on_cpu();
    auto* s = impl_of<StreamImpl>(buffer);
    // Waits for room for the whole message, capped at capacity: with capacity 8 and length 20 it
    // waits for 8 free bytes. The wait's result is ignored, and whatever fits is written after a
    // timeout too.
    size_t required = std::min(length, s->capacity);
    if (timeout != 0 && length > 0) {
        wait_and_retry(m, s->writer, timeout, [&] { return s->space() >= required; });
    }
    size_t written = stream_write(m, s, data, length, nullptr);
    finish(m);
    return written;
}

size_t kernel_stream_buffer_send_from_isr(KernelStreamBuffer* buffer, const void* data,
                                          size_t length, bool* higher_priority_woken) {
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = on_cpu();
    return stream_write(m, impl_of<StreamImpl>(buffer), data, length, higher_priority_woken);
}

size_t kernel_stream_buffer_receive(KernelStreamBuffer* buffer, void* data, size_t length,
                                    KernelTick timeout) {
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = on_cpu();
    auto* s = impl_of<StreamImpl>(buffer);
    // Blocks at most once, and only when empty. Whatever is there after waking is read, which may
    // be nothing after a timeout.
    if (s->count == 0 && timeout != 0 && length > 0) {
        KERNEL_ASSERT(!m->in_isr());
        m->block_current(&s->reader, wake_tick_for(m, timeout));
    }
    size_t read = stream_read(m, s, data, length, nullptr);
    finish(m);
    return read;
}

size_t kernel_stream_buffer_receive_from_isr(KernelStreamBuffer* buffer, void* data, size_t length,
                                             bool* higher_priority_woken) {
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = on_cpu();
    return stream_read(m, impl_of<StreamImpl>(buffer), data, length, higher_priority_woken);
}

size_t kernel_stream_buffer_bytes_available(KernelStreamBuffer* buffer) {
    if (sim::unwinding()) {
        return {};
    }
    machine()->self();
    return impl_of<StreamImpl>(buffer)->count;
}

size_t kernel_stream_buffer_spaces_available(KernelStreamBuffer* buffer) {
    if (sim::unwinding()) {
        return {};
    }
    machine()->self();
    return impl_of<StreamImpl>(buffer)->space();
}

// Refused while any task is blocked on either side; otherwise the buffer is emptied in place.
bool kernel_stream_buffer_reset(KernelStreamBuffer* buffer) {
    if (sim::unwinding()) {
        return {};
    }
    on_cpu();
    auto* s = impl_of<StreamImpl>(buffer);
    if (!s->reader.empty() || !s->writer.empty()) {
        return false;
    }
    s->head = 0;
    s->count = 0;
    return true;
}
