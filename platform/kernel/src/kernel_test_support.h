// A small fixture for kernel tests: tasks from lambdas, a shared event log, a simulation.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "kernel/cpu.h"
#include "kernel/kernel.h"
#include "kernel/sim.h"

namespace sim::testing {

class KernelTest : public ::testing::Test {
  public:
    struct TaskSlot {
        KernelTask block{};
        std::vector<uint32_t> stack;
        std::function<void()> body;
    };

    explicit KernelTest(Options options = {}) : simulation_(options) {}

    // Creates a task that runs `body` and then deletes itself.
    KernelTask* spawn(const char* name, uint32_t priority, std::function<void()> body) {
        auto& slot = slots_.emplace_back();
        slot.stack.resize(256);
        slot.body = std::move(body);
        return kernel_task_create_static(&slot.block, &KernelTest::trampoline, name, 256, &slot,
                                         priority, slot.stack.data());
    }

    // Boots with `setup` run before the scheduler starts.
    void boot(std::function<void()> setup) {
        simulation_.boot([setup] {
            setup();
            kernel_scheduler_start();
        });
    }

    // Runs until nothing is left to do (or the firmware halts).
    StopReason run() { return simulation_.run_until(nullptr); }

    void note(const std::string& entry) { log_.push_back(entry); }
    void note_at(const std::string& entry) {
        log_.push_back(entry + "@" + std::to_string(kernel_tick_count()));
    }
    const std::vector<std::string>& log() const { return log_; }

    Simulation simulation_;

  private:
    static void trampoline(void* parameter) {
        static_cast<TaskSlot*>(parameter)->body();
        kernel_task_delete(nullptr);
    }

    std::deque<TaskSlot> slots_;
    std::vector<std::string> log_;
};

}  // namespace sim::testing
