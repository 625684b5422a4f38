// Hooks for programs that run the kernel without an application (kernel tests, benchmarks). An
// application defines its own, which take precedence.
#include <array>
#include <cstdio>
#include <cstdlib>

#include "kernel/cpu.h"
#include "kernel/kernel.h"
#include "machine.h"

namespace {
// Control blocks and 512-word stacks for the idle and timer tasks, handed out by the weak hooks
// below. Stack depth is counted in uint32_t words.
KernelTask g_idle_block;
KernelTask g_timer_block;
std::array<uint32_t, 512> g_idle_stack;
std::array<uint32_t, 512> g_timer_stack;
}  // namespace

// Weak, so a strong definition elsewhere in the program replaces it at link time.
__attribute__((weak)) void kernel_hook_idle_task_memory(KernelTask** block, uint32_t** stack,
                                                        uint32_t* depth_words) {
    *block = &g_idle_block;
    *stack = g_idle_stack.data();
    *depth_words = g_idle_stack.size();
}

__attribute__((weak)) void kernel_hook_timer_task_memory(KernelTask** block, uint32_t** stack,
                                                         uint32_t* depth_words) {
    *block = &g_timer_block;
    *stack = g_timer_stack.data();
    *depth_words = g_timer_stack.size();
}

__attribute__((weak)) void kernel_hook_assert_failed(const char* file, int line) {
    // Static, so the text outlives this call, whatever the halt keeps of the pointer.
    static char message[256];
    std::snprintf(message, sizeof(message), "kernel assertion failed at %s:%d", file, line);
    sim::Machine* m = sim::machine_or_null();
    // Without a machine, or outside CPU context, the firmware cannot be halted, so the process
    // reports the failure and aborts.
    if (m == nullptr || !m->on_cpu()) {
        std::fprintf(stderr, "%s\n", message);
        std::abort();
    }
    cpu_halt(message);
}

__attribute__((weak)) void kernel_hook_stack_overflow(KernelTask* /*task*/, const char* name) {
    static char message[128];
    // A null name prints as empty quotes.
    std::snprintf(message, sizeof(message), "stack overflow in task \"%s\"",
                  name != nullptr ? name : "");
    cpu_halt(message);
}
