// One simulated device per fuzzing process with a firmware thread that serves the inputs, for
// firmware code that needs the kernel but not the whole firmware (the key store). Booting a
// simulation per input would cost more than the input; the thread waits for work instead.
#pragma once

#include <functional>
#include <string>

namespace fuzz {

class FirmwareThread {
  public:
    // The process's thread, booted on first use; `setup` runs once in it before any work.
    static FirmwareThread& get(const std::function<void()>& setup);

    // Runs `work` in the firmware thread and returns once it has finished; a halt of the firmware
    // aborts the process with the crash message.
    void run(const std::function<void()>& work);
    // The last part of the firmware's log.
    std::string log_tail() const;

    struct State;

  private:
    explicit FirmwareThread(const std::function<void()>& setup);
    State* state_;
};

}  // namespace fuzz
