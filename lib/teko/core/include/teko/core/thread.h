// Threads: kernel tasks with a lifecycle, application ids, thread flags and per-thread standard
// output and input; the kernel services (ticks, delays, scheduler lock) and the critical section.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/kernel.h"
#include "teko/core/common.h"

struct TekoString;
struct TekoThread;

enum TekoThreadState : uint8_t {
    TekoThreadStateStopped = 0,
    TekoThreadStateStopping = 1,
    TekoThreadStateStarting = 2,
    TekoThreadStateRunning = 3,
};

// Numeric kernel priorities ordered from Idle at 0 to Isr at 31; stored in TekoThread::priority
// and set with teko_thread_set_priority.
enum TekoThreadPriority : uint32_t {
    TekoThreadPriorityIdle = 0,
    TekoThreadPriorityInit = 4,
    TekoThreadPriorityLowest = 14,
    TekoThreadPriorityLow = 15,
    TekoThreadPriorityNormal = 16,
    TekoThreadPriorityHigh = 17,
    TekoThreadPriorityHighest = 18,
    TekoThreadPriorityIsr = 31,
};

enum TekoSignal : uint32_t {
    TekoSignalExit = 0,
    TekoSignalAboutToExit = 1,
    TekoSignalCustom = 100,
};

// The kernel task handle; for a TekoThread it is the object's own address.
using TekoThreadId = void*;

using TekoThreadCallback = int32_t (*)(void* context);
using TekoThreadStateCallback = void (*)(TekoThread* thread, TekoThreadState state, void* context);
using TekoThreadSignalCallback = bool (*)(uint32_t signal, void* arg, void* context);
using TekoThreadStdoutWriteCallback = void (*)(const char* data, size_t size, void* context);
using TekoThreadStdinReadCallback = size_t (*)(char* buffer, size_t size, TekoWait timeout,
                                               void* context);

// Output sink of one thread, set for the calling thread by teko_thread_set_stdout_callback;
// context is handed back to write_callback on each call.
struct TekoThreadStdout {
    TekoThreadStdoutWriteCallback write_callback;
    TekoString* buffer;
    void* context;
};

struct TekoThreadStdin {
    TekoThreadStdinReadCallback read_callback;
    TekoString* unread_buffer;
    void* context;
};

// Because container sits at offset zero, a TekoThread pointer and its kernel task handle hold the
// same address, so a TekoThreadId can be cast back to the thread. Moving any field ahead of
// container breaks that cast.
struct TekoThread {
    KernelTask container;  // must be first: the task handle is the object
    uint32_t* stack_buffer;
    // volatile so another thread that reads it in a loop sees each change instead of a value kept
    // in a register.
    volatile TekoThreadState state;
    int32_t ret;
    TekoThreadCallback callback;
    void* context;
    TekoThreadStateCallback state_callback;
    void* state_context;
    TekoThreadSignalCallback signal_callback;
    void* signal_context;
    char* name;
    char* appid;
    TekoThreadPriority priority;
    size_t stack_size;
    size_t heap_size;
    TekoThreadStdout output;
    TekoThreadStdin input;
    bool is_service;
    bool heap_trace_enabled;
};

// Thread-local storage slot that holds the current TekoThread.
inline constexpr uint32_t kTekoThreadTlsSlot = 2;
// Task notification index of the thread flags.
inline constexpr uint32_t kTekoThreadFlagsNotifyIndex = 1;
inline constexpr size_t kTekoThreadMaxStackSize = 0x3FFFC;

// ---- creation and configuration ----
TekoThread* teko_thread_alloc();
// Sets the name, stack size, callback and context in one call. A lifetime runs alloc,
// teko_thread_start, teko_thread_join, teko_thread_free, in that order.
TekoThread* teko_thread_alloc_ex(const char* name, size_t stack_size, TekoThreadCallback callback,
                                 void* context);
TekoThread* teko_thread_alloc_service(const char* name, size_t stack_size,
                                      TekoThreadCallback callback, void* context);
void teko_thread_free(TekoThread* thread);
void teko_thread_set_name(TekoThread* thread, const char* name);
void teko_thread_set_appid(TekoThread* thread, const char* appid);
void teko_thread_set_stack_size(TekoThread* thread, size_t stack_size);
void teko_thread_set_callback(TekoThread* thread, TekoThreadCallback callback);
void teko_thread_set_context(TekoThread* thread, void* context);
void teko_thread_set_priority(TekoThread* thread, TekoThreadPriority priority);
void teko_thread_set_state_callback(TekoThread* thread, TekoThreadStateCallback callback,
                                    void* context);
void teko_thread_set_signal_callback(TekoThread* thread, TekoThreadSignalCallback callback,
                                     void* context);
TekoThreadSignalCallback teko_thread_get_signal_callback(TekoThread* thread);
TekoThreadState teko_thread_get_state(TekoThread* thread);
TekoThreadId teko_thread_get_id(TekoThread* thread);
int32_t teko_thread_get_return_code(TekoThread* thread);

// ---- running ----
void teko_thread_start(TekoThread* thread);
bool teko_thread_join(TekoThread* thread);
TekoThread* teko_thread_get_current();
TekoThreadId teko_thread_get_current_id();
void teko_thread_suspend(TekoThreadId thread_id);
const char* teko_thread_get_name(TekoThreadId thread_id);
const char* teko_thread_get_appid(TekoThreadId thread_id);
uint32_t teko_thread_get_stack_space(TekoThreadId thread_id);
// Delivers `signal` to the thread's signal callback; false when it has none or did not consume it.
bool teko_thread_signal(TekoThread* thread, uint32_t signal, void* arg);

// ---- thread flags ----
uint32_t teko_thread_flags_set(TekoThreadId thread_id, uint32_t flags);
// Has no thread argument: it waits on the calling thread's own flags at
// kTekoThreadFlagsNotifyIndex, which teko_thread_flags_set raises on a target thread.
uint32_t teko_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

// ---- standard output and input of the calling thread ----
void teko_thread_set_stdout_callback(TekoThreadStdoutWriteCallback callback, void* context);
void teko_thread_set_stdin_callback(TekoThreadStdinReadCallback callback, void* context);
size_t teko_thread_stdout_write(const char* data, size_t size);
int32_t teko_thread_stdout_flush();
size_t teko_thread_stdin_read(char* buffer, size_t size, TekoWait timeout);

// ---- reaper ----
void teko_thread_init();
[[noreturn]] void teko_thread_scrub();

// ---- kernel services ----
bool teko_kernel_is_irq_or_masked();
bool teko_kernel_is_running();
// Returns 0 when this call suspended a running scheduler, 1 when the scheduler was already
// suspended, and TekoStatusError otherwise; the result is meant to be passed to
// teko_kernel_restore_lock.
int32_t teko_kernel_lock();
// Given 1, it suspends once more; given 0, it resumes one level and reports success only if the
// scheduler then runs; any other value, or a scheduler not yet started, gives TekoStatusError.
int32_t teko_kernel_restore_lock(int32_t lock);
uint32_t teko_kernel_get_tick_frequency();
// Returns ms unchanged: one tick is one millisecond at the 1 kHz kernel rate.
uint32_t teko_ms_to_ticks(uint32_t ms);
uint32_t teko_get_tick();
void teko_delay_tick(uint32_t ticks);
// Blocks for ms + 1 ticks, so 10 ms blocks for 11 ticks; with interrupts masked or the scheduler
// not running, it spins on the cycle counter instead.
void teko_delay_ms(uint32_t ms);
void teko_delay_us(uint32_t us);

// ---- critical section ----
struct __TekoCriticalInfo {
    uint32_t isrm;
    // from_isr and kernel_running record which of three entry paths was taken, so that
    // __teko_critical_exit takes the matching exit.
    bool from_isr;
    bool kernel_running;
};
// The returned info must reach the matching __teko_critical_exit unchanged; in threads these
// sections nest.
__TekoCriticalInfo __teko_critical_enter();
void __teko_critical_exit(__TekoCriticalInfo info);

// RAII form for firmware code.
class TekoCriticalSection {
public:
    // Enters in the constructor and exits in the destructor, so the section ends on every path out
    // of the scope, early returns included.
    TekoCriticalSection() : info_(__teko_critical_enter()) {}
    ~TekoCriticalSection() { __teko_critical_exit(info_); }
    TekoCriticalSection(const TekoCriticalSection&) = delete;
    TekoCriticalSection& operator=(const TekoCriticalSection&) = delete;

private:
    __TekoCriticalInfo info_;
};
