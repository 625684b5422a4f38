// Stack overflows of tasks. A task that runs off its stack area touches the guard below it; the
// fault is caught on an alternate signal stack, reported through the kernel's stack-overflow hook
// and the simulation halts. This fault handler is the simulator's only use of POSIX signals: the
// scheduling itself never depends on one.
#pragma once

namespace sim {

// Installs the fault handler once per process and an alternate signal stack on the calling thread
// (the one about to run the simulation's fibers).
void guard_task_stacks();

}  // namespace sim
