/*
 * Runs operations submitted by the host on the firmware's Matter thread. submit appends a request
 * under the mutex and schedules a zero-delay event that pends kControllerIrq. The interrupt
 * handler gives a binary semaphore, which wakes controller_task; the task drains the pending queue
 * and hands each request to ScheduleWork. run_request then runs the operation and stores its reply
 * in answers, where result polls for it. start_task, from the server's started hook, creates the
 * semaphore, interrupt and task once per simulation. All state lives in the file-scope shared and
 * objects.
 */
#include "matter_sim/controller.h"

#include <deque>
#include <map>
#include <mutex>

#include "kernel/cpu.h"
#include "kernel/kernel.h"
#include "kernel/sim.h"
#include "matter/app/server/Server.h"
#include "matter/platform/PlatformManager.h"

namespace matter_sim {
namespace {

// An interrupt line nothing else of the simulated chip uses.
constexpr uint32_t kControllerIrq = 121;
constexpr uint32_t kIrqPriority = 0xE0;
constexpr uint32_t kStackWords = 1024;
constexpr uint32_t kTaskPriority = 20;

struct Request {
    uint64_t id;
    Controller::Operation operation;
};

// Everything that both host calls and the kernel task touch, guarded by lock.
struct Shared {
    std::mutex lock;
    std::deque<Request> pending;
    std::map<uint64_t, Reply> answers;
    // Ids start at 1, so a last_answered of 0 means nothing has been answered.
    uint64_t next_id = 1;
    uint64_t last_answered = 0;
    // The simulation the task was created in; ready compares the current one against it.
    const sim::Simulation* task_simulation = nullptr;  // where the task runs
};
Shared* shared = nullptr;

// The kernel keeps pointers to these for the life of the simulation: static storage.
struct KernelObjects {
    KernelSemaphore wake_block;
    KernelTask task_block;
    uint32_t stack[kStackWords];
    KernelSemaphore* wake = nullptr;
};
KernelObjects objects;

// last_answered is the id answered most recently.
void answer(uint64_t id, Reply reply) {
    std::lock_guard<std::mutex> guard(shared->lock);
    shared->answers[id] = std::move(reply);
    shared->last_answered = id;
}

// On the Matter thread, with the stack lock held.
void run_request(intptr_t argument) {
    auto* request = reinterpret_cast<Request*>(argument);
    Reply reply = request->operation();
    // The Controller may have been destroyed while this work was queued. The operation still runs,
    // but its reply is dropped.
    if (shared != nullptr) {
        answer(request->id, std::move(reply));
    }
    delete request;
}

std::optional<Request> take_pending() {
    std::lock_guard<std::mutex> guard(shared->lock);
    if (shared->pending.empty()) {
        return std::nullopt;
    }
    Request request = std::move(shared->pending.front());
    shared->pending.pop_front();
    return request;
}

void controller_task(void* /*parameter*/) {
    for (;;) {
        kernel_semaphore_take(objects.wake, kKernelWaitForever);
        // Drains everything on each wake, since several gives of a binary semaphore collapse into
        // one.
        while (shared != nullptr) {
            std::optional<Request> request = take_pending();
            if (!request) {
                break;
            }
            auto* queued = new Request(std::move(*request));
            const CHIP_ERROR err = chip::DeviceLayer::PlatformMgr().ScheduleWork(
                run_request, reinterpret_cast<intptr_t>(queued));
            // The work item was not taken, so the request is answered with a failure here and
            // freed.
            if (err != CHIP_NO_ERROR) {
                answer(queued->id, Reply{false, "the Matter thread's queue is full"});
                delete queued;
            }
        }
    }
}

void interrupt_handler() {
    bool woken = false;
    if (objects.wake != nullptr) {
        kernel_semaphore_give_from_isr(objects.wake, &woken);
    }
    // Lets the scheduler switch to the controller task if the give woke something of higher
    // priority.
    kernel_yield_from_isr(woken);
}

// On the Matter thread at the server's start: a fresh simulation gets a fresh task.
void start_task() {
    if (shared == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        if (shared->task_simulation == sim::Simulation::current()) {
            // Same simulation, so the task and semaphore already exist.
            return;  // a restart of the server in the same simulation
        }
        shared->task_simulation = sim::Simulation::current();
    }
    // A new simulation gets fresh kernel objects; the old ones belong to the previous run.
    objects = KernelObjects{};
    objects.wake = kernel_semaphore_create_binary_static(&objects.wake_block);
    cpu_irq_set_handler(kControllerIrq, interrupt_handler);
    cpu_irq_set_priority(kControllerIrq, kIrqPriority);
    cpu_irq_enable(kControllerIrq);
    kernel_task_create_static(&objects.task_block, controller_task, "MatterCommissioner",
                              kStackWords, nullptr, kTaskPriority, objects.stack);
    // Requests made before the server started are served now.
    kernel_semaphore_give(objects.wake);
}

}  // namespace

Controller::Controller() {
    shared = new Shared();
    // The previous controller's kernel objects are discarded, so no wake can reach a stale
    // semaphore.
    objects = KernelObjects{};
    chip::Server::SetStartedHook(start_task);
}

Controller::~Controller() {
    chip::Server::SetStartedHook(nullptr);
    delete shared;
    shared = nullptr;
}

bool Controller::ready() const {
    std::lock_guard<std::mutex> guard(shared->lock);
    // True only in the simulation whose server started the task.
    return shared->task_simulation != nullptr &&
           shared->task_simulation == sim::Simulation::current();
}

uint64_t Controller::submit(Operation operation) {
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        id = shared->next_id++;
        shared->pending.push_back(Request{id, std::move(operation)});
    }
    // With no current simulation no event is scheduled. The request then waits for the start-up
    // give or for a later submit.
    if (sim::Simulation* simulation = sim::Simulation::current()) {
        simulation->schedule_after(0, [] {
            // Before start_task has run there is no semaphore; the request is picked up by
            // start_task's own give.
            if (objects.wake != nullptr) {
                cpu_irq_set_pending(kControllerIrq);
            }
        });
    }
    return id;
}

std::optional<Reply> Controller::result(uint64_t id) const {
    std::lock_guard<std::mutex> guard(shared->lock);
    auto it = shared->answers.find(id);
    if (it == shared->answers.end()) {
        return std::nullopt;
    }
    return it->second;
}

uint64_t Controller::last_answered() const {
    std::lock_guard<std::mutex> guard(shared->lock);
    return shared->last_answered;
}

}  // namespace matter_sim
