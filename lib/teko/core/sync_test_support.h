// Test helpers for the synchronisation tests: threads running host lambdas, code run in an
// interrupt handler, and crash expectations.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kernel/cpu.h"
#include "teko/core/thread.h"
#include "teko/testing/harness.h"

namespace teko::sync_test {

// A TekoThread that runs `body`; join() waits for it and frees it. There is no joining
// destructor: a halted simulation unwinds its threads, and they must not call the kernel then.
class TestThread {
  public:
    explicit TestThread(const char* name, std::function<void()> body,
                        TekoThreadPriority priority = TekoThreadPriorityNormal)
        : body_(std::move(body)) {
        thread_ = teko_thread_alloc_ex(name, 4096, &TestThread::entry, this);
        teko_thread_set_priority(thread_, priority);
        teko_thread_start(thread_);
    }
    void join() {
        teko_thread_join(thread_);
        teko_thread_free(thread_);
        thread_ = nullptr;
    }
    TekoThreadId id() const { return teko_thread_get_id(thread_); }

  private:
    static int32_t entry(void* context) {
        static_cast<TestThread*>(context)->body_();
        return 0;
    }
    std::function<void()> body_;
    TekoThread* thread_ = nullptr;
};

// Runs `body` in an interrupt handler taken at once, at a priority that may use the kernel.
inline void run_in_interrupt(const std::function<void()>& body) {
    constexpr uint32_t kIrq = 127;
    static const std::function<void()>* current = nullptr;
    current = &body;
    cpu_irq_set_handler(kIrq, [] { (*current)(); });
    cpu_irq_set_priority(kIrq, 0x30);
    cpu_irq_enable(kIrq);
    cpu_irq_set_pending(kIrq);
    cpu_irq_disable(kIrq);
    current = nullptr;
}

// The run halted with a crash whose message contains `message`.
inline void expect_crash(const teko::testing::FirmwareRun& run, const std::string& message) {
    EXPECT_EQ(run.reason, sim::StopReason::kHalted);
    EXPECT_THAT(run.halt_message, ::testing::HasSubstr(message));
}

inline void expect_completed(const teko::testing::FirmwareRun& run) {
    EXPECT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message << "\n" << run.log;
}

inline constexpr const char* kCheckFailed = "teko_check failed";

}  // namespace teko::sync_test
