// Internal state of one simulation: the CPU contexts and their hand-over, virtual time and the
// event scheduler, the interrupt controller and the scheduler's task lists.
//
// Locking: the host thread that owns the simulated CPU holds `big`. Contexts hand the CPU (and
// with it `big`) to each other through one condition variable each; the controller gets it back
// through `controller_cv`. Only `inbox` is touched by other host threads, under `inbox_mutex`.
#pragma once

#include <pthread.h>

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

#include "kernel/cpu.h"
#include "kernel/kernel.h"
#include "kernel/sim.h"

namespace sim {

struct Task;

// A host thread that can own the simulated CPU: a kernel task or the reset context.
struct Context {
    std::string name;
    Task* task = nullptr;  // null for the reset context
    std::function<void()> body;
    pthread_t thread{};
    bool thread_started = false;
    bool thread_joined = false;
    std::condition_variable cv;
    bool exit_requested = false;
    bool finished = false;  // its body returned or it was deleted
    std::unique_lock<std::mutex>* lock = nullptr;
    // CPU state saved while the context is switched out.
    bool primask = false;
    uint32_t basepri = 0;
    uint32_t critical_nesting = 0;
    // Host stack, painted so that its high-water mark can be measured.
    uintptr_t stack_low = 0;
    uintptr_t stack_painted_top = 0;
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

struct Event {
    Nanoseconds at;
    int priority;
    uint64_t seq;
    bool operator<(const Event& other) const {
        if (at != other.at)
            return at < other.at;
        if (priority != other.priority)
            return priority < other.priority;
        return seq < other.seq;
    }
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
    bool on_cpu() const;    // the calling host thread owns the CPU
    void check_on_cpu(const char* operation) const;
    void switch_to(Context* next);  // hands the CPU over and waits to get it back
    void give_to_controller(StopReason reason);
    [[noreturn]] void halt(const char* message);
    void busy_wait_step();

    // ---- time and events ----
    Nanoseconds now() const { return now_; }
    uint64_t tick64() const { return now_ / kNsPerMs; }
    EventId schedule_at(Nanoseconds at, std::function<void()> action, int priority);
    bool cancel(EventId id);
    void post_external(std::function<void()> action);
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
    std::vector<uint32_t> exception_stack;  // exception numbers being handled, innermost last
    bool primask = false;
    uint32_t basepri = 0;
    uint32_t critical_nesting = 0;
    bool in_isr() const { return !exception_stack.empty(); }
    void take_interrupts();  // runs every pending interrupt the masks allow

    // ---- scheduler ----
    KernelSchedulerState scheduler_state = KernelSchedulerStateNotStarted;
    uint32_t suspend_depth = 0;
    bool yield_pending = false;
    std::array<std::deque<Task*>, kKernelPriorityCount> ready;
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
    void start_context(Context* context, size_t stack_bytes);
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
    std::mutex big;
    std::condition_variable controller_cv;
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
    std::set<Event> events;
    std::map<uint64_t, std::pair<Event, std::function<void()>>> event_actions;
    uint64_t event_seq = 0;
    uint64_t trace_hash = 1469598103934665603ull;
    uint64_t switches = 0;

    std::mutex inbox_mutex;
    std::condition_variable inbox_cv;
    std::vector<std::function<void()>> inbox;

    // Realtime pacing: virtual time `pace_virtual` corresponds to wall time `pace_wall`.
    std::chrono::steady_clock::time_point pace_wall;
    Nanoseconds pace_virtual = 0;

    // Wall-clock watchdog.
    mutable std::atomic<uint64_t> progress{0};
    std::atomic<bool> watchdog_stop{false};
    std::mutex watchdog_mutex;
    std::condition_variable watchdog_cv;
    std::thread watchdog;
    std::string running_name;  // read by the watchdog only under watchdog_mutex
    void note_running(const std::string& name);

  private:
    void idle_step();
    bool controller_wants_control();
    void drain_inbox();
    void advance_to(Nanoseconds target);
    Nanoseconds next_wake_time() const;
    void run_watchdog();
};

void timer_service_entry(void* parameter);

// True on a host thread that is leaving the simulation (its task was deleted or the simulation is
// being destroyed). Such a thread no longer owns the CPU: kernel calls made by code that runs while
// its stack unwinds do nothing.
bool unwinding();
// Leaves the simulation for good from the calling context's host thread.
[[noreturn]] void exit_context_thread(Context* context);

Machine* machine();  // the simulation being run (fatal when there is none)
Machine* machine_or_null();
void set_machine(Machine* machine);

// Kernel misuse: reported through kernel_hook_assert_failed.
#define KERNEL_ASSERT(condition) ::sim::machine()->kernel_assert((condition), __FILE__, __LINE__)

}  // namespace sim
