// Run control, the CPU's hand-over between fibers, virtual time and the event scheduler.
#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "machine.h"
#include "stack_guard.h"

namespace sim {

// Set true by leave() just before a forced unwind starts, and cleared in context_main once the
// unwind has landed at the context's exit point; each new Machine clears it again.
bool g_unwinding = false;

namespace {

// The one machine that the kernel entry points work on; the Simulation constructor sets it and its
// destructor clears it, and machine() aborts while it is null.
Machine* g_machine = nullptr;
// True only while advance_to runs an event's action; take_interrupts and busy_wait_step check it,
// so model code never takes an interrupt or switches tasks.
bool g_model_context = false;

// Host stacks are larger than the chip's: 64-bit code and sanitizers need more. A task's area is
// its own stack times this factor, so that the share of the area it used is the share of its own
// stack it would have used.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kHostStackFactor = 512;
// Floor for a task's host stack: a small task's scaled depth would be too little for host code.
constexpr size_t kMinHostStackBytes = 256 * 1024;
// Host stack for the reset context, used unless options.host_stack_bytes sets a size for every
// context.
constexpr size_t kResetStackBytes = 4 * 1024 * 1024;
#else
constexpr size_t kHostStackFactor = 128;
constexpr size_t kMinHostStackBytes = 64 * 1024;
constexpr size_t kResetStackBytes = 1024 * 1024;
#endif

// Entry point that each fiber runs on its first switch; the argument is the Context that
// start_context handed to the Fiber.
void enter_context(void* argument) {
    auto* context = static_cast<Context*>(argument);
    g_machine->context_main(context);
}

// Eight bytes including the terminator, copied whole into exception_class so that every forced
// unwind from leave() carries this class tag.
constexpr char kUnwindClass[8] = {'O', 'S', 'T', 'R', 's', 'i', 'm', '\0'};

// The unwind exception lives inside its Context, so there is nothing to free when the unwinder
// lets it go.
void forget_unwind(_Unwind_Reason_Code, _Unwind_Exception*) {}

// Runs every frame's clean-ups up to the context's entry, then lands there.
_Unwind_Reason_Code stop_at_context_entry(int, _Unwind_Action actions, _Unwind_Exception_Class,
                                          _Unwind_Exception*, _Unwind_Context* frame,
                                          void* parameter) {
    // Called for each frame in turn; returning _URC_NO_REASON lets that frame's clean-ups run and
    // the unwind go on.
    auto* context = static_cast<Context*>(parameter);
    // A frame whose CFA has reached unwind_base, the frame address context_main recorded, or the
    // end of the stack means the firmware's frames are done: jump to context_main's setjmp instead
    // of unwinding further.
    if ((actions & _UA_END_OF_STACK) != 0 || _Unwind_GetCFA(frame) >= context->unwind_base) {
        std::longjmp(context->exit_landing, 1);
    }
    return _URC_NO_REASON;
}

}  // namespace

// Unlike machine(), returns null instead of aborting when no simulation exists.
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

// Overwrites the global with no check that another machine is in place.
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
    // Reached only for a value outside the enumerators.
    return "?";
}

// The constructing thread is the first controller thread; run_until and shutdown claim the calling
// thread again. The globals are reset in case an earlier machine left them set, and the watchdog
// thread starts only when watchdog_seconds is positive.
Machine::Machine(Options opts) : options(opts), controller_thread(std::this_thread::get_id()) {
    reset_context.name = "main";
    g_model_context = false;
    g_unwinding = false;
    if (options.watchdog_seconds > 0) {
        watchdog = std::thread([this] { run_watchdog(); });
    }
}

Machine::~Machine() {
    // shutdown returns at once if it has already run, as it has when Simulation's destructor
    // called it first; the objects still in live_objects are deleted after it.
    shutdown();
    for (ObjectBase* object : live_objects) {
        delete object;
    }
}

// The reset context gets the entry function and becomes the paused context, so the first run_until
// resumes it; its fiber is created here but context_main runs only on that first switch.
void Machine::boot(std::function<void()> entry) {
    if (booted) {
        std::fprintf(stderr, "sim: boot() called twice\n");
        std::abort();
    }
    booted = true;
    reset_context.body = std::move(entry);
    paused = &reset_context;
    start_context(&reset_context,
                  options.host_stack_bytes != 0 ? options.host_stack_bytes : kResetStackBytes);
}

// Example: a 256-word task gives 256*4*128 = 131072 bytes in a plain build and 524288 under a
// sanitizer; a 64-word task gives 32768, below the floor, so it gets 65536.
size_t Machine::task_stack_bytes(uint32_t depth_words) const {
    if (options.host_stack_bytes != 0) {
        return options.host_stack_bytes;
    }
    return std::max(kMinHostStackBytes, size_t{depth_words} * 4 * kHostStackFactor);
}

void Machine::start_context(Context* context, size_t stack_bytes) {
    // Replacing the unique_ptr destroys any fiber the context had before.
    context->fiber = std::make_unique<Fiber>(stack_bytes, &enter_context, context);
}

void Machine::context_main(Context* context) {
    // started tells unwind() that this stack holds frames worth unwinding.
    context->started = true;
    // A fiber cannot free its own stack, so the stacks of contexts that exited are freed by
    // whichever context runs next.
    release_gone();
    // setjmp returns 0 on entry; the longjmp from leave() or the stop function returns 1 here,
    // skipping the body and falling to the exit path below.
    if (setjmp(context->exit_landing) == 0) {
        context->unwind_base = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        // A context asked to exit before its first run skips its body and goes straight to the
        // exit path.
        if (!context->exit_requested) {
            // The interrupt mask state saved in the context becomes the CPU's before its code
            // runs; switch_to keeps the two in step from then on.
            primask = context->primask;
            basepri = context->basepri;
            critical_nesting = context->critical_nesting;
            context->body();
            // Only the reset context may end; a task that returns is caught inside its body.
            context->finished = true;
            // The reset context never returns past this point; each resume reports kReturned
            // again, and run_until reports it without resuming once the scheduler has not started.
            for (;;) {
                give_to_controller(StopReason::kReturned);
            }
        }
    }
    g_unwinding = false;
    // The context is queued for release rather than freed here because this code still runs on its
    // stack.
    context->gone = true;
    gone_contexts.push_back(context);
    // after_leaving is the context that asked for the unwind, or null for the controller; the
    // switch below never returns.
    Context* then = after_leaving;
    running = then;
    Fiber::leave_for(*context->fiber, fiber_of(then));
    std::abort();
}

// Must run on the context's own fiber. The forced unwind runs each frame's destructors and ends in
// the stop function's longjmp; if it returns instead, the longjmp below still reaches the exit
// path without clean-ups.
void Machine::leave(Context* context, Context* then) {
    after_leaving = then;
    g_unwinding = true;
    context->unwind_exception.exception_cleanup = &forget_unwind;
    std::memcpy(&context->unwind_exception.exception_class, kUnwindClass, sizeof(kUnwindClass));
    _Unwind_ForcedUnwind(&context->unwind_exception, &stop_at_context_entry, context);
    std::longjmp(context->exit_landing, 1);  // no unwind information: leave the frames as they are
}

// running is set before the switch so that code on next sees itself as running; when another
// context later switches back, this frame restores running to me.
void Machine::resume(Context* next) {
    Context* me = running;
    running = next;
    Fiber::switch_to(fiber_of(me), fiber_of(next));
    running = me;
    // Whoever switched back here may have left a context in gone_contexts; its stack is free to
    // release now.
    release_gone();
    if (me != nullptr && me->exit_requested) {
        // unwind() resumes a switched-out context only to make it leave, so the exit request is
        // honoured as soon as it gets the CPU.
        leave(me, after_leaving);
    }
}

// Runs `context` (switched out) just long enough to unwind its frames, then comes back.
void Machine::unwind(Context* context) {
    // A context with no fiber or that has already gone needs nothing.
    if (context->fiber == nullptr || context->gone) {
        return;
    }
    // A context that never started has no frames, and one whose stack overflowed cannot be unwound
    // safely, so its fiber is just dropped without running destructors.
    if (!context->started || context->stack_lost) {
        context->gone = true;
        context->fiber.reset();
        return;
    }
    context->exit_requested = true;
    // The context unwinds on its own stack and then switches back to the caller recorded here.
    after_leaving = running;
    resume(context);
}

void Machine::release_gone() {
    if (gone_contexts.empty()) {
        return;
    }
    for (Context* context : gone_contexts) {
        context->fiber.reset();
    }
    gone_contexts.clear();
}

// The context is only marked; run_until unwinds it after control is back with the controller.
void Machine::request_exit(Context* context) {
    context->exit_requested = true;
    exit_requests.push_back(context);
}

void Machine::unwind_exited() {
    // Requests are unwound last first, one at a time, each returning to the controller before the
    // next.
    while (!exit_requests.empty()) {
        Context* context = exit_requests.back();
        exit_requests.pop_back();
        unwind(context);
    }
}

// The controller is represented by a null running context. This call switches into the paused
// context and returns only when some context hands the CPU back via give_to_controller or halt;
// stop_reason then says why.
StopReason Machine::run_until(const std::function<bool()>& condition, Nanoseconds deadline) {
    controller_thread = std::this_thread::get_id();
    if (!booted) {
        std::fprintf(stderr, "sim: run before boot()\n");
        std::abort();
    }
    // Once halted, paused is null and there is nothing to resume.
    if (halted) {
        return StopReason::kHalted;
    }
    if (reset_context.finished && scheduler_state == KernelSchedulerStateNotStarted) {
        return StopReason::kReturned;
    }
    controller.adopt_calling_thread();
    // Task stacks are guarded before any firmware code runs in this call.
    guard_task_stacks();
    // run_condition points at the caller's function and is valid only for this call, so it is
    // cleared again before returning.
    run_condition = condition ? &condition : nullptr;
    run_deadline = deadline;
    stop_requested = false;
    // In realtime mode virtual time is anchored to the wall clock at each run's start, so time
    // spent outside run_until is not caught up.
    if (options.mode == Mode::kRealtime) {
        pace_wall = std::chrono::steady_clock::now();
        pace_virtual = now_;
    }
    Context* next = paused;
    paused = nullptr;
    cpu_owner = next;
    resume(next);
    run_condition = nullptr;
    unwind_exited();
    return stop_reason;
}

// Only sets a flag; controller_wants_control, busy_wait_step and the idle waits' predicates pick
// it up.
void Machine::request_stop() {
    stop_requested = true;
}

// Idempotent. Exit requests are dropped because every context is unwound here anyway: the reset
// context first, then tasks in list order, and only then are all the fibers freed.
void Machine::shutdown() {
    if (shutting_down) {
        return;
    }
    shutting_down = true;
    controller_thread = std::this_thread::get_id();
    controller.adopt_calling_thread();
    // One context at a time, each on its own stack: code that runs while frames unwind
    // (destructors) may still touch firmware memory.
    exit_requests.clear();
    unwind(&reset_context);
    for (auto& task : tasks) {
        unwind(&task->context);
    }
    reset_context.fiber.reset();
    for (auto& task : tasks) {
        task->context.fiber.reset();
    }
    // The watchdog wakes on this notify rather than at its next one-second timeout.
    watchdog_stop = true;
    watchdog_cv.notify_all();
    if (watchdog.joinable()) {
        watchdog.join();
    }
}

Context* Machine::self() const {
    // Only this thread writes the counter; the watchdog merely watches it move.
    progress.store(progress.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // Returns null when the controller itself calls; firmware calls from another host thread or
    // from a context that does not own the CPU abort.
    if (std::this_thread::get_id() != controller_thread || running != cpu_owner) {
        std::fprintf(stderr, "kernel: called from a host thread that does not own the CPU\n");
        std::abort();
    }
    return running;
}

// Same check as self() without aborting or counting progress; false for the controller.
bool Machine::on_cpu() const {
    return running != nullptr && running == cpu_owner &&
           std::this_thread::get_id() == controller_thread;
}

// Controller calls (null self) are rejected as well as calls from the wrong thread.
void Machine::check_on_cpu(const char* operation) const {
    if (self() == nullptr) {
        std::fprintf(stderr, "kernel: %s needs a running context, not the controller\n", operation);
        std::abort();
    }
}

// me must not be null. The interrupt mask state is saved into me before the switch and reloaded
// once me is resumed, so each context keeps its own primask, basepri and nesting depth.
void Machine::switch_to(Context* next) {
    Context* me = running;
    me->primask = primask;
    me->basepri = basepri;
    me->critical_nesting = critical_nesting;
    cpu_owner = next;
    resume(next);
    primask = me->primask;
    basepri = me->basepri;
    critical_nesting = me->critical_nesting;
}

// paused records this context so the next run_until resumes it where it stopped.
void Machine::give_to_controller(StopReason reason) {
    stop_reason = reason;
    paused = running;
    switch_to(nullptr);
}

// The context is left with interrupts masked and no CPU owner, and paused is cleared so run_until
// never resumes it. It comes back only when shutdown unwinds it, and then resume's exit check
// leaves before reaching the abort.
void Machine::halt(const char* message) {
    halted = true;
    halt_message = message != nullptr ? message : "";
    trace(TraceKind::kHalt, 0);
    stop_reason = StopReason::kHalted;
    paused = nullptr;
    running->primask = true;
    cpu_owner = nullptr;
    // Resumed only to leave the simulation.
    resume(nullptr);
    std::abort();
}

void Machine::report_stack_overflow(Context* context) {
    // stack_lost makes unwind() drop this context's fiber instead of running frames on the
    // overflowed stack.
    context->stack_lost = true;
    kernel_hook_stack_overflow(context->task != nullptr ? context->task->handle : nullptr,
                               context->name.c_str());
    halt("stack overflow");
}

namespace {

// The 64-bit FNV prime; make_prime_powers fills powers[i] with the prime to the i-th power, modulo
// 2^64, for i from 0 to 8.
constexpr uint64_t kFnvPrime = 1099511628211ull;

constexpr std::array<uint64_t, 9> make_prime_powers() {
    std::array<uint64_t, 9> powers{};
    powers[0] = 1;
    for (size_t i = 1; i < powers.size(); ++i) {
        powers[i] = powers[i - 1] * kFnvPrime;
    }
    return powers;
}

constexpr std::array<uint64_t, 9> kFnvPrimePowers = make_prime_powers();

// FNV-1a over the value's eight bytes, lowest first. A zero byte leaves the hash unchanged before
// its multiplication, so the zero bytes at the top of a value (most of an id or a kind) fold into
// one multiplication by a power of the prime: the same hash in far fewer steps.
uint64_t fnv_mix(uint64_t hash, uint64_t value) {
    // Counts the bytes up to the highest non-zero one: 0x1234 has 51 leading zero bits, so
    // (64-51+7)/8 = 2 bytes are mixed and the result is multiplied by the sixth power for the six
    // zero bytes; 0 mixes no bytes and multiplies by the eighth power.
    const int significant = value == 0 ? 0 : (64 - std::countl_zero(value) + 7) / 8;
    for (int i = 0; i < significant; ++i) {
        hash ^= (value >> (8 * i)) & 0xFF;
        hash *= kFnvPrime;
    }
    return hash * kFnvPrimePowers[8 - significant];
}

}  // namespace

// Folds the virtual time, the kind and the id of each traced step into trace_hash, so two runs
// that take the same steps at the same times end with the same hash.
void Machine::trace(TraceKind kind, uint64_t id) {
    trace_hash = fnv_mix(fnv_mix(fnv_mix(trace_hash, now_), static_cast<uint64_t>(kind)), id);
}

// Only the controller thread, while the running context owns the CPU, may schedule; posts from
// other threads go through post_external.
EventId Machine::schedule_at(Nanoseconds at, std::function<void()> action, int priority) {
    if (std::this_thread::get_id() != controller_thread || running != cpu_owner) {
        std::fprintf(stderr, "sim: schedule_at from a host thread that does not own the CPU\n");
        std::abort();
    }
    // A time in the past is raised to now_, so an event never runs before the current time; the
    // sequence number is fresh for every event and doubles as its id.
    Event event{std::max(at, now_), priority, ++event_seq};
    events.push(event, std::move(action));
    return event.seq;
}

bool Machine::cancel(EventId id) {
    return events.cancel(id);
}

namespace {

int64_t wall_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Process-wide, so that an I/O thread may note an exchange while a simulation is replaced.
std::atomic<int64_t> g_outside_activity_wall{std::numeric_limits<int64_t>::min() / 2};

}  // namespace

// A window of zero turns pacing for peers off. The initial activity time of min/2 keeps the
// subtraction from overflowing and reads as long ago; with a 5 ms window and activity 2 ms ago
// this is true.
bool Machine::outside_peer_waiting() const {
    return options.outside_pace_window > 0 &&
           wall_now_ns() - g_outside_activity_wall.load(std::memory_order_relaxed) <
               static_cast<int64_t>(options.outside_pace_window);
}

// May be called from any thread. The flag is set under the lock with release order, so
// drain_inbox's acquire check sees the queued actions, and the notify wakes an idle wait.
void Machine::post_external(std::function<void()> action) {
    Simulation::note_outside_activity();
    {
        std::lock_guard<std::mutex> lock(inbox_mutex);
        inbox.push_back(std::move(action));
        inbox_filled.store(true, std::memory_order_release);
    }
    inbox_cv.notify_all();
}

// Runs on the controller thread owning the CPU, since schedule_at demands that. The flag lets the
// common empty case skip the lock; actions are scheduled outside the lock, at now_ with priority
// 0, in arrival order.
void Machine::drain_inbox() {
    if (!inbox_filled.load(std::memory_order_acquire)) {
        return;
    }
    std::vector<std::function<void()>> arrived;
    {
        std::lock_guard<std::mutex> lock(inbox_mutex);
        arrived.swap(inbox);
        inbox_filled.store(false, std::memory_order_relaxed);
    }
    for (auto& action : arrived) {
        schedule_at(now_, std::move(action), 0);
    }
}

// Wake-ups are keyed in millisecond ticks and converted to nanoseconds; they are ignored while the
// scheduler is suspended. kForever means nothing is due.
Nanoseconds Machine::next_wake_time() const {
    Nanoseconds next = kForever;
    if (!events.empty()) {
        next = events.top().at;
    }
    if (!delayed.empty() && suspend_depth == 0) {
        next = std::min(next, delayed.begin()->first * kNsPerMs);
    }
    return next;
}

// Each pass handles the earliest of the next event and the next task wake-up, up to and including
// target, so events that an action schedules within range run in the same call. Example: target 5
// ms, an event at 2 ms and a wake-up at tick 3: the event runs at 2 ms, tasks wake at 3 ms, then
// now_ becomes 5 ms.
void Machine::advance_to(Nanoseconds target) {
    for (;;) {
        Nanoseconds wake_at =
            (!delayed.empty() && suspend_depth == 0) ? delayed.begin()->first * kNsPerMs : kForever;
        Nanoseconds event_at = events.empty() ? kForever : events.top().at;
        Nanoseconds next = std::min(wake_at, event_at);
        if (next > target || next == kForever) {
            break;
        }
        // now_ never moves backward, even for an event left earlier than the current time.
        now_ = std::max(now_, next);
        note_tick();
        // On a tie the event runs before the task wake-up.
        if (event_at <= wake_at) {
            const uint64_t seq = events.top().seq;
            std::function<void()> action = events.pop();
            trace(TraceKind::kEvent, seq);
            g_model_context = true;
            action();
            g_model_context = false;
        } else {
            wake_due_tasks();
        }
    }
    now_ = std::max(now_, target);
    note_tick();
}

// Checked in this order, so a stop request wins over a passed deadline, which wins over the
// condition; stop_reason is set before returning true.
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

// Work is taken in order: external input, a stop, events already due, interrupts, preemption, then
// a ready task; only when none applies does time move.
void Machine::idle_step() {
    drain_inbox();
    if (controller_wants_control()) {
        give_to_controller(stop_reason);
        return;
    }
    if (!events.empty() && events.top().at <= now_) {
        advance_to(now_);
    }
    take_interrupts();
    preempt_if_needed();
    if (highest_ready() != nullptr) {
        reschedule_from_current(true);
        return;
    }
    Nanoseconds next = next_wake_time();
    // target is kForever only when nothing is scheduled and the deadline is kForever too.
    Nanoseconds target = std::min(next, run_deadline);
    const bool paced = options.mode == Mode::kRealtime || paced_for_outside_peers(target);
    if (paced) {
        // Woken early by input or a stop, time moves only to where the wall clock has reached
        // (never past target) and the step starts over; after a timeout, or a target within the
        // slack, it falls through and jumps to target.
        if (wait_for_wall_clock(target)) {
            advance_to(std::min(std::max(wall_clock_virtual_now(), now_), target));
            return;
        }
    } else if (target == kForever) {
        // With nothing ahead the run either ends as idle or blocks until external input or a stop
        // arrives.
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

// Fast mode: while a peer outside the process is talking, time passes as in realtime mode, from
// the moment the peer's conversation began; once the peers fall quiet it jumps again.
bool Machine::paced_for_outside_peers(Nanoseconds target) {
    const bool paced = target != kForever && outside_peer_waiting();
    if (paced && !paced_for_outside) {
        pace_wall = std::chrono::steady_clock::now();
        pace_virtual = now_;
    }
    paced_for_outside = paced;
    return paced;
}

// Example: anchored at virtual 10 ms, 3 ms of wall time later this gives 13 ms.
Nanoseconds Machine::wall_clock_virtual_now() const {
    const auto elapsed = std::chrono::steady_clock::now() - pace_wall;
    return pace_virtual + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
}

// A sleep costs at least the host's timer slack (tens of microseconds, far more under load),
// while a byte on the link lasts under one: sleeping for each event would let virtual time fall
// ever further behind. Events due within the slack run at once, in a burst, so virtual time leads
// the wall clock by at most the slack and catches up without sleeping when it lags.
bool Machine::wait_for_wall_clock(Nanoseconds target) {
    if (target != kForever && target <= wall_clock_virtual_now() + kPaceSlack) {
        return false;
    }
    const auto wall_target = target == kForever
                                 ? std::chrono::steady_clock::time_point::max()
                                 : pace_wall + std::chrono::nanoseconds(target - pace_virtual);
    std::unique_lock<std::mutex> inbox_lock(inbox_mutex);
    return inbox_cv.wait_until(inbox_lock, wall_target,
                               [this] { return !inbox.empty() || stop_requested; });
}

// A step in which nothing falls due: no event, no task wake-up, no tick, no pending interrupt, no
// stop. The full step below would only move the clock and ask whether to preempt.
bool Machine::quiet_step(Nanoseconds target) const {
    // The step must stay within the current millisecond tick and before the deadline, with any
    // enabled system tick already taken for this tick and no interrupt, event or task wake-up due.
    const uint64_t tick = target / kNsPerMs;
    return !stop_requested && target < run_deadline && tick == tick64() &&
           (!systick.enabled || tick == systick.taken_at_tick) && !systick.pending &&
           pending_irqs == 0 && (events.empty() || events.top().at > target) &&
           (delayed.empty() || suspend_depth != 0 || delayed.begin()->first > tick);
}

// Each call spends options.busy_step of virtual time.
void Machine::busy_wait_step() {
    Context* me = self();
    if (me == nullptr) {
        advance_to(now_ + options.busy_step);  // the controller polling a model between runs
        return;
    }
    // A register poll spins through thousands of such steps (a byte on the log port lasts 43 us).
    if (const Nanoseconds target = now_ + options.busy_step; quiet_step(target)) {
        now_ = target;
        if (!g_model_context && !in_isr() && current != nullptr && can_switch_now()) {
            preempt_if_needed();
        }
        return;
    }
    // A changed tick after advancing marks a time-slice boundary.
    uint64_t tick_before = tick64();
    advance_to(now_ + options.busy_step);
    // Inside a handler (the system tick reads the cycle counter) the run ends once the handler is
    // done, so that the controller never finds the CPU in interrupt context.
    if ((stop_requested || now_ >= run_deadline) && !in_isr()) {
        // give_to_controller returns when run_until resumes this context, and the step carries on
        // from here.
        give_to_controller(stop_requested ? StopReason::kStopped : StopReason::kDeadline);
    }
    if (g_model_context) {
        return;
    }
    take_interrupts();
    if (in_isr() || current == nullptr || !can_switch_now()) {
        return;
    }
    // At a new tick a task of the current priority waiting in the ready list takes the CPU,
    // sharing it round-robin.
    if (tick64() != tick_before && !ready[current->priority].empty()) {
        reschedule_from_current(true);  // time slice among equals
        return;
    }
    preempt_if_needed();
}

// Repeats until nothing eligible is left. Among external interrupts the lowest priority value
// wins, and on equal values the lower index, since the comparison is strict.
void Machine::take_interrupts() {
    if (primask || g_model_context || (pending_irqs == 0 && !systick.pending)) {
        return;
    }
    for (;;) {
        int best = -1;
        for (uint32_t i = 0; pending_irqs != 0 && i < kCpuInterruptCount; ++i) {
            const Irq& irq = irqs[i];
            if (irq.pending && irq.enabled && irq.handler != nullptr &&
                (best < 0 || irq.priority < irqs[best].priority)) {
                best = static_cast<int>(i);
            }
        }
        // At equal priority the lower exception number, the system tick, goes first.
        const bool tick = systick.pending && systick.handler != nullptr &&
                          (best < 0 || systick.priority <= irqs[best].priority);
        if (!tick && best < 0) {
            return;
        }
        const uint32_t exception =
            tick ? kCpuSysTickException : kCpuFirstExternalException + static_cast<uint32_t>(best);
        const uint32_t priority = exception_priority(exception);
        // A non-zero basepri masks every exception whose priority value is equal or greater.
        if (basepri != 0 && priority >= basepri) {
            return;
        }
        // Nesting needs a strictly lower priority value than the active exception's.
        if (in_isr() && priority >= exception_priority(exception_stack.back())) {
            return;
        }
        if (tick) {
            // The pending flag is cleared before the handler runs, so a handler that pends its own
            // interrupt again gets another turn in this loop.
            systick.pending = false;
            systick.taken_at_tick = tick64();
            trace(TraceKind::kTick, systick.taken_at_tick);
            run_handler(exception, systick.handler);
        } else {
            set_irq_pending(static_cast<uint32_t>(best), false);
            trace(TraceKind::kIrq, static_cast<uint64_t>(best));
            run_handler(exception, irqs[best].handler);
        }
    }
}

// exception_stack records the nesting of running handlers. A yield requested inside a handler is
// only acted on once the outermost handler has returned.
void Machine::run_handler(uint32_t exception, CpuInterruptHandler handler) {
    exception_stack.push_back(exception);
    handler();
    exception_stack.pop_back();
    if (!in_isr() && yield_pending) {
        preempt_if_needed();
    }
}

// Failure goes to the hook; if the hook returns, execution continues after the assertion.
void Machine::kernel_assert(bool condition, const char* file, int line) {
    if (!condition) {
        kernel_hook_assert_failed(file, line);
    }
}

// Counts one-second wake-ups with no change to the progress counter that self() bumps; after
// watchdog_seconds of them it reports once, and reports again only after progress has resumed and
// stalled anew. With watchdog_seconds 5 the report comes on the fifth quiet wake-up.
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
                         running_name.load(std::memory_order_relaxed), stalled_seconds);
            reported = true;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The public Simulation object.

namespace {
// Set and cleared together with g_machine by Simulation's constructor and destructor.
Simulation* g_simulation = nullptr;
}

// The machine is held by value inside a heap object, so its address, stored in g_machine, stays
// fixed for the Simulation's life.
struct Simulation::Impl {
    explicit Impl(Options options) : machine(options) {}
    Machine machine;
};

Simulation::Simulation(Options options) {
    // g_machine doubles as the one-at-a-time check, so a second Simulation aborts while the first
    // exists.
    if (g_machine != nullptr) {
        std::fprintf(stderr, "sim: only one simulation may exist at a time\n");
        std::abort();
    }
    impl_ = std::make_unique<Impl>(options);
    g_machine = &impl_->machine;
    g_simulation = this;
}

Simulation::~Simulation() {
    // Contexts are unwound while the machine is still reachable through g_machine; the globals are
    // cleared only afterward, so a new Simulation may then be created.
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

// The deadline is relative to the current virtual time, with no condition: at 3 ms, a run for 2 ms
// stops at 5 ms.
StopReason Simulation::run_for(Nanoseconds duration) {
    Nanoseconds deadline = impl_->machine.now() + duration;
    return impl_->machine.run_until(nullptr, deadline);
}

Nanoseconds Simulation::now() const {
    return impl_->machine.now();
}
uint32_t Simulation::tick() const {
    // Truncated to 32 bits, so the value wraps after 2^32 ticks while the machine keeps counting.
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
    // Delay is added to the current virtual time; the thread rule of schedule_at applies.
    return impl_->machine.schedule_at(impl_->machine.now() + delay, std::move(action), priority);
}

bool Simulation::cancel(EventId id) {
    return impl_->machine.cancel(id);
}
void Simulation::note_outside_activity() {
    // Static and process-wide: callable from any thread, even while no simulation exists.
    g_outside_activity_wall.store(wall_now_ns(), std::memory_order_relaxed);
}

void Simulation::post_external(std::function<void()> action) {
    // Any thread may post; the action runs as an event on the controller thread.
    impl_->machine.post_external(std::move(action));
}
void Simulation::request_stop() {
    // Can be called before a run to make the next run_until stop at its first check.
    impl_->machine.request_stop();
}

}  // namespace sim
