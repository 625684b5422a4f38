// Queues, semaphores, mutexes, event groups, stream buffers and the timer service.
#include <gmock/gmock.h>

#include <array>

#include "kernel_test_support.h"

namespace sim::testing {
namespace {

using ::testing::ElementsAre;

// Backing storage for the statically created kernel objects. It lives in the fixture so that it
// outlives every task of a test. The queue holds two 4-byte items, and the stream buffer of 16
// bytes gets 17 bytes of storage.
class ObjectsTest : public KernelTest {
  public:
    KernelQueue queue_block{};
    std::array<uint8_t, 2 * sizeof(uint32_t)> queue_storage{};
    KernelSemaphore sem_block{};
    KernelEventGroup group_block{};
    KernelStreamBuffer stream_block{};
    std::array<uint8_t, 17> stream_storage{};
    std::array<KernelTimer, 4> timer_blocks{};
};

// Receiver (priority 6) runs first. The zero timeout fails at once at 0, the 10-tick wait gives up
// at 10, and the endless wait ends when Sender, after its delay, sends at 50.
TEST_F(ObjectsTest, QueueTimeoutsZeroFiniteAndForever) {
    boot([this] {
        KernelQueue* q = kernel_queue_create_static(&queue_block, 2, 4, queue_storage.data());
        spawn("Receiver", 6, [this, q] {
            uint32_t value = 0;
            EXPECT_FALSE(kernel_queue_receive(q, &value, 0));
            note_at("zero");
            EXPECT_FALSE(kernel_queue_receive(q, &value, 10));
            note_at("finite");
            EXPECT_TRUE(kernel_queue_receive(q, &value, kKernelWaitForever));
            note_at("forever " + std::to_string(value));
        });
        spawn("Sender", 5, [q] {
            kernel_task_delay(50);
            uint32_t values[] = {1, 2, 3};
            EXPECT_TRUE(kernel_queue_send(q, &values[0], 0));
            EXPECT_TRUE(kernel_queue_send(q, &values[1], 0));
            EXPECT_TRUE(kernel_queue_send(q, &values[2], 0));  // the receiver took one
            // The queue now holds 2 and 3, its full length of two, so a fourth send with no wait
            // fails.
            EXPECT_FALSE(kernel_queue_send(q, &values[2], 0));
            EXPECT_EQ(kernel_queue_spaces_available(q), 0u);
        });
    });
    run();
    EXPECT_THAT(log(), ElementsAre("zero@0", "finite@10", "forever 1@50"));
}

// Sender (priority 6) fills both places and blocks on the third. At 20, Receiver's first receive
// frees a place; the higher-priority sender preempts, stores 3 and notes "sent@20". Receiver then
// takes 2, leaving [3], and the front send makes [9, 3], which drains as "93".
TEST_F(ObjectsTest, QueueSendBlocksUntilSpaceAndFrontSendJumpsTheLine) {
    boot([this] {
        KernelQueue* q = kernel_queue_create_static(&queue_block, 2, 4, queue_storage.data());
        spawn("Sender", 6, [this, q] {
            uint32_t a = 1, b = 2, c = 3;
            kernel_queue_send(q, &a, 0);
            kernel_queue_send(q, &b, 0);
            EXPECT_TRUE(kernel_queue_send(q, &c, kKernelWaitForever));
            note_at("sent");
        });
        spawn("Receiver", 5, [this, q] {
            kernel_task_delay(20);
            uint32_t value = 0;
            kernel_queue_receive(q, &value, 0);  // the waiting sender fills the place at once
            kernel_queue_receive(q, &value, 0);
            uint32_t urgent = 9;
            kernel_queue_send_to_front(q, &urgent, 0);
            std::string order;
            while (kernel_queue_receive(q, &value, 0)) {
                order += std::to_string(value);
            }
            note(order);
        });
    });
    run();
    EXPECT_THAT(log(), ElementsAre("sent@20", "93"));
}

// Urgent's 1-tick delay lets Owner take the mutex first. At 1, Urgent blocks on it, which raises
// Owner to 9. When Owner gives the mutex, Urgent preempts before Owner's second note, by which
// time Owner is back at 5.
TEST_F(ObjectsTest, MutexOwnershipRecursionAndInheritance) {
    static KernelSemaphore recursive_block;
    boot([this] {
        KernelSemaphore* mutex = kernel_mutex_create_static(&sem_block);
        KernelSemaphore* recursive = kernel_mutex_create_recursive_static(&recursive_block);
        spawn("Owner", 5, [this, mutex, recursive] {
            EXPECT_TRUE(kernel_semaphore_take(mutex, 0));
            EXPECT_EQ(kernel_mutex_holder(mutex), kernel_task_current());
            EXPECT_TRUE(kernel_mutex_take_recursive(recursive, 0));
            EXPECT_TRUE(kernel_mutex_take_recursive(recursive, 0));
            EXPECT_TRUE(kernel_mutex_give_recursive(recursive));
            EXPECT_EQ(kernel_mutex_holder(recursive), kernel_task_current());
            EXPECT_TRUE(kernel_mutex_give_recursive(recursive));
            EXPECT_EQ(kernel_mutex_holder(recursive), nullptr);
            kernel_task_delay(5);  // the urgent task now waits for the mutex
            note("owner priority " + std::to_string(kernel_task_priority(nullptr)));
            kernel_semaphore_give(mutex);
            note("owner priority " + std::to_string(kernel_task_priority(nullptr)));
        });
        spawn("Urgent", 9, [this, mutex] {
            kernel_task_delay(1);
            EXPECT_FALSE(kernel_semaphore_give(mutex));  // not the holder
            kernel_semaphore_take(mutex, kKernelWaitForever);
            note("urgent has it");
            kernel_semaphore_give(mutex);
        });
    });
    run();
    EXPECT_THAT(log(), ElementsAre("owner priority 9", "urgent has it", "owner priority 5"));
}

// The reset context takes and gives both mutexes before any task exists. The recursive one counts
// two takes, so a third give fails. The plain mutex is left free for the task.
TEST_F(ObjectsTest, MutexWorksBeforeTheSchedulerStarts) {
    static KernelSemaphore recursive_block;
    boot([this] {
        KernelSemaphore* mutex = kernel_mutex_create_static(&sem_block);
        KernelSemaphore* recursive = kernel_mutex_create_recursive_static(&recursive_block);
        EXPECT_TRUE(kernel_semaphore_take(mutex, 0));
        EXPECT_TRUE(kernel_semaphore_give(mutex));
        EXPECT_TRUE(kernel_mutex_take_recursive(recursive, 0));
        EXPECT_TRUE(kernel_mutex_take_recursive(recursive, 0));
        EXPECT_TRUE(kernel_mutex_give_recursive(recursive));
        EXPECT_TRUE(kernel_mutex_give_recursive(recursive));
        EXPECT_FALSE(kernel_mutex_give_recursive(recursive));
        spawn("Task", 5, [this, mutex] {
            EXPECT_TRUE(kernel_semaphore_take(mutex, 0));
            note("taken in a task");
        });
    });
    run();
    EXPECT_THAT(log(), ElementsAre("taken in a task"));
}

// Maximum 2, initial count 1. One give reaches 2 and the next fails, two takes empty it, and a
// third take fails.
TEST_F(ObjectsTest, CountingSemaphoreLimits) {
    boot([this] {
        KernelSemaphore* sem = kernel_semaphore_create_counting_static(&sem_block, 2, 1);
        spawn("Task", 5, [sem] {
            EXPECT_TRUE(kernel_semaphore_give(sem));
            EXPECT_FALSE(kernel_semaphore_give(sem));
            EXPECT_EQ(kernel_semaphore_count(sem), 2u);
            EXPECT_TRUE(kernel_semaphore_take(sem, 0));
            EXPECT_TRUE(kernel_semaphore_take(sem, 0));
            EXPECT_FALSE(kernel_semaphore_take(sem, 0));
        });
    });
    run();
}

// Capacity 16, trigger level 4. The 2 bytes at tick 0 leave Reader blocked, and the 2 more at tick
// 3 wake it with 4. While Reader sleeps until 13, Writer fills all 16 bytes and the 17th is
// refused. At 13, Reader gets 16 at once; the next receive finds nothing and times out 5 ticks
// later, at 18.
TEST_F(ObjectsTest, StreamBufferTriggerLevelAndCapacity) {
    boot([this] {
        KernelStreamBuffer* s =
            kernel_stream_buffer_create_static(&stream_block, 16, 4, stream_storage.data());
        spawn("Reader", 6, [this, s] {
            uint8_t data[32];
            size_t n = kernel_stream_buffer_receive(s, data, sizeof(data), kKernelWaitForever);
            note_at("read " + std::to_string(n));
            kernel_task_delay(10);
            n = kernel_stream_buffer_receive(s, data, sizeof(data), 5);
            note_at("read " + std::to_string(n));
            n = kernel_stream_buffer_receive(s, data, sizeof(data), 5);
            note_at("read " + std::to_string(n));
        });
        spawn("Writer", 5, [s] {
            const uint8_t bytes[17] = {};
            kernel_stream_buffer_send(s, bytes, 2, 0);
            kernel_task_delay(3);
            kernel_stream_buffer_send(s, bytes, 2, 0);  // reaches the trigger level
            EXPECT_EQ(kernel_stream_buffer_send(s, bytes, 16, 0), 16u);
            EXPECT_EQ(kernel_stream_buffer_send(s, bytes, 1, 0), 0u);
        });
    });
    run();
    EXPECT_THAT(log(), ElementsAre("read 4@3", "read 16@13", "read 0@18"));
}

TEST_F(ObjectsTest, EventGroupWaitAllClearsOnExitAndIsrSetIsDeferred) {
    static constexpr uint32_t kIrq = 3;
    // The handler is a captureless lambda converted to a function pointer, so it reaches the group
    // through this static.
    static KernelEventGroup* group;
    boot([this] {
        group = kernel_event_group_create_static(&group_block);
        cpu_irq_set_handler(kIrq, [] {
            bool woken = false;
            EXPECT_TRUE(kernel_event_group_set_bits_from_isr(group, 0x4, &woken));
            EXPECT_EQ(kernel_event_group_get_bits(group), 0x1u);  // not yet: the timer task does it
            kernel_yield_from_isr(woken);
        });
        cpu_irq_enable(kIrq);
        spawn("Waiter", 6, [this] {
            // Waits for both 0x1 and 0x4 and clears them on exit. Setter sets 0x1 at tick 2, and
            // the interrupt then adds 0x4 through the timer task, all at tick 2.
            uint32_t bits =
                kernel_event_group_wait_bits(group, 0x5, true, true, kKernelWaitForever);
            note_at("bits " + std::to_string(bits));
            EXPECT_EQ(kernel_event_group_get_bits(group), 0u);
            // The bits were cleared on exit, so this 7-tick wait from tick 2 times out at 9 and
            // returns 0.
            EXPECT_EQ(kernel_event_group_wait_bits(group, 0x1, false, false, 7), 0u);
            note_at("timed out");
        });
        spawn("Setter", 5, [] {
            kernel_task_delay(2);
            kernel_event_group_set_bits(group, 0x1);
            cpu_irq_set_pending(kIrq);
        });
    });
    run();
    EXPECT_THAT(log(), ElementsAre("bits 5@2", "timed out@9"));
}

TEST_F(ObjectsTest, TimerServiceOrderPeriodsAndPendedCalls) {
    // The timer callback is captureless, so it reaches the fixture through this static.
    static ObjectsTest* self;
    self = this;
    auto callback = [](KernelTimer* timer) {
        self->note_at(static_cast<const char*>(kernel_timer_id(timer)));
    };
    boot([this, callback] {
        KernelTimer* slow =
            kernel_timer_create_static(&timer_blocks[0], "", 30, false, (void*)"slow", callback);
        KernelTimer* first =
            kernel_timer_create_static(&timer_blocks[1], "", 10, false, (void*)"first", callback);
        KernelTimer* second =
            kernel_timer_create_static(&timer_blocks[2], "", 10, false, (void*)"second", callback);
        KernelTimer* periodic =
            kernel_timer_create_static(&timer_blocks[3], "", 100, true, (void*)"tick", callback);
        spawn("Starter", 5, [this, slow, first, second, periodic] {
            // first and second both expire at 10 and run in the order they were started. slow
            // expires at 30, and the periodic timer fires at 100, 200 and 300.
            kernel_timer_start(slow, kKernelWaitForever);
            kernel_timer_start(first, kKernelWaitForever);
            kernel_timer_start(second, kKernelWaitForever);
            kernel_timer_start(periodic, kKernelWaitForever);
            EXPECT_TRUE(kernel_timer_is_active(periodic));
            kernel_task_delay(350);
            // Stopping at 350 keeps the periodic timer from firing at 400.
            kernel_timer_stop(periodic, kKernelWaitForever);
            // The expected log has the pended call run before Starter notes "done", both at tick
            // 350.
            kernel_timer_pend_function_call(
                [](void* p, uint32_t v) {
                    static_cast<ObjectsTest*>(p)->note_at("pended" + std::to_string(v));
                },
                self, 7, kKernelWaitForever);
            kernel_timer_delete(slow, kKernelWaitForever);
            note_at("done");
        });
    });
    run();
    EXPECT_THAT(log(), ElementsAre("first@10", "second@10", "slow@30", "tick@100", "tick@200",
                                   "tick@300", "pended7@350", "done@350"));
}

}  // namespace
}  // namespace sim::testing
