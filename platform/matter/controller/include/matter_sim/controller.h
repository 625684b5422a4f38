// The simulator's Matter commissioner: runs the operations of operations.h on the firmware's
// Matter thread, as work scheduled through the platform manager, from a kernel task of its own.
//
// The task starts with the firmware's Matter server (a hook of the server's start-up). Requests
// come from the host: tests between runs of the simulation, the control interface in its events.
// A request is queued and wakes the task through an interrupt; the answer is there once the
// simulation has run the Matter thread's work (poll `result`).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "matter_sim/operations.h"

namespace matter_sim {

class Controller {
  public:
    using Operation = std::function<Reply()>;

    // One at a time in a process; it hooks the server's start-up of the next boots.
    Controller();
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // The Matter server has started since this controller exists.
    bool ready() const;
    // Queues `operation`; its id. Without a running server the answer is a failure at once.
    uint64_t submit(Operation operation);
    // The answer, once the Matter thread has run the operation.
    std::optional<Reply> result(uint64_t id) const;
    // The latest answered request (0: none).
    uint64_t last_answered() const;
};

}  // namespace matter_sim
