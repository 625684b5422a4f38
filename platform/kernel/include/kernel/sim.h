// Control of a simulation: virtual time, the event scheduler of the peripheral models, and the
// run/inspect/destroy cycle that tests and the simulator executable drive.
//
// Exactly one simulated CPU context runs at any moment. Kernel tasks and the reset context that
// runs `main` are fibers, each on a stack of its own, switched on the controller's host thread (the
// thread that calls the run functions); interrupt handlers run on the interrupted context's stack.
// The controller runs only while the CPU is handed back to it, so between two run calls it may
// inspect and change any state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sim {

using Nanoseconds = uint64_t;
inline constexpr Nanoseconds kNsPerMs = 1'000'000;
inline constexpr Nanoseconds kNsPerSecond = 1'000'000'000;
inline constexpr Nanoseconds kForever = ~Nanoseconds{0};

enum class Mode {
    kFast,      // time jumps to the next event as soon as the CPU is idle
    kRealtime,  // virtual time never runs ahead of the wall clock
};

enum class StopReason {
    kCondition,  // the run's condition became true
    kDeadline,   // the virtual deadline was reached
    kHalted,     // the firmware halted (see halt_message())
    kStopped,    // request_stop() was called
    kIdle,       // every task waits for ever and no event is scheduled
    kReturned,   // the reset context returned without starting the scheduler
};

const char* to_string(StopReason reason);

struct Options {
    Mode mode = Mode::kFast;
    // Virtual time a busy-wait step costs (a cycle-counter read, a register poll).
    Nanoseconds busy_step = 100;
    // Host stack area of every task. 0: the task's own stack size times a factor that suits the
    // build (larger under sanitizers), so that the watermark scales back to the task's stack.
    size_t host_stack_bytes = 0;
    // In fast mode, when nothing is left to do, wait for input from outside (post_external)
    // instead of ending the run with StopReason::kIdle. For a simulator with peers on sockets.
    bool idle_waits_for_input = false;
    // In fast mode, for this long in wall time after the last exchange with a peer outside the
    // process (post_external, note_outside_activity), idle time passes at the wall clock's pace
    // instead of jumping ahead: a peer that answers in wall time finds the firmware where it left
    // it, not seconds later. 0: always jump (in-process peers; the run stays reproducible).
    Nanoseconds outside_pace_window = 0;
    // A task that runs this long in wall time without a kernel call is reported by name.
    unsigned watchdog_seconds = 20;
};

using EventId = uint64_t;

class Simulation {
  public:
    explicit Simulation(Options options = {});
    ~Simulation();
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    // Runs `entry` as the reset context (the firmware's main) on the next run call.
    void boot(std::function<void()> entry);

    // Lets the simulation run until `condition` holds (checked whenever the CPU goes idle or time
    // passes a deadline), the virtual time `deadline` is reached, the firmware halts or a stop is
    // requested.
    StopReason run_until(const std::function<bool()>& condition, Nanoseconds deadline = kForever);
    StopReason run_for(Nanoseconds duration);

    Nanoseconds now() const;
    uint32_t tick() const;
    Mode mode() const;

    bool halted() const;
    const std::string& halt_message() const;

    // Hash of the (time, event, switch) trace: equal runs give equal hashes.
    uint64_t trace_hash() const;
    uint64_t context_switches() const;

    // Peripheral events, run in model context (not firmware code) at `at`. Events due at the same
    // instant run by `priority` (lower first), then in insertion order. Only from CPU context
    // or from the controller between runs.
    EventId schedule_at(Nanoseconds at, std::function<void()> action, int priority = 0);
    EventId schedule_after(Nanoseconds delay, std::function<void()> action, int priority = 0);
    bool cancel(EventId id);

    // From any host thread (an I/O thread): `action` becomes an event at the next scheduling point.
    void post_external(std::function<void()> action);

    // From any thread: something went out to a peer outside the process (see
    // Options::outside_pace_window). Input through post_external counts by itself.
    static void note_outside_activity();

    // From CPU context or an event: ends the current run with StopReason::kStopped.
    void request_stop();

    // The simulation currently being run or inspected on this process (one at a time).
    static Simulation* current();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
