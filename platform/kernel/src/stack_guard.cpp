/*
 * Catches SIGSEGV faults whose address lies in the guard area of the running task's fiber stack,
 * reports them through the machine's report_stack_overflow, then hands the signal on to whatever
 * handler was installed before. guard_task_stacks installs the process-wide handler once and gives
 * each calling thread its own alternate signal stack, because an overflowed stack has no room left
 * to run a handler on. Faults outside a task's guard, or with no machine or running fiber, go
 * straight to the previous handler. A thread has to call guard_task_stacks before its fibers can
 * overflow.
 */
#include "stack_guard.h"

#include <signal.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "machine.h"

namespace sim {
namespace {

// Reporting runs the kernel's hook and halt path, sanitizer runtimes included.
constexpr size_t kSignalStackBytes = 256 * 1024;

// The handler that SIGSEGV had before install_handler replaced it; pass_on forwards every fault to
// it.
struct sigaction g_previous_handler {};

// True only when a machine exists, its running context has a fiber with a stack, and the faulting
// address falls inside that stack's guard.
bool overflowed_running_task(const siginfo_t* info) {
    Machine* m = machine_or_null();
    if (m == nullptr || info == nullptr) {
        return false;
    }
    Context* context = m->running_context();
    if (context == nullptr || context->fiber == nullptr || context->fiber->stack() == nullptr) {
        return false;
    }
    return context->fiber->stack()->in_guard(reinterpret_cast<uintptr_t>(info->si_addr));
}

void pass_on(int signal, siginfo_t* info, void* ucontext) {
    const struct sigaction& previous = g_previous_handler;
    // A three-argument handler gets the same info and context this handler received.
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, ucontext);
        return;
    }
    if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN) {
        // The faulting instruction runs again and takes the default action.
        ::signal(signal, SIG_DFL);
        return;
    }
    // Otherwise the previous handler is a plain one-argument function.
    previous.sa_handler(signal);
}

// If report_stack_overflow returns, the signal is still passed on, so the previous handler sees
// task overflows too.
void on_fault(int signal, siginfo_t* info, void* ucontext) {
    if (overflowed_running_task(info)) {
        Machine* m = machine();
        m->report_stack_overflow(m->running_context());
    }
    pass_on(signal, info, ucontext);
}

void install_handler() {
    struct sigaction action {};
    action.sa_sigaction = &on_fault;
    sigemptyset(&action.sa_mask);
    // SA_NODEFER: the handler never returns to an overflowed task, so the signal must not stay
    // blocked for the rest of the process.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    // Saves the old handler for pass_on. On failure the message is printed and stack overflows go
    // unreported.
    if (sigaction(SIGSEGV, &action, &g_previous_handler) != 0) {
        std::perror("sim: cannot install the stack-overflow handler");
    }
}

// Per-thread alternate stack for the handler. MAP_NORESERVE keeps its unused pages from being
// reserved up front. If mmap fails, no alternate stack is set, and SA_ONSTACK then has the handler
// run on the faulting stack.
struct SignalStack {
    void* memory = nullptr;
    SignalStack() {
        memory = mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED) {
            memory = nullptr;
            return;
        }
        stack_t stack{};
        stack.ss_sp = memory;
        stack.ss_size = kSignalStackBytes;
        sigaltstack(&stack, nullptr);
    }
    // The alternate stack is disabled before it is unmapped, so no signal can be delivered onto
    // freed memory.
    ~SignalStack() {
        if (memory == nullptr) {
            return;
        }
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(memory, kSignalStackBytes);
    }
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;
};

}  // namespace

void guard_task_stacks() {
    static std::once_flag installed;
    std::call_once(installed, install_handler);
    // thread_local: the stack is built on each thread's first call and torn down when that thread
    // exits.
    thread_local SignalStack signal_stack;
}

}  // namespace sim
