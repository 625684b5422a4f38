// Internal state of one simulation: the CPU contexts and their hand-over, virtual time and the
// event scheduler, the interrupt controller and the scheduler's task lists.
//
// Threads: every context is a fiber on the controller's host thread, so handing the CPU over is a
// switch of stacks and nothing here needs a lock. Only `inbox` is touched by other host threads
// (I/O threads), under `inbox_mutex`; the wall-clock watchdog reads only atomics.
#pragma once

#include <unwind.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <csetjmp>

#include "event_queue.h"
#include "fiber.h"
#include "kernel/cpu.h"
#include "kernel/kernel.h"
#include "kernel/sim.h"

namespace sim {

struct Task;

// A context that can own the simulated CPU: a kernel task or the reset context, each a fiber.
struct Context {
    std::string name;
    Task* task = nullptr;  // null for the reset context
    std::function<void()> body;
    std::unique_ptr<Fiber> fiber;  // released once the context is gone
    bool started = false;          // its fiber has run, so it has frames to unwind
    bool exit_requested = false;   // unwinds its frames at its next resumption
    bool finished = false;         // its body returned or it was deleted
    bool gone = false;             // its frames are unwound; it never runs again
    bool stack_lost = false;       // it overflowed its stack: its frames cannot be unwound
    // Leaving: the frames below `unwind_base` unwind, then the fiber lands at `exit_landing`.
    std::jmp_buf exit_landing{};
    uintptr_t unwind_base = 0;
    _Unwind_Exception unwind_exception{};
    // CPU state saved while the context is switched out.
    bool primask = false;
    uint32_t basepri = 0;
    uint32_t critical_nesting = 0;
};

// Tasks waiting for an object, most urgent first, first come first served among equals.
struct WaitList {
    std::vector<Task*> tasks;
    bool empty() const { return tasks.empty(); }
};

struct EventGroupWait {
    uint32_t wanted = 0;
    bool wait_all = false;
    bool clear_on_exit = false;
    bool satisfied = false;
    uint32_t result = 0;
};

enum class WakeReason { kNone, kEvent, kTimeout, kAborted };

struct Task {
    KernelTask* handle = nullptr;
    Context context;
    std::string name;
    uint32_t number = 0;
    uint32_t base_priority = 0;
    uint32_t priority = 0;
    KernelTaskState state = KernelTaskStateReady;
    std::array<void*, kKernelTlsSlotCount> tls{};
    struct Notification {
        uint32_t value = 0;
        enum : uint8_t { kIdle, kWaiting, kReceived } state = kIdle;
    };
    std::array<Notification, kKernelNotifyIndexCount> notify{};
    uint32_t* stack_buffer = nullptr;
    uint32_t stack_depth_words = 0;
    uint64_t run_time_ns = 0;
    // Blocking.
    WaitList* waiting_on = nullptr;
    uint64_t wake_tick = 0;
    bool delayed = false;
    uint64_t delay_seq = 0;
    WakeReason wake_reason = WakeReason::kNone;
    EventGroupWait* group_wait = nullptr;
    bool suspended_while_blocked = false;
    uint32_t mutexes_held = 0;
};

struct Irq {
    CpuInterruptHandler handler = nullptr;
    uint32_t priority = 0;
    bool enabled = false;
    bool pending = false;
};

// Base of every kernel object's host-side state; the simulation frees what firmware never deleted.
struct ObjectBase {
    virtual ~ObjectBase() = default;
};

struct TimerImpl;

enum class TraceKind : uint8_t { kSwitch = 1, kEvent, kIrq, kHalt, kTick };

class Machine {
  public:
    explicit Machine(Options options);
    ~Machine();

    // ---- run control (controller side) ----
    void boot(std::function<void()> entry);
    StopReason run_until(const std::function<bool()>& condition, Nanoseconds deadline);
    void request_stop();
    void shutdown();

    // ---- CPU side ----
    Context* self() const;  // the calling context; checks that it owns the CPU
    bool on_cpu() const;    // the calling code runs on the CPU (not the controller)
    void check_on_cpu(const char* operation) const;
    void switch_to(Context* next);  // hands the CPU over and waits to get it back
    void give_to_controller(StopReason reason);
    [[noreturn]] void halt(const char* message);
    [[noreturn]] void report_stack_overflow(Context* context);
    void busy_wait_step();
    Context* running_context() const { return running; }

    // ---- fibers ----
    void start_context(Context* context, size_t stack_bytes);
    size_t task_stack_bytes(uint32_t depth_words) const;
    [[noreturn]] void context_main(Context* context);
    // Leaves the simulation for good from the running context: its frames unwind, then the CPU
    // goes to `then` (null: the controller).
    [[noreturn]] void leave(Context* context, Context* then);
    void request_exit(Context* context);  // a deleted task: its frames unwind at the next idle
    void unwind_exited();

    // ---- time and events ----
    Nanoseconds now() const { return now_; }
    uint64_t tick64() const { return now_ / kNsPerMs; }
    EventId schedule_at(Nanoseconds at, std::function<void()> action, int priority);
    bool cancel(EventId id);
    void post_external(std::function<void()> action);
    bool outside_peer_waiting() const;
    bool quiet_step(Nanoseconds target) const;
    bool paced_for_outside_peers(Nanoseconds target);
    void trace(TraceKind kind, uint64_t id);

    // ---- interrupts ----
    std::array<Irq, kCpuInterruptCount> irqs{};
    // How many of `irqs` are pending: interrupts are checked at every busy-wait step and bus
    // access, and almost always none is pending.
    uint32_t pending_irqs = 0;
    void set_irq_pending(uint32_t irq, bool pending) {
        Irq& line = irqs[irq];
        if (line.pending != pending) {
            line.pending = pending;
            pending_irqs += pending ? 1 : static_cast<uint32_t>(-1);
        }
    }
    struct SysTick {
        CpuInterruptHandler handler = nullptr;
        uint32_t priority = 0;
        bool enabled = false;
        bool pending = false;
        uint64_t taken_at_tick = 0;
    };
    SysTick systick;
    void note_tick() {
        if (systick.enabled && tick64() != systick.taken_at_tick) {
            systick.pending = true;
        }
    }
    std::vector<uint32_t> exception_stack;  // exception numbers being handled, innermost last
    bool primask = false;
    uint32_t basepri = 0;
    uint32_t critical_nesting = 0;
    bool in_isr() const { return !exception_stack.empty(); }
    void take_interrupts();  // runs every pending interrupt the masks allow
    uint32_t exception_priority(uint32_t exception) const {
        return exception == kCpuSysTickException
                   ? systick.priority
                   : irqs[exception - kCpuFirstExternalException].priority;
    }
    void run_handler(uint32_t exception, CpuInterruptHandler handler);

    // ---- scheduler ----
    KernelSchedulerState scheduler_state = KernelSchedulerStateNotStarted;
    uint32_t suspend_depth = 0;
    bool yield_pending = false;
    std::array<std::deque<Task*>, kKernelPriorityCount> ready;
    uint32_t ready_priorities = 0;  // bit n: ready[n] is not empty
    static_assert(kKernelPriorityCount <= 32);
    std::set<std::pair<uint64_t, uint64_t>> delayed;  // (wake tick, seq)
    std::map<uint64_t, Task*> delayed_by_seq;
    uint64_t delay_seq = 0;
    Task* current = nullptr;
    Task* idle_task = nullptr;
    Task* timer_task = nullptr;
    std::vector<std::unique_ptr<Task>> tasks;  // every task ever created, until destruction
    uint32_t task_numbers = 0;
    uint32_t live_tasks = 0;
    Nanoseconds switched_in_at = 0;
    KernelQueue* timer_queue = nullptr;

    Task* task_of(KernelTask* handle) const;  // null handle: the current task
    void make_ready(Task* task, bool at_front = false);
    void unready(Task* task);
    Task* highest_ready() const;  // peeks
    Task* pop_next();
    bool can_switch_now() const;
    // Switches to a more urgent ready task now, or marks the switch pending.
    void preempt_if_needed();
    void reschedule_from_current(bool yield);
    bool block_current(WaitList* list, uint64_t wake_tick);  // true when woken by an event
    void wake(Task* task, WakeReason reason);
    Task* wake_first(WaitList& list);
    void wake_due_tasks();
    void start_scheduler();
    Task* create_task(KernelTask* block, KernelTaskFunction entry, const char* name, uint32_t depth,
                      void* parameter, uint32_t priority, uint32_t* stack);
    void delete_task(Task* task);
    void switch_task(Task* next);
    void idle_step_public();

    // ---- timer service ----
    void ensure_timer_queue();
    KernelQueue timer_queue_block{};
    std::vector<uint8_t> timer_queue_storage;
    std::set<std::pair<uint64_t, uint64_t>> timer_list;  // (expiry tick, seq)
    std::map<uint64_t, TimerImpl*> timer_by_seq;
    uint64_t timer_seq = 0;

    // Kernel assertion: reported through the application's hook.
    void kernel_assert(bool condition, const char* file, int line);

    // ---- objects ----
    std::unordered_set<ObjectBase*> live_objects;
    template <typename T>
    T* adopt(T* object) {
        live_objects.insert(object);
        return object;
    }
    void release(ObjectBase* object) {
        live_objects.erase(object);
        delete object;
    }

    Options options;
    Context* cpu_owner = nullptr;  // null: the controller
    Context* paused = nullptr;     // the context to resume on the next run
    Context reset_context;
    bool booted = false;
    bool reset_started = false;
    bool halted = false;
    bool stop_requested = false;
    bool shutting_down = false;
    std::string halt_message;
    StopReason stop_reason = StopReason::kIdle;
    const std::function<bool()>* run_condition = nullptr;
    Nanoseconds run_deadline = kForever;

    Nanoseconds now_ = 0;
    EventQueue events;
    uint64_t event_seq = 0;
    uint64_t trace_hash = 1469598103934665603ull;
    uint64_t switches = 0;

    std::mutex inbox_mutex;
    std::condition_variable inbox_cv;
    std::vector<std::function<void()>> inbox;
    std::atomic<bool> inbox_filled{false};  // lets the scheduler skip the lock when it is empty

    // Realtime pacing: virtual time `pace_virtual` corresponds to wall time `pace_wall`.
    std::chrono::steady_clock::time_point pace_wall;
    Nanoseconds pace_virtual = 0;
    bool paced_for_outside = false;  // fast mode, pacing while outside peers talk
    static constexpr Nanoseconds kPaceSlack = 1'000'000;

    // Wall-clock watchdog.
    mutable std::atomic<uint64_t> progress{0};
    std::atomic<bool> watchdog_stop{false};
    std::mutex watchdog_mutex;
    std::condition_variable watchdog_cv;
    std::thread watchdog;
    std::atomic<const char*> running_name{""};  // task names live as long as the simulation
    void note_running(const std::string& name) {
        running_name.store(name.c_str(), std::memory_order_relaxed);
    }

  private:
    Fiber& fiber_of(Context* context) { return context != nullptr ? *context->fiber : controller; }
    void resume(Context* next);  // raw switch from the running context; see switch_to
    void unwind(Context* context);
    void release_gone();

    std::thread::id controller_thread;
    Fiber controller;
    Context* running = nullptr;  // whose fiber runs; null: the controller
    Context* after_leaving = nullptr;
    std::vector<Context*> gone_contexts;  // stacks to release once off them
    std::vector<Context*> exit_requests;  // deleted tasks whose frames still wait to unwind

    void idle_step();
    bool controller_wants_control();
    void drain_inbox();
    void advance_to(Nanoseconds target);
    Nanoseconds next_wake_time() const;
    Nanoseconds wall_clock_virtual_now() const;
    bool wait_for_wall_clock(Nanoseconds target);  // true: input arrived or a stop was asked
    void run_watchdog();
};

void timer_service_entry(void* parameter);

// True while a context's frames unwind as it leaves the simulation (its task was deleted or the
// simulation is being destroyed). It no longer owns the CPU: kernel calls made by code that runs
// while its stack unwinds do nothing.
extern bool g_unwinding;
inline bool unwinding() {
    return g_unwinding;
}

Machine* machine();  // the simulation being run (fatal when there is none)
Machine* machine_or_null();
void set_machine(Machine* machine);

// Kernel misuse: reported through kernel_hook_assert_failed.
#define KERNEL_ASSERT(condition) ::sim::machine()->kernel_assert((condition), __FILE__, __LINE__)

}  // namespace sim
