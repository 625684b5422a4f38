// The simulation's pending model events, earliest first: a binary heap in one vector, so
// scheduling and running an event cost no node allocations. Events that run at the same instant
// keep their order by priority and then by the order they were scheduled in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "kernel/sim.h"

namespace sim {

struct Event {
    Nanoseconds at;
    int priority;
    uint64_t seq;
    bool operator<(const Event& other) const {
        if (at != other.at)
            return at < other.at;
        if (priority != other.priority)
            return priority < other.priority;
        return seq < other.seq;
    }
};

class EventQueue {
  public:
    bool empty() const { return heap_.empty(); }
    // The earliest live event; only when not empty.
    const Event& top() const { return heap_.front().event; }

    void push(const Event& event, std::function<void()> action) {
        heap_.push_back({event, std::move(action), false});
        std::push_heap(heap_.begin(), heap_.end(), later);
    }

    // Removes the earliest event and hands out its action.
    std::function<void()> pop() {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        std::function<void()> action = std::move(heap_.back().action);
        heap_.pop_back();
        drop_cancelled_top();
        return action;
    }

    // False when the event already ran or was cancelled. A cancelled event stays in the heap,
    // without its action, until it reaches the top; the queue is short, so the search is cheap.
    bool cancel(uint64_t seq) {
        for (Entry& entry : heap_) {
            if (entry.event.seq == seq && !entry.cancelled) {
                entry.cancelled = true;
                entry.action = nullptr;
                drop_cancelled_top();
                return true;
            }
        }
        return false;
    }

  private:
    struct Entry {
        Event event;
        std::function<void()> action;
        bool cancelled;
    };

    static bool later(const Entry& a, const Entry& b) { return b.event < a.event; }

    void drop_cancelled_top() {
        while (!heap_.empty() && heap_.front().cancelled) {
            std::pop_heap(heap_.begin(), heap_.end(), later);
            heap_.pop_back();
        }
    }

    std::vector<Entry> heap_;
};

}  // namespace sim
