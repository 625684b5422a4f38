// Run control, CPU hand-over between host threads, virtual time and the event scheduler.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine.h"

namespace sim {
namespace {

Machine* g_machine = nullptr;
thread_local Context* t_context = nullptr;
thread_local bool t_model_context = false;
std::thread::id g_controller_thread;

constexpr uint32_t kStackPattern = 0xA5A5A5A5u;
constexpr uintptr_t kStackGuardBytes = 16 * 1024;

size_t default_host_stack_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 2 * 1024 * 1024;
#else
    return 512 * 1024;
#endif
}

// Fills the unused part of the host stack with a pattern; called once at thread start.
__attribute__((noinline, no_sanitize("address", "thread"))) void paint_stack(Context* context) {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return;
    }
    void* address = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attributes, &address, &size);
    pthread_attr_destroy(&attributes);
    uintptr_t low = reinterpret_cast<uintptr_t>(address) + kStackGuardBytes;
    uintptr_t top =
        (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 2048) & ~uintptr_t{3};
    for (uintptr_t p = low; p < top; p += 4) {
        *reinterpret_cast<volatile uint32_t*>(p) = kStackPattern;
    }
    context->stack_low = low;
    context->stack_painted_top = top;
}

thread_local bool t_unwinding = false;

[[noreturn]] void exit_thread(Context* context) {
    exit_context_thread(context);
}

void* context_thread_main(void* argument) {
    auto* context = static_cast<Context*>(argument);
    Machine* m = g_machine;
    std::string short_name = context->name.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
    paint_stack(context);
    t_context = context;
    std::unique_lock<std::mutex> lock(m->big);
    context->lock = &lock;
    while (m->cpu_owner != context) {
        if (context->exit_requested) {
            exit_thread(context);
        }
        context->cv.wait(lock);
    }
    m->primask = context->primask;
    m->basepri = context->basepri;
    m->critical_nesting = context->critical_nesting;
    context->body();
    // Only the reset context may end; a task that returns is caught inside its body.
    context->finished = true;
    for (;;) {
        m->give_to_controller(StopReason::kReturned);
    }
}

}  // namespace

bool unwinding() {
    return t_unwinding;
}

void exit_context_thread(Context* context) {
    t_unwinding = true;
    context->lock->unlock();
    pthread_exit(nullptr);
}

Machine* machine_or_null() {
    return g_machine;
}

Machine* machine() {
    if (g_machine == nullptr) {
        std::fprintf(stderr, "kernel: called with no simulation running\n");
        std::abort();
    }
    return g_machine;
}

void set_machine(Machine* m) {
    g_machine = m;
}

const char* to_string(StopReason reason) {
    switch (reason) {
        case StopReason::kCondition:
            return "condition";
        case StopReason::kDeadline:
            return "deadline";
        case StopReason::kHalted:
            return "halted";
        case StopReason::kStopped:
            return "stopped";
        case StopReason::kIdle:
            return "idle";
        case StopReason::kReturned:
            return "returned";
    }
    return "?";
}

Machine::Machine(Options opts) : options(opts) {
    if (options.host_stack_bytes == 0) {
        options.host_stack_bytes = default_host_stack_bytes();
    }
    reset_context.name = "main";
    g_controller_thread = std::this_thread::get_id();
    if (options.watchdog_seconds > 0) {
        watchdog = std::thread([this] { run_watchdog(); });
    }
}

Machine::~Machine() {
    shutdown();
    for (ObjectBase* object : live_objects) {
        delete object;
    }
}

void Machine::boot(std::function<void()> entry) {
    std::unique_lock<std::mutex> lock(big);
    if (booted) {
        std::fprintf(stderr, "sim: boot() called twice\n");
        std::abort();
    }
    booted = true;
    reset_context.body = std::move(entry);
    paused = &reset_context;
    start_context(&reset_context, options.host_stack_bytes);
}

void Machine::start_context(Context* context, size_t stack_bytes) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack_bytes);
    int error = pthread_create(&context->thread, &attributes, context_thread_main, context);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        std::fprintf(stderr, "sim: cannot create a host thread for \"%s\": %s\n",
                     context->name.c_str(), std::strerror(error));
        std::abort();
    }
    context->thread_started = true;
}

StopReason Machine::run_until(const std::function<bool()>& condition, Nanoseconds deadline) {
    std::unique_lock<std::mutex> lock(big);
    g_controller_thread = std::this_thread::get_id();
    if (!booted) {
        std::fprintf(stderr, "sim: run before boot()\n");
        std::abort();
    }
    if (halted) {
        return StopReason::kHalted;
    }
    if (reset_context.finished && scheduler_state == KernelSchedulerStateNotStarted) {
        return StopReason::kReturned;
    }
    run_condition = condition ? &condition : nullptr;
    run_deadline = deadline;
    stop_requested = false;
    if (options.mode == Mode::kRealtime) {
        pace_wall = std::chrono::steady_clock::now();
        pace_virtual = now_;
    }
    Context* resume = paused;
    paused = nullptr;
    cpu_owner = resume;
    resume->cv.notify_one();
    controller_cv.wait(lock, [this] { return cpu_owner == nullptr; });
    run_condition = nullptr;
    // Exited threads of deleted tasks are collected here, where no context can be running.
    for (auto& task : tasks) {
        Context& c = task->context;
        if (c.finished && c.thread_started && !c.thread_joined &&
            pthread_tryjoin_np(c.thread, nullptr) == 0) {
            c.thread_joined = true;
        }
    }
    return stop_reason;
}

void Machine::request_stop() {
    stop_requested = true;
}

void Machine::shutdown() {
    {
        std::unique_lock<std::mutex> lock(big);
        if (shutting_down) {
            return;
        }
        shutting_down = true;
    }
    // One thread at a time: code that runs while a thread unwinds (destructors) may still touch
    // firmware memory, and must never race with another thread doing the same.
    auto leave = [this](Context& c) {
        if (!c.thread_started || c.thread_joined) {
            return;
        }
        {
            std::unique_lock<std::mutex> lock(big);
            c.exit_requested = true;
            c.cv.notify_all();
        }
        pthread_join(c.thread, nullptr);
        c.thread_joined = true;
    };
    leave(reset_context);
    for (auto& task : tasks) {
        leave(task->context);
    }
    watchdog_stop = true;
    watchdog_cv.notify_all();
    if (watchdog.joinable()) {
        watchdog.join();
    }
}

Context* Machine::self() const {
    progress.fetch_add(1, std::memory_order_relaxed);
    if (t_context == nullptr || cpu_owner != t_context) {
        if (t_context == nullptr && cpu_owner == nullptr &&
            std::this_thread::get_id() == g_controller_thread) {
            return nullptr;  // the controller, between runs
        }
        std::fprintf(stderr, "kernel: called from a host thread that does not own the CPU\n");
        std::abort();
    }
    return t_context;
}

bool Machine::on_cpu() const {
    return t_context != nullptr && cpu_owner == t_context;
}

void Machine::check_on_cpu(const char* operation) const {
    if (self() == nullptr) {
        std::fprintf(stderr, "kernel: %s needs a running context, not the controller\n", operation);
        std::abort();
    }
}

void Machine::switch_to(Context* next) {
    Context* me = t_context;
    me->primask = primask;
    me->basepri = basepri;
    me->critical_nesting = critical_nesting;
    cpu_owner = next;
    if (next != nullptr) {
        next->cv.notify_one();
    } else {
        controller_cv.notify_one();
    }
    while (cpu_owner != me) {
        if (me->exit_requested) {
            exit_thread(me);
        }
        me->cv.wait(*me->lock);
    }
    primask = me->primask;
    basepri = me->basepri;
    critical_nesting = me->critical_nesting;
}

void Machine::give_to_controller(StopReason reason) {
    stop_reason = reason;
    paused = t_context;
    switch_to(nullptr);
}

void Machine::halt(const char* message) {
    halted = true;
    halt_message = message != nullptr ? message : "";
    trace(TraceKind::kHalt, 0);
    stop_reason = StopReason::kHalted;
    paused = nullptr;
    Context* me = t_context;
    me->primask = true;
    cpu_owner = nullptr;
    controller_cv.notify_one();
    for (;;) {
        if (me->exit_requested) {
            exit_thread(me);
        }
        me->cv.wait(*me->lock);
    }
}

void Machine::trace(TraceKind kind, uint64_t id) {
    auto mix = [this](uint64_t value) {
        for (int i = 0; i < 8; ++i) {
            trace_hash ^= (value >> (8 * i)) & 0xFF;
            trace_hash *= 1099511628211ull;
        }
    };
    mix(now_);
    mix(static_cast<uint64_t>(kind));
    mix(id);
}

EventId Machine::schedule_at(Nanoseconds at, std::function<void()> action, int priority) {
    if (!on_cpu() && !(t_context == nullptr && cpu_owner == nullptr)) {
        std::fprintf(stderr, "sim: schedule_at from a host thread that does not own the CPU\n");
        std::abort();
    }
    Event event{std::max(at, now_), priority, ++event_seq};
    events.insert(event);
    event_actions.emplace(event.seq, std::make_pair(event, std::move(action)));
    return event.seq;
}

bool Machine::cancel(EventId id) {
    auto it = event_actions.find(id);
    if (it == event_actions.end()) {
        return false;
    }
    events.erase(it->second.first);
    event_actions.erase(it);
    return true;
}

void Machine::post_external(std::function<void()> action) {
    {
        std::lock_guard<std::mutex> lock(inbox_mutex);
        inbox.push_back(std::move(action));
    }
    inbox_cv.notify_all();
}

void Machine::drain_inbox() {
    std::vector<std::function<void()>> arrived;
    {
        std::lock_guard<std::mutex> lock(inbox_mutex);
        arrived.swap(inbox);
    }
    for (auto& action : arrived) {
        schedule_at(now_, std::move(action), 0);
    }
}

Nanoseconds Machine::next_wake_time() const {
    Nanoseconds next = kForever;
    if (!events.empty()) {
        next = events.begin()->at;
    }
    if (!delayed.empty() && suspend_depth == 0) {
        next = std::min(next, delayed.begin()->first * kNsPerMs);
    }
    return next;
}

void Machine::advance_to(Nanoseconds target) {
    for (;;) {
        Nanoseconds wake_at =
            (!delayed.empty() && suspend_depth == 0) ? delayed.begin()->first * kNsPerMs : kForever;
        Nanoseconds event_at = events.empty() ? kForever : events.begin()->at;
        Nanoseconds next = std::min(wake_at, event_at);
        if (next > target || next == kForever) {
            break;
        }
        now_ = std::max(now_, next);
        if (event_at <= wake_at) {
            Event event = *events.begin();
            events.erase(events.begin());
            auto node = event_actions.extract(event.seq);
            trace(TraceKind::kEvent, event.seq);
            t_model_context = true;
            node.mapped().second();
            t_model_context = false;
        } else {
            wake_due_tasks();
        }
    }
    now_ = std::max(now_, target);
}

bool Machine::controller_wants_control() {
    if (stop_requested) {
        stop_reason = StopReason::kStopped;
        return true;
    }
    if (now_ >= run_deadline) {
        stop_reason = StopReason::kDeadline;
        return true;
    }
    if (run_condition != nullptr && (*run_condition)()) {
        stop_reason = StopReason::kCondition;
        return true;
    }
    return false;
}

void Machine::idle_step() {
    drain_inbox();
    if (controller_wants_control()) {
        give_to_controller(stop_reason);
        return;
    }
    if (!events.empty() && events.begin()->at <= now_) {
        advance_to(now_);
    }
    take_interrupts();
    preempt_if_needed();
    if (highest_ready() != nullptr) {
        reschedule_from_current(true);
        return;
    }
    Nanoseconds next = next_wake_time();
    Nanoseconds target = std::min(next, run_deadline);
    if (options.mode == Mode::kRealtime) {
        auto wall_target = target == kForever
                               ? std::chrono::steady_clock::time_point::max()
                               : pace_wall + std::chrono::nanoseconds(target - pace_virtual);
        std::unique_lock<std::mutex> inbox_lock(inbox_mutex);
        bool arrived = inbox_cv.wait_until(inbox_lock, wall_target,
                                           [this] { return !inbox.empty() || stop_requested; });
        if (arrived) {
            auto elapsed = std::chrono::steady_clock::now() - pace_wall;
            Nanoseconds wall_now =
                pace_virtual +
                std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
            inbox_lock.unlock();
            advance_to(std::min(std::max(wall_now, now_), target));
            return;
        }
    } else if (target == kForever) {
        if (!options.idle_waits_for_input) {
            give_to_controller(StopReason::kIdle);
            return;
        }
        std::unique_lock<std::mutex> inbox_lock(inbox_mutex);
        inbox_cv.wait(inbox_lock, [this] { return !inbox.empty() || stop_requested; });
        return;
    }
    advance_to(target);
    take_interrupts();
    preempt_if_needed();
}

void Machine::busy_wait_step() {
    Context* me = self();
    if (me == nullptr) {
        advance_to(now_ + options.busy_step);  // the controller polling a model between runs
        return;
    }
    uint64_t tick_before = tick64();
    advance_to(now_ + options.busy_step);
    if (stop_requested || now_ >= run_deadline) {
        give_to_controller(stop_requested ? StopReason::kStopped : StopReason::kDeadline);
    }
    if (t_model_context) {
        return;
    }
    take_interrupts();
    if (in_isr() || current == nullptr || !can_switch_now()) {
        return;
    }
    if (tick64() != tick_before && !ready[current->priority].empty()) {
        reschedule_from_current(true);  // time slice among equals
        return;
    }
    preempt_if_needed();
}

void Machine::take_interrupts() {
    if (primask || t_model_context || pending_irqs == 0) {
        return;
    }
    for (;;) {
        int best = -1;
        for (uint32_t i = 0; i < kCpuInterruptCount; ++i) {
            const Irq& irq = irqs[i];
            if (irq.pending && irq.enabled && irq.handler != nullptr &&
                (best < 0 || irq.priority < irqs[best].priority)) {
                best = static_cast<int>(i);
            }
        }
        if (best < 0) {
            return;
        }
        uint32_t priority = irqs[best].priority;
        if (basepri != 0 && priority >= basepri) {
            return;
        }
        if (in_isr()) {
            uint32_t running = exception_stack.back() - kCpuFirstExternalException;
            if (priority >= irqs[running].priority) {
                return;
            }
        }
        set_irq_pending(static_cast<uint32_t>(best), false);
        exception_stack.push_back(kCpuFirstExternalException + best);
        trace(TraceKind::kIrq, static_cast<uint64_t>(best));
        irqs[best].handler();
        exception_stack.pop_back();
        if (!in_isr() && yield_pending) {
            preempt_if_needed();
        }
    }
}

void Machine::kernel_assert(bool condition, const char* file, int line) {
    if (!condition) {
        kernel_hook_assert_failed(file, line);
    }
}

void Machine::note_running(const std::string& name) {
    std::lock_guard<std::mutex> lock(watchdog_mutex);
    running_name = name;
}

void Machine::run_watchdog() {
    uint64_t last_progress = progress.load();
    unsigned stalled_seconds = 0;
    bool reported = false;
    std::unique_lock<std::mutex> lock(watchdog_mutex);
    while (!watchdog_stop) {
        watchdog_cv.wait_for(lock, std::chrono::seconds(1));
        uint64_t seen = progress.load();
        if (seen != last_progress) {
            last_progress = seen;
            stalled_seconds = 0;
            reported = false;
            continue;
        }
        if (++stalled_seconds >= options.watchdog_seconds && !reported) {
            std::fprintf(stderr,
                         "sim watchdog: \"%s\" has held the CPU for %u s of wall time without a "
                         "kernel call\n",
                         running_name.c_str(), stalled_seconds);
            reported = true;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The public Simulation object.

namespace {
Simulation* g_simulation = nullptr;
}

struct Simulation::Impl {
    explicit Impl(Options options) : machine(options) {}
    Machine machine;
};

Simulation::Simulation(Options options) {
    if (g_machine != nullptr) {
        std::fprintf(stderr, "sim: only one simulation may exist at a time\n");
        std::abort();
    }
    impl_ = std::make_unique<Impl>(options);
    g_machine = &impl_->machine;
    g_simulation = this;
}

Simulation::~Simulation() {
    impl_->machine.shutdown();
    impl_.reset();
    g_machine = nullptr;
    g_simulation = nullptr;
}

Simulation* Simulation::current() {
    return g_simulation;
}

void Simulation::boot(std::function<void()> entry) {
    impl_->machine.boot(std::move(entry));
}

StopReason Simulation::run_until(const std::function<bool()>& condition, Nanoseconds deadline) {
    return impl_->machine.run_until(condition, deadline);
}

StopReason Simulation::run_for(Nanoseconds duration) {
    Nanoseconds deadline = impl_->machine.now() + duration;
    return impl_->machine.run_until(nullptr, deadline);
}

Nanoseconds Simulation::now() const {
    return impl_->machine.now();
}
uint32_t Simulation::tick() const {
    return static_cast<uint32_t>(impl_->machine.tick64());
}
Mode Simulation::mode() const {
    return impl_->machine.options.mode;
}
bool Simulation::halted() const {
    return impl_->machine.halted;
}
const std::string& Simulation::halt_message() const {
    return impl_->machine.halt_message;
}
uint64_t Simulation::trace_hash() const {
    return impl_->machine.trace_hash;
}
uint64_t Simulation::context_switches() const {
    return impl_->machine.switches;
}

EventId Simulation::schedule_at(Nanoseconds at, std::function<void()> action, int priority) {
    return impl_->machine.schedule_at(at, std::move(action), priority);
}

EventId Simulation::schedule_after(Nanoseconds delay, std::function<void()> action, int priority) {
    return impl_->machine.schedule_at(impl_->machine.now() + delay, std::move(action), priority);
}

bool Simulation::cancel(EventId id) {
    return impl_->machine.cancel(id);
}
void Simulation::post_external(std::function<void()> action) {
    impl_->machine.post_external(std::move(action));
}
void Simulation::request_stop() {
    impl_->machine.request_stop();
}

}  // namespace sim
