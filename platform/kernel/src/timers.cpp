// Software timers and deferred function calls, run by the timer service task "TimersSrv".
#include <cstring>

#include "machine.h"

using sim::machine;
using sim::Machine;

namespace sim {

// State behind a KernelTimer handle, reached through handle->impl_. seq is 0 while the timer is
// not listed; otherwise (expiry, seq) is its key in m->timer_list and seq is its key in
// m->timer_by_seq.
struct TimerImpl : ObjectBase {
    KernelTimer* handle = nullptr;
    std::string name;
    KernelTick period = 0;
    bool auto_reload = false;
    void* id = nullptr;
    KernelTimerCallback callback = nullptr;
    bool active = false;
    uint64_t expiry = 0;
    // Taken from a counter that only grows, so it is unique per arm. Among timers with equal
    // expiry, the pair puts earlier arms first.
    uint64_t seq = 0;
};

namespace {

enum class Command : uint8_t { kStart, kStop, kChangePeriod, kDelete, kPendFunction };

// Copied by value into the timer queue. issued_tick is taken when the command is sent, so start
// and change-period count from the call, not from when the service task gets to it. Example: start
// at tick 100 with period 50, processed at tick 103, expires at 150.
struct TimerCommand {
    Command command;
    KernelTimer* timer;
    uint64_t issued_tick;
    uint32_t value;
    KernelPendedFunction function;
    void* parameter1;
};

// Safe to call on an unlisted timer: seq 0 skips the erase.
void disarm(Machine* m, TimerImpl* t) {
    if (t->seq != 0) {
        m->timer_list.erase({t->expiry, t->seq});
        m->timer_by_seq.erase(t->seq);
        t->seq = 0;
    }
    t->active = false;
}

// Disarms first, so a timer never holds two entries in timer_list.
void arm(Machine* m, TimerImpl* t, uint64_t expiry) {
    disarm(m, t);
    t->expiry = expiry;
    t->seq = ++m->timer_seq;
    t->active = true;
    m->timer_list.insert({expiry, t->seq});
    m->timer_by_seq[t->seq] = t;
}

// Asserts that the handle and its TimerImpl point at each other.
TimerImpl* impl_of(KernelTimer* timer) {
    KERNEL_ASSERT(timer != nullptr && timer->impl_ != nullptr);
    auto* t = static_cast<TimerImpl*>(timer->impl_);
    KERNEL_ASSERT(t->handle == timer);
    return t;
}

void process(Machine* m, const TimerCommand& c) {
    if (c.command == Command::kPendFunction) {
        c.function(c.parameter1, c.value);
        return;
    }
    if (c.timer->impl_ == nullptr) {
        return;  // deleted by an earlier command
    }
    TimerImpl* t = impl_of(c.timer);
    switch (c.command) {
        case Command::kStart:
            arm(m, t, c.issued_tick + t->period);
            break;
        case Command::kStop:
            disarm(m, t);
            break;
        case Command::kChangePeriod:
            // The new period travels in value; the timer is re-armed from the issue tick with it.
            t->period = c.value;
            arm(m, t, c.issued_tick + t->period);
            break;
        case Command::kDelete:
            disarm(m, t);
            // A null impl_ marks the handle deleted, so commands for it still in the queue are
            // dropped at the check above.
            c.timer->impl_ = nullptr;
            m->release(t);
            break;
        case Command::kPendFunction:
            break;
    }
}

// Precondition: timer_list is not empty. The timer is re-armed before its callback runs, so the
// callback sees it active. Example: period 10, expiry 100, service task runs at 125: it fires at
// 100, 110 and 120 in turn, then waits for 130.
void fire_first(Machine* m) {
    TimerImpl* t = m->timer_by_seq.at(m->timer_list.begin()->second);
    uint64_t expiry = t->expiry;
    disarm(m, t);
    if (t->auto_reload) {
        // Re-armed from the expiry, not from now: missed periods are caught up one by one.
        arm(m, t, expiry + t->period);
    }
    t->callback(t->handle);
}

// Returns whether the command was queued. ISR callers use the non-blocking ISR send. Before the
// scheduler starts, the wait is forced to 0 because nothing can block yet.
bool send_command(Command command, KernelTimer* timer, uint32_t value,
                  KernelPendedFunction function, void* parameter1, KernelTick wait, bool from_isr,
                  bool* woken) {
    Machine* m = machine();
    m->check_on_cpu("a timer command");
    m->ensure_timer_queue();
    TimerCommand c{command, timer, m->tick64(), value, function, parameter1};
    if (from_isr) {
        return kernel_queue_send_from_isr(&m->timer_queue_block, &c, woken);
    }
    if (m->scheduler_state == KernelSchedulerStateNotStarted) {
        wait = 0;
    }
    return kernel_queue_send(&m->timer_queue_block, &c, wait);
}

}  // namespace

// Created lazily on the first command, with storage for kKernelTimerQueueLength commands.
void Machine::ensure_timer_queue() {
    if (timer_queue_block.impl_ != nullptr) {
        return;
    }
    timer_queue_storage.assign(kKernelTimerQueueLength * sizeof(TimerCommand), 0);
    kernel_queue_create_static(&timer_queue_block, kKernelTimerQueueLength, sizeof(TimerCommand),
                               timer_queue_storage.data());
}

void timer_service_entry(void*) {
    for (;;) {
        Machine* m = machine();
        // Fires every timer that is due, earliest first, before it looks at commands.
        while (!m->timer_list.empty() && m->timer_list.begin()->first <= m->tick64()) {
            fire_first(m);
        }
        KernelTick wait = kKernelWaitForever;
        if (!m->timer_list.empty()) {
            // Waits no longer than the next expiry. A timeout comes back as a failed receive, and
            // the loop goes round to fire.
            wait = static_cast<KernelTick>(m->timer_list.begin()->first - m->tick64());
        }
        TimerCommand command{};
        if (kernel_queue_receive(&m->timer_queue_block, &command, wait)) {
            process(m, command);
        }
    }
}

}  // namespace sim

using sim::TimerImpl;

// Creates the timer dormant: nothing is armed until a start command is processed. While unwinding
// it returns null.
KernelTimer* kernel_timer_create_static(KernelTimer* block, const char* name, KernelTick period,
                                        bool auto_reload, void* id, KernelTimerCallback callback) {
    if (sim::unwinding()) {
        return {};
    }
    Machine* m = machine();
    m->check_on_cpu("kernel_timer_create_static");
    KERNEL_ASSERT(block != nullptr && callback != nullptr && period > 0);
    auto* t = m->adopt(new TimerImpl);
    t->handle = block;
    t->name = name != nullptr ? name : "";
    t->period = period;
    t->auto_reload = auto_reload;
    t->id = id;
    t->callback = callback;
    block->impl_ = t;
    return block;
}

void* kernel_timer_id(KernelTimer* timer) {
    if (sim::unwinding()) {
        return {};
    }
    return sim::impl_of(timer)->id;
}

bool kernel_timer_start(KernelTimer* timer, KernelTick wait) {
    if (sim::unwinding()) {
        return {};
    }
    // Called only for its assertions on the handle.
    sim::impl_of(timer);
    return sim::send_command(sim::Command::kStart, timer, 0, nullptr, nullptr, wait, false,
                             nullptr);
}

bool kernel_timer_reset(KernelTimer* timer, KernelTick wait) {
    if (sim::unwinding()) {
        return {};
    }
    // Identical to start: the timer is re-armed from the current tick, wherever it stood.
    return kernel_timer_start(timer, wait);
}

bool kernel_timer_stop(KernelTimer* timer, KernelTick wait) {
    if (sim::unwinding()) {
        return {};
    }
    sim::impl_of(timer);
    return sim::send_command(sim::Command::kStop, timer, 0, nullptr, nullptr, wait, false, nullptr);
}

bool kernel_timer_change_period(KernelTimer* timer, KernelTick period, KernelTick wait) {
    if (sim::unwinding()) {
        return {};
    }
    sim::impl_of(timer);
    KERNEL_ASSERT(period > 0);
    return sim::send_command(sim::Command::kChangePeriod, timer, period, nullptr, nullptr, wait,
                             false, nullptr);
}

bool kernel_timer_delete(KernelTimer* timer, KernelTick wait) {
    if (sim::unwinding()) {
        return {};
    }
    sim::impl_of(timer);
    return sim::send_command(sim::Command::kDelete, timer, 0, nullptr, nullptr, wait, false,
                             nullptr);
}

bool kernel_timer_start_from_isr(KernelTimer* timer, bool* higher_priority_woken) {
    if (sim::unwinding()) {
        return {};
    }
    sim::impl_of(timer);
    return sim::send_command(sim::Command::kStart, timer, 0, nullptr, nullptr, 0, true,
                             higher_priority_woken);
}

bool kernel_timer_stop_from_isr(KernelTimer* timer, bool* higher_priority_woken) {
    if (sim::unwinding()) {
        return {};
    }
    sim::impl_of(timer);
    return sim::send_command(sim::Command::kStop, timer, 0, nullptr, nullptr, 0, true,
                             higher_priority_woken);
}

bool kernel_timer_is_active(KernelTimer* timer) {
    if (sim::unwinding()) {
        return {};
    }
    machine()->self();
    return sim::impl_of(timer)->active;
}

KernelTick kernel_timer_period(KernelTimer* timer) {
    if (sim::unwinding()) {
        return {};
    }
    return sim::impl_of(timer)->period;
}

// The function runs on the timer service task, in queue order with timer commands. No timer is
// involved.
bool kernel_timer_pend_function_call(KernelPendedFunction function, void* parameter1,
                                     uint32_t parameter2, KernelTick wait) {
    if (sim::unwinding()) {
        return {};
    }
    KERNEL_ASSERT(function != nullptr);
    return sim::send_command(sim::Command::kPendFunction, nullptr, parameter2, function, parameter1,
                             wait, false, nullptr);
}

bool kernel_timer_pend_function_call_from_isr(KernelPendedFunction function, void* parameter1,
                                              uint32_t parameter2, bool* higher_priority_woken) {
    if (sim::unwinding()) {
        return {};
    }
    KERNEL_ASSERT(function != nullptr);
    return sim::send_command(sim::Command::kPendFunction, nullptr, parameter2, function, parameter1,
                             0, true, higher_priority_woken);
}
