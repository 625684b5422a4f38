/*
 * Wraps kernel tasks in TekoThread objects. A thread is allocated and configured while Stopped,
 * started as a static kernel task that runs thread_body, and moves through Starting, Running,
 * Stopping and Stopped, with an optional state callback at each step. A finishing thread cannot
 * delete its own task, so thread_body posts it to a static reaper queue. teko_thread_scrub drains
 * that queue, deletes the task and only then marks the thread Stopped, which is the state
 * teko_thread_join polls for. Each task finds its TekoThread through the kernel local slot
 * kTekoThreadTlsSlot. Alongside this come per-thread notification flags, line-buffered output,
 * input with an unread buffer, and the kernel's idle and timer task memory hooks.
 */
#include "teko/core/thread.h"

#include <cstdlib>
#include <cstring>

#include "kernel/cpu.h"
#include "kernel/kernel.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/memmgr.h"
#include "teko/core/string.h"
#include "teko_hal/memory.h"

namespace {

constexpr const char* kTag = "TekoThread";
// A finishing thread blocks in kernel_queue_send while all 8 slots are waiting for the reaper.
constexpr uint32_t kReaperQueueLength = 8;
// A join returns up to 2 ticks after the reaper marks the thread Stopped.
constexpr uint32_t kJoinPollTicks = 2;
constexpr uint32_t kHeapBalanceSettleMs = 33;
// Highest priority that teko_thread_set_priority accepts.
constexpr uint32_t kMaxPriority = kKernelPriorityCount - 1;

// The reaper's queue lives in static storage: it exists before the heap is trusted with anything
// and for as long as the system runs.
KernelQueue reaper_queue_block;
// Raw item storage for the queue, one TekoThread pointer per slot.
uint8_t reaper_queue_storage[kReaperQueueLength * sizeof(TekoThread*)];
// Stays null until teko_thread_init, and both thread_body and teko_thread_scrub use it, so init
// must come first.
KernelQueue* reaper_queue = nullptr;

bool scheduler_started() {
    return kernel_scheduler_state() != KernelSchedulerStateNotStarted;
}

// Returns an owned heap copy that the caller must free; null stays null.
char* copy_text(const char* text) {
    return text == nullptr ? nullptr : strdup(text);
}

// The state is stored before the callback runs, so the callback already sees the new value. The
// callback runs in whatever context makes the change: the starter for Starting, the thread itself
// for Running and Stopping, and the reaper for Stopped.
void set_state(TekoThread* thread, TekoThreadState state) {
    thread->state = state;
    if (thread->state_callback != nullptr) {
        thread->state_callback(thread, state, thread->state_context);
    }
}

TekoThread* thread_of_task(KernelTask* task) {
    return static_cast<TekoThread*>(kernel_tls_get(task, kTekoThreadTlsSlot));
}

// A thread created before the scheduler starts gets "driver". Otherwise it takes its creator's
// appid, falling back to "unknown"; init_common copies the result, so no string is shared with the
// creator.
const char* inherited_appid() {
    if (!scheduler_started()) {
        return "driver";
    }
    TekoThread* creator = teko_thread_get_current();
    if (creator != nullptr && creator->appid != nullptr) {
        return creator->appid;
    }
    return "unknown";
}

// All mode traces every new thread. Tree mode traces it only when it is created from a task whose
// own TekoThread traces, so tracing spreads from a traced thread to the threads it creates. Any
// other mode traces none.
bool inherited_heap_trace() {
    switch (teko_hal_memory_get_heap_track_mode()) {
        case TekoHalMemoryHeapTrackModeAll:
            return true;
        case TekoHalMemoryHeapTrackModeTree: {
            if (kernel_task_current() == nullptr) {
                return false;
            }
            TekoThread* creator = teko_thread_get_current();
            return creator != nullptr && creator->heap_trace_enabled;
        }
        default:
            return false;
    }
}

// Shared by every allocation path, whatever memory the object itself came from.
void init_common(TekoThread* thread) {
    // Both strings live until teko_thread_free releases them.
    thread->output.buffer = teko_string_alloc();
    thread->input.unread_buffer = teko_string_alloc();
    thread->appid = copy_text(inherited_appid());
    thread->priority = TekoThreadPriorityNormal;
    thread->heap_trace_enabled = inherited_heap_trace();
}

// The size must be nonzero, a multiple of 4 bytes because the kernel counts the stack in 32-bit
// words, and at most kTekoThreadMaxStackSize. For example, 4096 passes and 1022 fails.
bool stack_size_is_valid(size_t stack_size) {
    return stack_size != 0 && stack_size % sizeof(uint32_t) == 0 &&
           stack_size <= kTekoThreadMaxStackSize;
}

// Every setter runs this check, so a thread can be reconfigured only while it is Stopped.
void require_stopped(TekoThread* thread) {
    teko_check(thread != nullptr);
    teko_check(thread->state == TekoThreadStateStopped);
}

TekoThread* require_current() {
    TekoThread* thread = teko_thread_get_current();
    teko_check(thread != nullptr);
    return thread;
}

// Output goes to the thread's stdout callback when one is set, otherwise straight to the log
// transport.
void write_out(TekoThread* thread, const char* data, size_t size) {
    if (thread->output.write_callback != nullptr) {
        thread->output.write_callback(data, size, thread->output.context);
    } else {
        teko_log_tx(reinterpret_cast<const uint8_t*>(data), size);
    }
}

// Writes out and empties any buffered partial line; does nothing when the buffer is empty.
void flush_output(TekoThread* thread) {
    TekoString* buffer = thread->output.buffer;
    const size_t size = teko_string_size(buffer);
    if (size == 0) {
        return;
    }
    write_out(thread, teko_string_get_cstr(buffer), size);
    teko_string_reset(buffer);
}

// After the settle delay, a nonzero balance means the thread ended holding heap memory and is
// logged as an error; zero is logged as info. Tracing for the thread is then turned off.
void log_heap_balance(TekoThread* thread) {
    teko_delay_ms(kHeapBalanceSettleMs);
    thread->heap_size = memmgr_heap_get_thread_memory(thread);
    const char* name = thread->name != nullptr ? thread->name : "Thread";
    const TekoLogLevel level = thread->heap_size != 0 ? TekoLogLevelError : TekoLogLevelInfo;
    teko_log_print_format(level, kTag, "%s allocation balance: %zu", name, thread->heap_size);
    memmgr_heap_disable_thread_trace(thread);
}

// Entry of every TekoThread's kernel task.
void thread_body(void* parameter) {
    auto* thread = static_cast<TekoThread*>(parameter);
    teko_check(thread != nullptr);
    // Each task gets exactly one TekoThread in its slot, so a task that already has one fails
    // here.
    teko_check(kernel_tls_get(nullptr, kTekoThreadTlsSlot) == nullptr);
    kernel_tls_set(nullptr, kTekoThreadTlsSlot, thread);

    teko_check(thread->state == TekoThreadStateStarting);
    // Running is set from inside the task, so Starting spans the time from teko_thread_start until
    // the task first runs.
    set_state(thread, TekoThreadStateRunning);

    // Tracing is turned on inside the task, so the tally covers what the thread's own callback
    // allocates.
    if (thread->heap_trace_enabled) {
        memmgr_heap_enable_thread_trace(thread);
    }
    // The callback's return value is kept for teko_thread_get_return_code.
    thread->ret = thread->callback(thread->context);
    // Service threads cannot be freed or joined, so a service callback that returns is fatal.
    if (thread->is_service) {
        teko_crash("Service threads MUST NOT return");
    }
    if (thread->heap_trace_enabled) {
        log_heap_balance(thread);
    }

    teko_check(thread->state == TekoThreadStateRunning);
    // Text still buffered without a final newline is written out before the thread reports
    // Stopping.
    flush_output(thread);
    set_state(thread, TekoThreadStateStopping);
    // The task cannot delete itself and still have its Stopped callback run after it is gone:
    // the reaper does both.
    kernel_queue_send(reaper_queue, &thread, kKernelWaitForever);
    // The task stays suspended until the reaper deletes it; reaching the crash below means it was
    // resumed.
    kernel_task_suspend(nullptr);
    teko_crash("You are doing it wrong");
}

}  // namespace

// ---- kernel hooks ----
// They sit beside the reaper so that linking the runtime always brings them in, in place of the
// kernel's defaults.

void kernel_hook_idle_task_memory(KernelTask** block, uint32_t** stack, uint32_t* depth_words) {
    // The control block and stack come from the pool allocator; 2048 bytes are handed to the
    // kernel as 512 words.
    constexpr uint32_t kStackBytes = 2048;
    *block = static_cast<KernelTask*>(memmgr_alloc_from_pool(136));
    *stack = static_cast<uint32_t*>(memmgr_alloc_from_pool(kStackBytes));
    *depth_words = kStackBytes / sizeof(uint32_t);
}

// Same pool-backed layout for the kernel's timer task.
void kernel_hook_timer_task_memory(KernelTask** block, uint32_t** stack, uint32_t* depth_words) {
    constexpr uint32_t kStackBytes = 2048;
    *block = static_cast<KernelTask*>(memmgr_alloc_from_pool(136));
    *stack = static_cast<uint32_t*>(memmgr_alloc_from_pool(kStackBytes));
    *depth_words = kStackBytes / sizeof(uint32_t);
}

// Kernel assertion failures halt through teko_crash; the file and line are dropped.
void kernel_hook_assert_failed(const char* /*file*/, int /*line*/) {
    teko_crash("FreeRTOS Assert");
}

// ---- creation and configuration ----

TekoThread* teko_thread_alloc() {
    // calloc zeroes every field, so name, appid and stack_buffer start null, which is what the
    // setters' first free sees. The setters in teko_thread_alloc_ex also require that this zeroed
    // state pass require_stopped.
    auto* thread = static_cast<TekoThread*>(calloc(1, sizeof(TekoThread)));
    init_common(thread);
    return thread;
}

// Returns a thread ready to start; the stack of stack_size bytes is malloc'd here, and an invalid
// size fails a teko_check.
TekoThread* teko_thread_alloc_ex(const char* name, size_t stack_size, TekoThreadCallback callback,
                                 void* context) {
    TekoThread* thread = teko_thread_alloc();
    teko_thread_set_name(thread, name);
    teko_thread_set_stack_size(thread, stack_size);
    teko_thread_set_callback(thread, callback);
    teko_thread_set_context(thread, context);
    return thread;
}

// The object and stack come from the pool instead of the heap. The stack is set here because
// teko_thread_set_stack_size refuses service threads, and such a thread can never be freed or
// joined.
TekoThread* teko_thread_alloc_service(const char* name, size_t stack_size,
                                      TekoThreadCallback callback, void* context) {
    teko_check(stack_size_is_valid(stack_size));
    auto* thread = static_cast<TekoThread*>(memmgr_alloc_from_pool(sizeof(TekoThread)));
    // Cleared so that every field starts as it does in teko_thread_alloc.
    memset(static_cast<void*>(thread), 0, sizeof(TekoThread));
    init_common(thread);
    thread->is_service = true;
    thread->stack_buffer = static_cast<uint32_t*>(memmgr_alloc_from_pool(stack_size));
    thread->stack_size = stack_size;
    teko_thread_set_name(thread, name);
    teko_thread_set_callback(thread, callback);
    teko_thread_set_context(thread, context);
    return thread;
}

// Only a Stopped, non-service thread can be freed. Once it has started, that means after the
// reaper has deleted its task, which teko_thread_join waits for.
void teko_thread_free(TekoThread* thread) {
    require_stopped(thread);
    teko_check(!thread->is_service);
    free(thread->name);
    free(thread->appid);
    free(thread->stack_buffer);
    teko_string_free(thread->output.buffer);
    teko_string_free(thread->input.unread_buffer);
    free(thread);
}

void teko_thread_set_name(TekoThread* thread, const char* name) {
    require_stopped(thread);
    free(thread->name);
    thread->name = copy_text(name);
}

void teko_thread_set_appid(TekoThread* thread, const char* appid) {
    require_stopped(thread);
    free(thread->appid);
    thread->appid = copy_text(appid);
}

void teko_thread_set_stack_size(TekoThread* thread, size_t stack_size) {
    require_stopped(thread);
    teko_check(!thread->is_service);
    teko_check(stack_size_is_valid(stack_size));
    // The old stack is released and a new one allocated, which is why the thread must not be
    // running.
    free(thread->stack_buffer);
    thread->stack_buffer = static_cast<uint32_t*>(malloc(stack_size));
    thread->stack_size = stack_size;
}

void teko_thread_set_callback(TekoThread* thread, TekoThreadCallback callback) {
    require_stopped(thread);
    thread->callback = callback;
}

void teko_thread_set_context(TekoThread* thread, void* context) {
    require_stopped(thread);
    thread->context = context;
}

void teko_thread_set_priority(TekoThread* thread, TekoThreadPriority priority) {
    require_stopped(thread);
    teko_check(priority <= kMaxPriority);
    thread->priority = priority;
}

void teko_thread_set_state_callback(TekoThread* thread, TekoThreadStateCallback callback,
                                    void* context) {
    require_stopped(thread);
    thread->state_callback = callback;
    thread->state_context = context;
}

void teko_thread_set_signal_callback(TekoThread* thread, TekoThreadSignalCallback callback,
                                     void* context) {
    teko_check(thread != nullptr);
    // The handler may change while the thread is Stopped, or by the running thread for itself.
    teko_check(thread->state == TekoThreadStateStopped || thread == teko_thread_get_current());
    thread->signal_callback = callback;
    thread->signal_context = context;
}

TekoThreadSignalCallback teko_thread_get_signal_callback(TekoThread* thread) {
    teko_check(thread != nullptr);
    return thread->signal_callback;
}

TekoThreadState teko_thread_get_state(TekoThread* thread) {
    teko_check(thread != nullptr);
    return thread->state;
}

TekoThreadId teko_thread_get_id(TekoThread* thread) {
    teko_check(thread != nullptr);
    return thread;
}

int32_t teko_thread_get_return_code(TekoThread* thread) {
    teko_check(thread != nullptr);
    return thread->ret;
}

// Returns false when no handler is set, otherwise whatever the handler returns; the handler runs
// in the caller's context.
bool teko_thread_signal(TekoThread* thread, uint32_t signal, void* arg) {
    teko_check(thread != nullptr);
    if (thread->signal_callback == nullptr) {
        return false;
    }
    return thread->signal_callback(signal, arg, thread->signal_context);
}

// ---- running ----

void teko_thread_start(TekoThread* thread) {
    require_stopped(thread);
    teko_check(thread->callback != nullptr);
    teko_check(thread->stack_size != 0);
    // Starting must be set before the task exists, because thread_body checks for it once the task
    // runs.
    set_state(thread, TekoThreadStateStarting);
    // The task is built in the thread's own container block and stack buffer. The depth is given
    // in words, so 4096 bytes become 1024.
    KernelTask* task =
        kernel_task_create_static(&thread->container, thread_body, thread->name,
                                  static_cast<uint32_t>(thread->stack_size / sizeof(uint32_t)),
                                  thread, thread->priority, thread->stack_buffer);
    teko_check(task == &thread->container);
}

// Polls instead of blocking. The state reaches Stopped only when teko_thread_scrub runs, so a join
// with no reaper running never returns. It cannot join itself or a service thread, and returns
// true whenever it returns.
bool teko_thread_join(TekoThread* thread) {
    teko_check(thread != nullptr);
    teko_check(!thread->is_service);
    teko_check(thread != teko_thread_get_current());
    while (thread->state != TekoThreadStateStopped) {
        teko_delay_tick(kJoinPollTicks);
    }
    return true;
}

TekoThread* teko_thread_get_current() {
    // Null outside any task, for example before the scheduler starts.
    if (kernel_task_current() == nullptr) {
        return nullptr;
    }
    return thread_of_task(nullptr);
}

TekoThreadId teko_thread_get_current_id() {
    return kernel_task_current();
}

void teko_thread_suspend(TekoThreadId thread_id) {
    teko_check(thread_id != nullptr);
    kernel_task_suspend(static_cast<KernelTask*>(thread_id));
}

const char* teko_thread_get_name(TekoThreadId thread_id) {
    if (thread_id == nullptr) {
        return nullptr;
    }
    return kernel_task_name(static_cast<KernelTask*>(thread_id));
}

const char* teko_thread_get_appid(TekoThreadId thread_id) {
    // Interrupts, null ids, tasks with no TekoThread and threads with no appid all report
    // "system".
    if (cpu_in_interrupt() || thread_id == nullptr) {
        return "system";
    }
    TekoThread* thread = thread_of_task(static_cast<KernelTask*>(thread_id));
    if (thread == nullptr || thread->appid == nullptr) {
        return "system";
    }
    return thread->appid;
}

uint32_t teko_thread_get_stack_space(TekoThreadId thread_id) {
    // The kernel's high-water mark is in words and is converted to bytes; the result is 0 in an
    // interrupt or for a null id.
    if (cpu_in_interrupt() || thread_id == nullptr) {
        return 0;
    }
    return kernel_task_stack_high_water(static_cast<KernelTask*>(thread_id)) * sizeof(uint32_t);
}

// ---- thread flags ----

uint32_t teko_thread_flags_set(TekoThreadId thread_id, uint32_t flags) {
    // Bits in TekoFlagError are reserved for error returns, so a set that includes any of them is
    // refused.
    if (thread_id == nullptr || (flags & TekoFlagError) != 0) {
        return TekoFlagErrorParameter;
    }
    auto* task = static_cast<KernelTask*>(thread_id);
    uint32_t previous = 0;
    // From an interrupt, or with interrupts masked, the ISR form of notify is used, and a yield
    // follows when it reports a woken task.
    if (teko_kernel_is_irq_or_masked()) {
        bool woken = false;
        kernel_notify_from_isr(task, kTekoThreadFlagsNotifyIndex, flags, KernelNotifyActionSetBits,
                               &previous, &woken);
        kernel_yield_from_isr(woken);
    } else {
        kernel_notify(task, kTekoThreadFlagsNotifyIndex, flags, KernelNotifyActionSetBits,
                      &previous);
    }
    // Returns the value after setting: setting 0x1 on top of 0x4 gives 0x5.
    return previous | flags;
}

namespace {

// A wait that ends unsatisfied leaves the bits it took on the way where it found them.
uint32_t give_back_flags(uint32_t taken, uint32_t error) {
    // The bits go back onto the current task's own notification value, where a later wait still
    // finds them.
    if (taken != 0) {
        kernel_notify(kernel_task_current(), kTekoThreadFlagsNotifyIndex, taken,
                      KernelNotifyActionSetBits, nullptr);
    }
    return error;
}

}  // namespace

uint32_t teko_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if (teko_kernel_is_irq_or_masked()) {
        return TekoFlagErrorISR;
    }
    if ((flags & TekoFlagError) != 0) {
        return TekoFlagErrorParameter;
    }
    // Without NoClear the awaited bits are cleared as they are taken; with it nothing is cleared.
    const uint32_t clear_on_exit = (options & TekoFlagNoClear) != 0 ? 0 : flags;
    const bool wait_all = (options & TekoFlagWaitAll) != 0;
    auto satisfied = [&](uint32_t value) {
        return wait_all ? (value & flags) == flags : (value & flags) != 0;
    };
    // A zero timeout is a poll and fails with ErrorResource; a real wait that runs out fails with
    // ErrorTimeout.
    const uint32_t failure = timeout == 0 ? TekoFlagErrorResource : TekoFlagErrorTimeout;
    // Bits left over from an earlier wake-up count at once: the kernel only wakes a waiter for a
    // new notification, and they might never get one.
    uint32_t result = kernel_notify_value_clear(kernel_task_current(), kTekoThreadFlagsNotifyIndex,
                                                clear_on_exit);
    // Already satisfied, so no wait is needed.
    if (satisfied(result)) {
        return result;
    }
    const uint32_t start = teko_get_tick();
    uint32_t remaining = timeout;
    for (;;) {
        uint32_t notified = 0;
        if (!kernel_notify_wait(kTekoThreadFlagsNotifyIndex, 0, clear_on_exit, &notified,
                                remaining)) {
            return give_back_flags(result & clear_on_exit, failure);
        }
        // Keeps the awaited bits gathered so far and adds the new ones. Waiting for all of 0x3
        // with 0x1 held, a notify of 0x2 gives 0x3.
        result = (result & flags) | notified;
        if (satisfied(result)) {
            return result;
        }
        // A poll makes one pass and then gives up.
        if (timeout == 0) {
            return give_back_flags(result & clear_on_exit, failure);
        }
        if (timeout != TekoWaitForever) {
            // Measured from the start, so that repeated partial wake-ups cannot stretch the wait.
            const uint32_t elapsed = teko_get_tick() - start;
            // With timeout 10 and 7 ticks gone, the wait lasts at most 3 more ticks. Past the
            // limit it waits 0, so the next empty wake-up ends the loop.
            remaining = elapsed < timeout ? timeout - elapsed : 0;
        }
    }
}

// ---- standard output and input ----

void teko_thread_set_stdout_callback(TekoThreadStdoutWriteCallback callback, void* context) {
    // Buffered text goes out through the old destination before the callback changes.
    TekoThread* thread = require_current();
    flush_output(thread);
    thread->output.write_callback = callback;
    // The context is dropped together with the callback, so no context is kept without one.
    thread->output.context = callback != nullptr ? context : nullptr;
}

void teko_thread_set_stdin_callback(TekoThreadStdinReadCallback callback, void* context) {
    TekoThread* thread = require_current();
    thread->input.read_callback = callback;
    thread->input.context = callback != nullptr ? context : nullptr;
}

// Null or empty input only flushes. Text ending in a newline is written whole, after any buffered
// part. Other text is buffered and flushed at each embedded newline, so "a\nb" writes "a\n" and
// keeps "b".
size_t teko_thread_stdout_write(const char* data, size_t size) {
    TekoThread* thread = require_current();
    if (data == nullptr || size == 0) {
        flush_output(thread);
        return 0;
    }
    if (data[size - 1] == '\n') {
        flush_output(thread);
        write_out(thread, data, size);
        return size;
    }
    for (size_t i = 0; i < size; ++i) {
        teko_string_push_back(thread->output.buffer, data[i]);
        if (data[i] == '\n') {
            flush_output(thread);
        }
    }
    return size;
}

int32_t teko_thread_stdout_flush() {
    flush_output(require_current());
    return 0;
}

// Bytes in the unread buffer are served first, and the read callback is asked for the rest: with 3
// unread and size 8, 3 are copied and 5 more requested. Without a callback only the unread bytes
// come back.
size_t teko_thread_stdin_read(char* buffer, size_t size, TekoWait timeout) {
    TekoThread* thread = require_current();
    TekoString* unread = thread->input.unread_buffer;
    size_t taken = teko_string_size(unread);
    if (taken > size) {
        taken = size;
    }
    if (taken != 0) {
        memcpy(buffer, teko_string_get_cstr(unread), taken);
        teko_string_right(unread, taken);
    }
    if (taken == size || thread->input.read_callback == nullptr) {
        return taken;
    }
    return taken + thread->input.read_callback(buffer + taken, size - taken, timeout,
                                               thread->input.context);
}

// ---- reaper ----

void teko_thread_init() {
    // Must run before any thread finishes, since thread_body sends to this queue.
    reaper_queue = kernel_queue_create_static(&reaper_queue_block, kReaperQueueLength,
                                              sizeof(TekoThread*), reaper_queue_storage);
    teko_check(reaper_queue == &reaper_queue_block);
}

// Loops forever. For each finished thread it clears the task's slot, deletes the task and only
// then reports Stopped.
void teko_thread_scrub() {
    for (;;) {
        TekoThread* thread = nullptr;
        kernel_queue_receive(reaper_queue, &thread, kKernelWaitForever);
        teko_check(thread != nullptr);
        KernelTask* task = &thread->container;
        // Slot 2 is read while the task still exists; the kernel forgets it with the task.
        teko_check(thread_of_task(task) == thread);
        kernel_tls_set(task, kTekoThreadTlsSlot, nullptr);
        kernel_task_delete(task);
        // Stopped comes last, so a joiner that sees it may free the thread straight away.
        set_state(thread, TekoThreadStateStopped);
    }
}
