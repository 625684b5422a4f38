// Helpers for the command-line tests: host lambdas in firmware threads, run expectations and a
// terminal on the far end of a pipe.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "containers/pipe.h"
#include "teko/core/thread.h"
#include "teko/testing/harness.h"

namespace cli_test {

inline constexpr const char* kCheckFailed = "teko_check failed";

inline void expect_completed(const teko::testing::FirmwareRun& run) {
    EXPECT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message << "\n" << run.log;
}

inline void expect_crash(const teko::testing::FirmwareRun& run, const std::string& message) {
    EXPECT_EQ(run.reason, sim::StopReason::kHalted) << run.log;
    EXPECT_THAT(run.halt_message, ::testing::HasSubstr(message));
}

// A TekoThread running `body`; join() waits for it and frees it.
class TestThread {
  public:
    TestThread(const char* name, std::function<void()> body, size_t stack_size = 4096)
        : body_(std::move(body)) {
        thread_ = teko_thread_alloc_ex(name, stack_size, &TestThread::entry, this);
        teko_thread_start(thread_);
    }
    ~TestThread() {
        if (thread_ != nullptr) {
            join();
        }
    }
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;

    void join() {
        teko_thread_join(thread_);
        teko_thread_free(thread_);
        thread_ = nullptr;
    }

  private:
    static int32_t entry(void* context) {
        static_cast<TestThread*>(context)->body_();
        return 0;
    }
    std::function<void()> body_;
    TekoThread* thread_ = nullptr;
};

// The person's end of a pipe: types bytes and collects what the other end printed.
class Terminal {
  public:
    explicit Terminal(PipeSide* side) : side_(side) {}

    void type(const std::string& keys) { pipe_send(side_, keys.data(), keys.size()); }

    // Everything printed so far, without waiting.
    std::string read() {
        std::string text;
        while (size_t available = pipe_bytes_available(side_)) {
            std::string chunk(available, '\0');
            chunk.resize(pipe_receive(side_, chunk.data(), available));
            text += chunk;
        }
        return text;
    }

    // Everything the other end prints until it has been quiet for `quiet_ms` of virtual time.
    std::string drain(uint32_t quiet_ms = 20) {
        std::string text;
        for (;;) {
            teko_delay_ms(quiet_ms);
            std::string more = read();
            if (more.empty()) {
                return text;
            }
            text += more;
        }
    }

    // Types `keys` and returns what the other end printed in answer.
    std::string press(const std::string& keys) {
        type(keys);
        return drain();
    }

    PipeSide* side() const { return side_; }

  private:
    PipeSide* side_;
};

}  // namespace cli_test
