/*
 * Tests the thread list both end to end and in isolation. Two tests run teko_thread_enumerate on
 * the simulated kernel inside run_in_thread and compare name-keyed snapshots of the items. They
 * check the reported figures and that a finished thread drops out. The others fill items by hand
 * through teko_thread_list_get_or_insert and call teko_thread_list_process to check the share
 * arithmetic, stale-item removal and first-seen order. The last checks that an out-of-range
 * position halts on a failed check.
 */
#include "teko/core/thread_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>

#include "kernel/kernel.h"
#include "teko/core/thread.h"
#include "teko/testing/harness.h"

namespace {

using teko::testing::run_in_thread;

// Copies of the checked item fields held by value, so they remain valid after
// teko_thread_list_free.
struct Seen {
    std::string app_id;
    std::string state;
    uint32_t priority;
    uint32_t stack_size;
    size_t heap;
    float cpu;
};

// Keys by thread name so assertions do not depend on list order.
std::map<std::string, Seen> snapshot(TekoThreadList* list) {
    std::map<std::string, Seen> seen;
    for (size_t i = 0; i < teko_thread_list_size(list); ++i) {
        const TekoThreadListItem* item = teko_thread_list_get_at(list, i);
        seen[item->name] = {item->app_id,     item->state, item->priority,
                            item->stack_size, item->heap,  item->cpu};
    }
    return seen;
}

// Busy for 1 ms before the first sample and for 2 ms between the samples.
int32_t spin_then_wait(void* /*context*/) {
    teko_delay_us(1000);
    teko_delay_tick(1);
    teko_delay_us(2000);
    // Stays blocked for the rest of the test, so "Busy" is still listed at the second sample.
    teko_delay_tick(TekoWaitForever - 1);
    return 0;
}

int32_t finish_at_once(void* /*context*/) {
    return 0;
}

TEST(ThreadListTest, SnapshotListsEveryTaskWithItsFigures) {
    std::map<std::string, Seen> first, second;
    const auto run = run_in_thread([&] {
        teko_delay_tick(1);  // lets the idle task run, so that it has a count at the first sample
        TekoThread* busy = teko_thread_alloc_ex("Busy", 2048, spin_then_wait, nullptr);
        teko_thread_set_appid(busy, "busy_app");
        teko_thread_set_priority(busy, TekoThreadPriorityHigh);
        teko_thread_start(busy);

        TekoThreadList* list = teko_thread_list_alloc();
        EXPECT_TRUE(teko_thread_enumerate(list));
        first = snapshot(list);
        teko_delay_tick(10);
        EXPECT_TRUE(teko_thread_enumerate(list));
        second = snapshot(list);
        teko_thread_list_free(list);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    for (const char* name : {"Test", "Init", "Busy", "(-_-)", "TimersSrv"}) {
        EXPECT_EQ(first.count(name), 1u) << name;
        EXPECT_EQ(second.count(name), 1u) << name;
    }
    EXPECT_EQ(first["Test"].state, "Running");
    EXPECT_EQ(first["Init"].state, "Blocked");
    EXPECT_EQ(first["Test"].app_id, "driver");
    EXPECT_EQ(first["Busy"].app_id, "busy_app");
    EXPECT_EQ(first["(-_-)"].app_id, "system");
    EXPECT_EQ(first["TimersSrv"].app_id, "system");
    EXPECT_EQ(first["TimersSrv"].priority, 30u);
    EXPECT_EQ(first["Busy"].priority, 17u);
    // Stack sizes come back exactly as allocated, which checks the inclusive end-word arithmetic
    // in fill_item.
    EXPECT_EQ(first["Busy"].stack_size, 2048u);
    EXPECT_EQ(first["Test"].stack_size, 4096u);
    EXPECT_EQ(first["Busy"].heap, 0u);  // nobody is traced
    for (const auto& [name, seen] : first) {
        EXPECT_EQ(seen.cpu, 0.0f) << name;  // first sample
    }
    // Over the 10 ticks between the samples "Busy" spun 2 ms and the rest went idle.
    EXPECT_NEAR(second["Busy"].cpu, 20.0f, 1.0f);
    // The 20 % for 2 ms means the interval is 10 ms, so the remaining 8 ms that went to "(-_-)"
    // give 80 %.
    EXPECT_NEAR(second["(-_-)"].cpu, 80.0f, 1.0f);
}

TEST(ThreadListTest, FinishedThreadsLeaveTheList) {
    bool listed_before = false, listed_after = true;
    size_t size_before = 0, size_after = 0;
    const auto run = run_in_thread([&] {
        TekoThreadList* list = teko_thread_list_alloc();
        TekoThread* thread = teko_thread_alloc_ex("Brief", 1024, finish_at_once, nullptr);
        teko_thread_set_priority(thread, TekoThreadPriorityLow);  // runs only once we wait
        teko_thread_start(thread);
        // "Brief" has not run yet at this enumeration, so it is listed.
        teko_thread_enumerate(list);
        size_before = teko_thread_list_size(list);
        listed_before = snapshot(list).count("Brief") == 1;
        teko_thread_join(thread);
        teko_thread_free(thread);
        // After the join the kernel no longer lists it, so its item keeps the older tick and
        // teko_thread_list_process removes it, shrinking the list by one.
        teko_thread_enumerate(list);
        size_after = teko_thread_list_size(list);
        listed_after = snapshot(list).count("Brief") == 1;
        teko_thread_list_free(list);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_TRUE(listed_before);
    EXPECT_FALSE(listed_after);
    EXPECT_EQ(size_after, size_before - 1);
}

struct CpuCase {
    uint32_t previous, current;
    float expected;
};

TEST(ThreadListTest, ProcessorShareComesFromTheLastTwoSamples) {
    // Each row is traced with a runtime delta of 1000. 2200 - 100 = 2100 gives 210 %, above the
    // 200 cap, so it becomes 0. 2100 - 100 = 2000 gives exactly 200 %, which is not above the cap
    // and is kept.
    const CpuCase cases[] = {
        {100, 350, 25.0f},  // a quarter of the 1000 between the samples
        {0, 500, 0.0f},     // first sample
        {400, 400, 0.0f},   // did not run
        {100, 2200, 0.0f},  // more than 200 %: a counter that jumped
        {100, 2100, 200.0f},
    };
    const auto run = run_in_thread([&] {
        TekoThreadList* list = teko_thread_list_alloc();
        for (size_t i = 0; i < std::size(cases); ++i) {
            TekoThreadListItem* item =
                teko_thread_list_get_or_insert(list, reinterpret_cast<TekoThreadId>(i + 1));
            EXPECT_EQ(teko_thread_list_get_or_insert(list, reinterpret_cast<TekoThreadId>(i + 1)),
                      item);
            item->counter_previous = cases[i].previous;
            item->counter_current = cases[i].current;
            item->tick = 7;
        }
        // The list's own address serves as an id distinct from 1 to 5.
        TekoThreadListItem* gone = teko_thread_list_get_or_insert(list, list);
        gone->tick = 6;  // not seen by the sample at tick 7
        teko_thread_list_process(list, 1000, 7);
        // Only the stale item was dropped.
        ASSERT_EQ(teko_thread_list_size(list), std::size(cases));
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(i);
            const TekoThreadListItem* item = teko_thread_list_get_at(list, i);
            EXPECT_EQ(item->thread, reinterpret_cast<TekoThreadId>(i + 1));  // first seen first
            EXPECT_FLOAT_EQ(item->cpu, cases[i].expected);
        }
        teko_thread_list_free(list);
    });
    EXPECT_EQ(run.reason, sim::StopReason::kCondition);
}

TEST(ThreadListTest, PositionPastTheEndFailsACheck) {
    const auto run = run_in_thread([] {
        TekoThreadList* list = teko_thread_list_alloc();
        teko_thread_list_get_or_insert(list, list);
        // The list holds one item, so position 1 is past the end and the call halts.
        teko_thread_list_get_at(list, 1);
    });
    EXPECT_EQ(run.halt_message, "teko_check failed");
}

}  // namespace
