#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define OSTREL_FIBER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define OSTREL_FIBER_TSAN 1
#endif

extern "C" {
#if defined(OSTREL_FIBER_ASAN)
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old,
                                     size_t* size_old);
void __asan_unpoison_memory_region(const volatile void* address, size_t size);
#endif
#if defined(OSTREL_FIBER_TSAN)
void* __tsan_get_current_fiber();
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
#endif
}

#if defined(__x86_64__)
// Saves the callee-saved registers and the floating-point control words on the running stack,
// stores the stack pointer in *save, and resumes the stack at `load` the same way. A new fiber's
// stack is laid out so that the first resumption "returns" into the entry stub with the fiber's
// start function in r12 and its argument in r13.
extern "C" void ostrel_fiber_swap(void** save, void* load);
extern "C" void ostrel_fiber_entry_stub();
asm(R"(
    .text
    .globl ostrel_fiber_swap
    .type ostrel_fiber_swap, @function
    .p2align 4
ostrel_fiber_swap:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size ostrel_fiber_swap, .-ostrel_fiber_swap

    .globl ostrel_fiber_entry_stub
    .type ostrel_fiber_entry_stub, @function
    .p2align 4
ostrel_fiber_entry_stub:
    .cfi_startproc
    .cfi_undefined rip
    movq %r13, %rdi
    callq *%r12
    ud2
    .cfi_endproc
    .size ostrel_fiber_entry_stub, .-ostrel_fiber_entry_stub
)");
#endif

namespace sim {
namespace {

// Several pages, so that a large frame that skips over the first one still lands in the guard.
constexpr size_t kGuardPages = 16;

size_t page_bytes() {
    static const size_t bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return bytes;
}

// The fiber being left and the one being entered, for the code that runs right after a switch.
Fiber* g_switching_from = nullptr;
[[maybe_unused]] Fiber* g_switching_to = nullptr;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "sim: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

}  // namespace

StackArea::StackArea(size_t usable_bytes) {
    const size_t page = page_bytes();
    size_ = (usable_bytes + page - 1) / page * page;
    const size_t guard = kGuardPages * page;
    mapping_bytes_ = size_ + guard;
    mapping_ = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (mapping_ == MAP_FAILED) {
        fail("cannot map a task stack");
    }
    if (mprotect(mapping_, guard, PROT_NONE) != 0) {
        fail("cannot protect a task stack's guard");
    }
    low_ = reinterpret_cast<uintptr_t>(mapping_) + guard;
    // Huge pages would give a task megabytes it never touches and blur its watermark.
    madvise(reinterpret_cast<void*>(low_), size_, MADV_NOHUGEPAGE);
}

StackArea::~StackArea() {
#if defined(OSTREL_FIBER_ASAN)
    // Frames left poisoned on this stack must not haunt the next mapping at these addresses.
    __asan_unpoison_memory_region(reinterpret_cast<void*>(low_), size_);
#endif
    munmap(mapping_, mapping_bytes_);
}

// A fresh mapping reads as zeros and gets memory only where it is written: the deepest use is
// the lowest non-zero word of the lowest page that has memory. No painting, so creating a task
// costs no more than its mapping.
__attribute__((no_sanitize("address", "thread"))) size_t StackArea::untouched_bytes() const {
    const size_t page = page_bytes();
    uintptr_t p = low_;
    unsigned char resident = 0;
    while (p < high() && mincore(reinterpret_cast<void*>(p), page, &resident) == 0 &&
           (resident & 1) == 0) {
        p += page;
    }
    while (p < high() && *reinterpret_cast<const volatile uint32_t*>(p) == 0) {
        p += sizeof(uint32_t);
    }
    return p - low_;
}

Fiber::Fiber() {
    adopt_calling_thread();
}

Fiber::Fiber(size_t stack_bytes, Entry entry, void* argument)
    : stack_(new StackArea(stack_bytes)), entry_(entry), argument_(argument) {
    asan_bottom_ = reinterpret_cast<const void*>(stack_->low());
    asan_size_ = stack_->size();
#if defined(__x86_64__)
    uint32_t mxcsr = 0;
    uint16_t fpu_control = 0;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    asm volatile("fnstcw %0" : "=m"(fpu_control));
    auto* top = reinterpret_cast<uint64_t*>((stack_->high() & ~uintptr_t{15}) - 16);
    top[-1] = reinterpret_cast<uint64_t>(&ostrel_fiber_entry_stub);
    top[-2] = 0;                                          // rbp
    top[-3] = 0;                                          // rbx
    top[-4] = reinterpret_cast<uint64_t>(&Fiber::start);  // r12
    top[-5] = reinterpret_cast<uint64_t>(this);           // r13
    top[-6] = 0;                                          // r14
    top[-7] = 0;                                          // r15
    top[-8] = mxcsr | (uint64_t{fpu_control} << 32);
    saved_sp_ = &top[-8];
#else
    if (getcontext(&context_) != 0) {
        fail("getcontext");
    }
    context_.uc_stack.ss_sp = reinterpret_cast<void*>(stack_->low());
    context_.uc_stack.ss_size = stack_->size();
    context_.uc_link = nullptr;
    makecontext(&context_, reinterpret_cast<void (*)()>(+[] { Fiber::start(g_switching_to); }), 0);
#endif
#if defined(OSTREL_FIBER_TSAN)
    tsan_fiber_ = __tsan_create_fiber(0);
    owns_tsan_fiber_ = true;
#endif
}

Fiber::~Fiber() {
#if defined(OSTREL_FIBER_TSAN)
    if (owns_tsan_fiber_) {
        __tsan_destroy_fiber(tsan_fiber_);
    }
#endif
    delete stack_;
}

void Fiber::adopt_calling_thread() {
#if defined(OSTREL_FIBER_TSAN)
    if (!owns_tsan_fiber_) {
        tsan_fiber_ = __tsan_get_current_fiber();
    }
#endif
}

void Fiber::start(void* self) {
    auto* fiber = static_cast<Fiber*>(self);
    fiber->finish_switch();
    fiber->entry_(fiber->argument_);
    std::fprintf(stderr, "sim: a fiber's entry returned\n");
    std::abort();
}

void Fiber::switch_to(Fiber& from, Fiber& to) {
    transfer(from, to, false);
}

void Fiber::leave_for(Fiber& from, Fiber& to) {
    transfer(from, to, true);
}

void Fiber::transfer(Fiber& from, Fiber& to, bool from_exits) {
    g_switching_from = &from;
    g_switching_to = &to;
#if defined(OSTREL_FIBER_ASAN)
    __sanitizer_start_switch_fiber(from_exits ? nullptr : &from.asan_fake_stack_, to.asan_bottom_,
                                   to.asan_size_);
#else
    (void)from_exits;
#endif
#if defined(OSTREL_FIBER_TSAN)
    __tsan_switch_to_fiber(to.tsan_fiber_, 0);
#endif
#if defined(__x86_64__)
    ostrel_fiber_swap(&from.saved_sp_, to.saved_sp_);
#else
    swapcontext(&from.context_, &to.context_);
#endif
    from.finish_switch();
}

void Fiber::finish_switch() {
#if defined(OSTREL_FIBER_ASAN)
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(asan_fake_stack_, &bottom, &size);
    // The controller's bounds are learnt here, the first time it switches into a fiber.
    if (g_switching_from != nullptr && g_switching_from->stack_ == nullptr) {
        g_switching_from->asan_bottom_ = bottom;
        g_switching_from->asan_size_ = size;
    }
#endif
}

}  // namespace sim
