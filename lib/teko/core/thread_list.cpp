/*
 * Builds a table of per-thread figures from the kernel's task list. teko_thread_enumerate suspends
 * the scheduler and reads every task's status. It refreshes or creates one heap-allocated item per
 * thread through teko_thread_list_get_or_insert and fill_item, stamping each with the current
 * tick. teko_thread_list_process then drops items whose stamp is stale, which are threads that no
 * longer exist, and turns each item's last two run-time counters into a processor share. Items are
 * held both in first-seen order for positional access and in a map keyed by thread id for lookup,
 * and both are always changed together.
 */
#include "teko/core/thread_list.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "kernel/kernel.h"
#include "sync_internal.h"
#include "teko/core/check.h"
#include "teko/core/memmgr.h"
#include "teko_hal/cpu.h"
#include "teko_hal/interrupt.h"

namespace {

using teko::sync::HeapAllocator;

// A share above this is reported as 0 rather than shown, since the counter pair is taken to be
// implausible.
constexpr float kMaxPlausibleCpuPercent = 200.0f;

const char* state_text(KernelTaskState state) {
    switch (state) {
        case KernelTaskStateRunning:
            return "Running";
        case KernelTaskStateReady:
            return "Ready";
        case KernelTaskStateBlocked:
            return "Blocked";
        case KernelTaskStateSuspended:
            return "Suspended";
        case KernelTaskStateDeleted:
            return "Deleted";
        case KernelTaskStateInvalid:
            return "Invalid";
        default:
            return "?";
    }
}

// Frees and duplicates only when the text actually changes, so enumerating an unchanged thread
// again allocates nothing. A null text leaves the field null.
void replace_text(char** field, const char* text) {
    if (*field != nullptr && text != nullptr && strcmp(*field, text) == 0) {
        return;
    }
    free(*field);
    *field = text != nullptr ? strdup(text) : nullptr;
}

void free_item(TekoThreadListItem* item) {
    free(item->app_id);
    free(item->name);
    free(item);
}

// The share is the counter increase over the run-time increase, in percent: counters 100 then 350
// over a runtime delta of 1000 give 250 / 1000 * 100 = 25. Unsigned subtraction keeps the delta
// right across a counter wrap. A zero previous counter marks a thread with only one sample, so it
// gets 0, as does a thread that did not run or an empty interval.
float cpu_percent(const TekoThreadListItem& item, uint32_t runtime_delta) {
    const uint32_t counter_delta = item.counter_current - item.counter_previous;
    if (counter_delta == 0 || item.counter_previous == 0 || item.counter_current == 0 ||
        runtime_delta == 0) {
        return 0.0f;
    }
    const float percent =
        static_cast<float>(counter_delta) / static_cast<float>(runtime_delta) * 100.0f;
    return percent > kMaxPlausibleCpuPercent ? 0.0f : percent;
}

// Shifting counter_current into counter_previous on each call is what gives cpu_percent two
// samples. The tick stamp is what teko_thread_list_process compares to decide whether the item
// survives.
void fill_item(TekoThreadListItem* item, const KernelTaskStatus& status, uint32_t tick) {
    item->thread = status.handle;
    replace_text(&item->app_id, teko_thread_get_appid(status.handle));
    replace_text(&item->name, status.name);
    item->priority = status.current_priority;
    item->stack_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(status.stack_base));
    const size_t heap = memmgr_heap_get_thread_memory(status.handle);
    // An all-ones result from memmgr_heap_get_thread_memory is reported as 0 rather than as a huge
    // byte count.
    item->heap = heap == static_cast<size_t>(-1) ? 0 : heap;
    // Counts from stack_base up to and including the word at stack_end: a base of 0x1000 and an
    // end of 0x17FC give 0x7FC + 4 = 2048 bytes.
    item->stack_size =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(status.stack_end) -
                              reinterpret_cast<uintptr_t>(status.stack_base) + sizeof(uint32_t));
    item->stack_min_free = teko_thread_get_stack_space(status.handle);
    item->state = state_text(status.state);
    item->counter_previous = item->counter_current;
    item->counter_current = status.run_time_counter;
    item->tick = tick;
}

}  // namespace

struct TekoThreadList {
    // Owned by the list and freed with free_item. Positions here are what teko_thread_list_get_at
    // indexes.
    std::vector<TekoThreadListItem*, HeapAllocator<TekoThreadListItem*>> items;  // first seen first
    // Points at the same items as the vector, keyed by thread id so each thread gets at most one
    // item.
    std::map<TekoThreadId, TekoThreadListItem*, std::less<TekoThreadId>,
             HeapAllocator<std::pair<const TekoThreadId, TekoThreadListItem*>>>
        by_thread;
    // Total run time at the last two process calls; their difference is the interval every share
    // is measured over.
    uint32_t runtime_previous;
    uint32_t runtime_current;
    // Cumulative interrupt time at the last two process calls, in processor cycles.
    uint32_t isr_previous;
    uint32_t isr_current;
};

TekoThreadList* teko_thread_list_alloc() {
    return teko::sync::alloc_object<TekoThreadList>();
}

void teko_thread_list_free(TekoThreadList* list) {
    teko_check(list != nullptr);
    for (TekoThreadListItem* item : list->items) {
        free_item(item);
    }
    teko::sync::free_object(list);
}

size_t teko_thread_list_size(const TekoThreadList* list) {
    teko_check(list != nullptr);
    return list->items.size();
}

TekoThreadListItem* teko_thread_list_get_at(TekoThreadList* list, size_t position) {
    teko_check(list != nullptr);
    teko_check(position < list->items.size());
    return list->items[position];
}

// A new item is zero-filled, so its first fill leaves counter_previous at 0 and its first share is
// 0.
TekoThreadListItem* teko_thread_list_get_or_insert(TekoThreadList* list, TekoThreadId thread) {
    teko_check(list != nullptr);
    auto found = list->by_thread.find(thread);
    if (found != list->by_thread.end()) {
        return found->second;
    }
    auto* item = static_cast<TekoThreadListItem*>(calloc(1, sizeof(TekoThreadListItem)));
    item->thread = thread;
    list->items.push_back(item);
    list->by_thread.emplace(thread, item);
    return item;
}

void teko_thread_list_process(TekoThreadList* list, uint32_t runtime, uint32_t tick) {
    teko_check(list != nullptr);
    // Each call shifts both totals, so shares always cover the interval since the previous call.
    list->runtime_previous = list->runtime_current;
    list->runtime_current = runtime;
    list->isr_previous = list->isr_current;
    list->isr_current = static_cast<uint32_t>(teko_hal_interrupt_get_time_in_isr_total());
    const uint32_t runtime_delta = list->runtime_current - list->runtime_previous;

    auto& items = list->items;
    for (auto it = items.begin(); it != items.end();) {
        TekoThreadListItem* item = *it;
        // An item not refreshed at this tick belongs to a thread the kernel no longer lists.
        // Removing it from the map as well lets a later thread with the same id get a fresh item.
        // Erasing from the vector keeps the remaining items in first-seen order.
        if (item->tick != tick) {
            list->by_thread.erase(item->thread);
            free_item(item);
            it = items.erase(it);
            continue;
        }
        item->cpu = cpu_percent(*item, runtime_delta);
        ++it;
    }
}

float teko_thread_list_get_isr_time(const TekoThreadList* list) {
    teko_check(list != nullptr);
    const uint32_t runtime_delta = list->runtime_current - list->runtime_previous;
    if (runtime_delta == 0) {
        return 0.0f;
    }
    // Interrupt time is counted in processor cycles, task run time in microseconds.
    const float isr_us = static_cast<float>(list->isr_current - list->isr_previous) /
                         static_cast<float>(teko_hal_cpu_get_cycles_per_us());
    // Unlike item cpu this is a fraction, not a percent: 500 µs of interrupts over a runtime delta
    // of 10000 gives 0.05.
    return isr_us / static_cast<float>(runtime_delta);
}

bool teko_thread_enumerate(TekoThreadList* list) {
    teko_check(list != nullptr);
    // Suspending the scheduler needs task context. Suspension keeps the task set fixed between
    // counting the tasks and reading them.
    teko_check(!teko_kernel_is_irq_or_masked());
    kernel_suspend_all();
    const uint32_t tick = kernel_tick_count();
    const uint32_t capacity = kernel_task_count();
    auto* records = static_cast<KernelTaskStatus*>(calloc(capacity, sizeof(KernelTaskStatus)));
    uint32_t total_runtime = 0;
    // The kernel writes at most capacity records and returns how many it wrote.
    const uint32_t count = kernel_system_state(records, capacity, &total_runtime);
    for (uint32_t i = 0; i < count; ++i) {
        fill_item(teko_thread_list_get_or_insert(list, records[i].handle), records[i], tick);
    }
    free(records);
    // Processing with the same tick removes every item this enumeration did not refill.
    teko_thread_list_process(list, total_runtime, tick);
    kernel_resume_all();
    return true;
}
