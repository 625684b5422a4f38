// Execution contexts switched in user space on one host thread: each kernel task runs on a stack
// of its own, and handing the CPU over is a register swap instead of a host-thread wake-up.
#pragma once

#include <cstddef>
#include <cstdint>

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace sim {

// A task's stack: a private mapping with an inaccessible guard region below it, so that running
// off the end faults instead of overwriting a neighbour.
class StackArea {
  public:
    StackArea() = default;
    explicit StackArea(size_t usable_bytes);
    ~StackArea();
    StackArea(const StackArea&) = delete;
    StackArea& operator=(const StackArea&) = delete;

    uintptr_t low() const { return low_; }  // lowest usable address
    uintptr_t high() const { return low_ + size_; }
    size_t size() const { return size_; }
    bool in_guard(uintptr_t address) const {
        return address >= reinterpret_cast<uintptr_t>(mapping_) && address < low_;
    }

    // Bytes below the deepest point the stack has ever reached.
    size_t untouched_bytes() const;

  private:
    void* mapping_ = nullptr;
    size_t mapping_bytes_ = 0;
    uintptr_t low_ = 0;
    size_t size_ = 0;
};

// One execution context. A default-constructed fiber stands for the host thread that switches
// into the others (the controller); the rest run `entry(argument)` on their own stack area.
class Fiber {
  public:
    using Entry = void (*)(void* argument);

    Fiber();
    Fiber(size_t stack_bytes, Entry entry, void* argument);
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // Refreshes what the sanitizers know of the calling host thread; for the controller's fiber,
    // before each run (a simulation may be driven from another thread than the one that built it).
    void adopt_calling_thread();

    // Suspends `from` (the running fiber) and resumes `to`.
    static void switch_to(Fiber& from, Fiber& to);
    // The same for a running fiber that never runs again: its stack may be released once `to`
    // runs.
    static void leave_for(Fiber& from, Fiber& to);

    StackArea* stack() { return stack_; }
    const StackArea* stack() const { return stack_; }

  private:
    static void start(void* self);
    static void transfer(Fiber& from, Fiber& to, bool from_exits);
    void finish_switch();

    StackArea* stack_ = nullptr;
    Entry entry_ = nullptr;
    void* argument_ = nullptr;
#if defined(__x86_64__)
    void* saved_sp_ = nullptr;
#else
    ucontext_t context_{};
#endif
    // Sanitizer bookkeeping: the stack bounds AddressSanitizer sees, its fake stack while the fiber
    // is switched out, and ThreadSanitizer's handle for the fiber.
    const void* asan_bottom_ = nullptr;
    size_t asan_size_ = 0;
    void* asan_fake_stack_ = nullptr;
    void* tsan_fiber_ = nullptr;
    bool owns_tsan_fiber_ = false;
};

}  // namespace sim
