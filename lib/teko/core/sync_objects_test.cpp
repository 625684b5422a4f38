/*
 * Unit tests for the kernel's synchronisation objects: message queues, semaphores, mutexes, event
 * flags, stream buffers and software timers. Each test runs its body as a thread in a fresh
 * simulated device through run_in_thread. It then checks either that the body completed, with
 * expect_completed, or that the run halted on a failed teko_check or fatal error, with
 * expect_crash matching the halt message. Time is the simulation's virtual tick, so waits and
 * timeouts are checked to the exact tick. Cross-thread cases pair the test thread with a
 * TestThread and join it before freeing shared objects; interrupt cases run a lambda in an
 * interrupt handler through run_in_interrupt.
 */
#include <array>
#include <cstring>
#include <vector>

#include "sync_test_support.h"
#include "teko/core/event_flag.h"
#include "teko/core/message_queue.h"
#include "teko/core/mutex.h"
#include "teko/core/semaphore.h"
#include "teko/core/stream_buffer.h"
#include "teko/core/timer.h"

namespace {

using teko::sync_test::expect_completed;
using teko::sync_test::expect_crash;
using teko::sync_test::kCheckFailed;
using teko::sync_test::run_in_interrupt;
using teko::sync_test::TestThread;
using teko::testing::run_in_thread;

// A queue of capacity 3 holding two items reports count 2 and space 1, and the first get returns
// 10, the first value put, so items come out in order. Reset empties it, so space goes back to the
// full capacity of 3.
TEST(MessageQueueTest, KeepsOrderAndCountsPlaces) {
    expect_completed(run_in_thread([] {
        TekoMessageQueue* queue = teko_message_queue_alloc(3, sizeof(uint32_t));
        for (uint32_t value : {10u, 20u}) {
            EXPECT_EQ(teko_message_queue_put(queue, &value, 0), TekoStatusOk);
        }
        EXPECT_EQ(teko_message_queue_get_count(queue), 2u);
        EXPECT_EQ(teko_message_queue_get_space(queue), 1u);
        uint32_t value = 0;
        EXPECT_EQ(teko_message_queue_get(queue, &value, 0), TekoStatusOk);
        EXPECT_EQ(value, 10u);
        // Null data pointers on put and get are refused with a parameter error, not a teko_check
        // failure, so the run goes on.
        EXPECT_EQ(teko_message_queue_put(queue, nullptr, 0), TekoStatusErrorParameter);
        EXPECT_EQ(teko_message_queue_get(queue, nullptr, 0), TekoStatusErrorParameter);
        EXPECT_EQ(teko_message_queue_reset(queue), TekoStatusOk);
        EXPECT_EQ(teko_message_queue_get_count(queue), 0u);
        EXPECT_EQ(teko_message_queue_get_space(queue), 3u);
        teko_message_queue_free(queue);
    }));
}

// A one-slot queue with timeout 0 reports ErrorResource at once, both for a get on an empty queue
// and for a put on a full one. A nonzero timeout blocks first and then reports ErrorTimeout.
TEST(MessageQueueTest, FullAndEmptyQueuesReportResourceOrTimeout) {
    expect_completed(run_in_thread([] {
        TekoMessageQueue* queue = teko_message_queue_alloc(1, 4);
        const uint32_t in = 7;
        uint32_t out = 0;
        EXPECT_EQ(teko_message_queue_get(queue, &out, 0), TekoStatusErrorResource);
        ASSERT_EQ(teko_message_queue_put(queue, &in, 0), TekoStatusOk);
        EXPECT_EQ(teko_message_queue_put(queue, &in, 0), TekoStatusErrorResource);
        const uint32_t start = teko_get_tick();
        EXPECT_EQ(teko_message_queue_put(queue, &in, 10), TekoStatusErrorTimeout);
        // Virtual time makes the wait exact: a 10-tick timeout advances the tick count by exactly
        // 10.
        EXPECT_EQ(teko_get_tick() - start, 10u);
        ASSERT_EQ(teko_message_queue_get(queue, &out, 0), TekoStatusOk);
        EXPECT_EQ(teko_message_queue_get(queue, &out, 10), TekoStatusErrorTimeout);
        teko_message_queue_free(queue);
    }));
}

// The producer sleeps 25 ticks before putting, so the consumer's forever get blocks and returns 99
// exactly 25 ticks after start.
TEST(MessageQueueTest, BlockedGetReturnsWhenAnotherThreadPuts) {
    expect_completed(run_in_thread([] {
        TekoMessageQueue* queue = teko_message_queue_alloc(1, 4);
        const uint32_t start = teko_get_tick();
        TestThread producer("Producer", [queue] {
            teko_delay_tick(25);
            const uint32_t value = 99;
            EXPECT_EQ(teko_message_queue_put(queue, &value, TekoWaitForever), TekoStatusOk);
        });
        uint32_t value = 0;
        EXPECT_EQ(teko_message_queue_get(queue, &value, TekoWaitForever), TekoStatusOk);
        EXPECT_EQ(value, 99u);
        EXPECT_EQ(teko_get_tick() - start, 25u);
        // Joined before the free so the producer has finished with the queue when it is released.
        producer.join();
        teko_message_queue_free(queue);
    }));
}

// From an interrupt only non-blocking calls work. A nonzero timeout is a parameter error and
// leaves the queue empty, a zero-timeout put succeeds until the single slot is full, and reset is
// refused with ErrorISR.
TEST(MessageQueueTest, InterruptsNeitherWaitNorReset) {
    expect_completed(run_in_thread([] {
        TekoMessageQueue* queue = teko_message_queue_alloc(1, 4);
        run_in_interrupt([queue] {
            const uint32_t value = 5;
            EXPECT_EQ(teko_message_queue_put(queue, &value, 10), TekoStatusErrorParameter);
            EXPECT_EQ(teko_message_queue_get_count(queue), 0u);
            EXPECT_EQ(teko_message_queue_put(queue, &value, 0), TekoStatusOk);
            EXPECT_EQ(teko_message_queue_put(queue, &value, 0), TekoStatusErrorResource);
            EXPECT_EQ(teko_message_queue_get_space(queue), 0u);
            EXPECT_EQ(teko_message_queue_reset(queue), TekoStatusErrorISR);
        });
        // Because reset was refused, the item put from the interrupt is still there for the thread
        // to read.
        uint32_t value = 0;
        EXPECT_EQ(teko_message_queue_get(queue, &value, 0), TekoStatusOk);
        EXPECT_EQ(value, 5u);
        teko_message_queue_free(queue);
    }));
}

// Zero capacity or zero item size fails a teko_check and halts the run, so each case gets its own
// run.
TEST(MessageQueueTest, RefusesZeroSizes) {
    expect_crash(run_in_thread([] { teko_message_queue_alloc(0, 4); }), kCheckFailed);
    expect_crash(run_in_thread([] { teko_message_queue_alloc(4, 0); }), kCheckFailed);
}

// alloc takes the maximum and then the initial count. Allocated empty, the semaphore refuses a
// zero-timeout acquire. Allocated full, it has no space, so a release is refused with
// ErrorResource instead of raising the count above 1.
TEST(SemaphoreTest, BinaryGivesOnceAndRefusesASecondRelease) {
    expect_completed(run_in_thread([] {
        TekoSemaphore* empty = teko_semaphore_alloc(1, 0);
        EXPECT_EQ(teko_semaphore_get_count(empty), 0u);
        EXPECT_EQ(teko_semaphore_acquire(empty, 0), TekoStatusErrorResource);
        teko_semaphore_free(empty);

        TekoSemaphore* binary = teko_semaphore_alloc(1, 1);
        EXPECT_EQ(teko_semaphore_get_count(binary), 1u);
        EXPECT_EQ(teko_semaphore_get_space(binary), 0u);
        EXPECT_EQ(teko_semaphore_release(binary), TekoStatusErrorResource);
        EXPECT_EQ(teko_semaphore_acquire(binary, 0), TekoStatusOk);
        const uint32_t start = teko_get_tick();
        // With the only token taken, a 10-tick wait times out after exactly 10 ticks.
        EXPECT_EQ(teko_semaphore_acquire(binary, 10), TekoStatusErrorTimeout);
        EXPECT_EQ(teko_get_tick() - start, 10u);
        EXPECT_EQ(teko_semaphore_release(binary), TekoStatusOk);
        teko_semaphore_free(binary);
    }));
}

// Maximum 3 with initial count 1 leaves space 2, so two releases succeed, the third is refused and
// the count stays at 3.
TEST(SemaphoreTest, CountingStopsAtItsMaximum) {
    expect_completed(run_in_thread([] {
        TekoSemaphore* semaphore = teko_semaphore_alloc(3, 1);
        EXPECT_EQ(teko_semaphore_get_space(semaphore), 2u);
        EXPECT_EQ(teko_semaphore_release(semaphore), TekoStatusOk);
        EXPECT_EQ(teko_semaphore_release(semaphore), TekoStatusOk);
        EXPECT_EQ(teko_semaphore_release(semaphore), TekoStatusErrorResource);
        EXPECT_EQ(teko_semaphore_get_count(semaphore), 3u);
        // In an interrupt an acquire with a timeout is a parameter error, but zero-timeout calls
        // work: the count goes from 3 to 2 and back to 3, where a further release is refused.
        run_in_interrupt([semaphore] {
            EXPECT_EQ(teko_semaphore_acquire(semaphore, 5), TekoStatusErrorParameter);
            EXPECT_EQ(teko_semaphore_acquire(semaphore, 0), TekoStatusOk);
            EXPECT_EQ(teko_semaphore_get_count(semaphore), 2u);
            EXPECT_EQ(teko_semaphore_release(semaphore), TekoStatusOk);
            EXPECT_EQ(teko_semaphore_release(semaphore), TekoStatusErrorResource);
        });
        teko_semaphore_free(semaphore);
    }));
}

// A maximum of 0, or an initial count above the maximum (3 > 2), fails a teko_check.
TEST(SemaphoreTest, RefusesBadCounts) {
    expect_crash(run_in_thread([] { teko_semaphore_alloc(0, 0); }), kCheckFailed);
    expect_crash(run_in_thread([] { teko_semaphore_alloc(2, 3); }), kCheckFailed);
}

// The holder takes the mutex, signals through `held` and then waits on `done`. This keeps the
// mutex owned by another thread for as long as the main thread needs to probe it.
TEST(MutexTest, OnlyTheHolderReleases) {
    expect_completed(run_in_thread([] {
        TekoMutex* mutex = teko_mutex_alloc(TekoMutexTypeNormal);
        EXPECT_EQ(teko_mutex_get_owner(mutex), nullptr);
        EXPECT_EQ(teko_mutex_release(mutex), TekoStatusErrorResource);
        TekoSemaphore* held = teko_semaphore_alloc(1, 0);
        TekoSemaphore* done = teko_semaphore_alloc(1, 0);
        TestThread holder("Holder", [&] {
            EXPECT_EQ(teko_mutex_acquire(mutex, 0), TekoStatusOk);
            teko_semaphore_release(held);
            teko_semaphore_acquire(done, TekoWaitForever);
            EXPECT_EQ(teko_mutex_release(mutex), TekoStatusOk);
        });
        // Probe only after the holder has taken the mutex.
        teko_semaphore_acquire(held, TekoWaitForever);
        EXPECT_EQ(teko_mutex_get_owner(mutex), holder.id());
        // A thread that does not own the mutex cannot release it, and cannot take it with timeout
        // 0 (ErrorResource) or timeout 10 (ErrorTimeout).
        EXPECT_EQ(teko_mutex_release(mutex), TekoStatusErrorResource);
        EXPECT_EQ(teko_mutex_acquire(mutex, 0), TekoStatusErrorResource);
        EXPECT_EQ(teko_mutex_acquire(mutex, 10), TekoStatusErrorTimeout);
        // Interrupts may read the owner but can neither acquire nor release.
        run_in_interrupt([mutex, &holder] {
            EXPECT_EQ(teko_mutex_get_owner(mutex), holder.id());
            EXPECT_EQ(teko_mutex_acquire(mutex, 0), TekoStatusErrorISR);
            EXPECT_EQ(teko_mutex_release(mutex), TekoStatusErrorISR);
        });
        // Once the holder is let go and releases, the forever acquire below returns and ownership
        // passes to this thread.
        teko_semaphore_release(done);
        EXPECT_EQ(teko_mutex_acquire(mutex, TekoWaitForever), TekoStatusOk);
        EXPECT_EQ(teko_mutex_get_owner(mutex), teko_thread_get_current_id());
        EXPECT_EQ(teko_mutex_release(mutex), TekoStatusOk);
        holder.join();
        teko_semaphore_free(held);
        teko_semaphore_free(done);
        teko_mutex_free(mutex);
    }));
}

// A recursive mutex counts nested acquires by its holder. After two acquires, one release keeps
// ownership and the second frees it; a third release finds no owner and fails.
TEST(MutexTest, RecursiveMutexNestsForItsHolder) {
    expect_completed(run_in_thread([] {
        TekoMutex* mutex = teko_mutex_alloc(TekoMutexTypeRecursive);
        EXPECT_EQ(teko_mutex_acquire(mutex, 0), TekoStatusOk);
        EXPECT_EQ(teko_mutex_acquire(mutex, 0), TekoStatusOk);
        EXPECT_EQ(teko_mutex_release(mutex), TekoStatusOk);
        EXPECT_EQ(teko_mutex_get_owner(mutex), teko_thread_get_current_id());
        EXPECT_EQ(teko_mutex_release(mutex), TekoStatusOk);
        EXPECT_EQ(teko_mutex_get_owner(mutex), nullptr);
        EXPECT_EQ(teko_mutex_release(mutex), TekoStatusErrorResource);
        teko_mutex_free(mutex);

        // A normal mutex does not nest: its holder's second zero-timeout acquire fails with
        // ErrorResource.
        TekoMutex* normal = teko_mutex_alloc(TekoMutexTypeNormal);
        EXPECT_EQ(teko_mutex_acquire(normal, 0), TekoStatusOk);
        EXPECT_EQ(teko_mutex_acquire(normal, 0), TekoStatusErrorResource);
        EXPECT_EQ(teko_mutex_release(normal), TekoStatusOk);
        teko_mutex_free(normal);
    }));
}

// A type value outside the enumerators halts through a fatal error rather than a teko_check, so
// only "Fatal Error" is matched.
TEST(MutexTest, UnknownTypeIsFatal) {
    expect_crash(run_in_thread([] { teko_mutex_alloc(static_cast<TekoMutexType>(2)); }),
                 "Fatal Error");
}

TEST(EventFlagTest, SetClearAndWait) {
    expect_completed(run_in_thread([] {
        TekoEventFlag* flag = teko_event_flag_alloc();
        // Set returns the flags after setting, so 0x5 and then 0x800000 give 0x800005. Clear
        // returns the value it found, 0x800005, before removing the bit.
        EXPECT_EQ(teko_event_flag_set(flag, 0x5), 0x5u);
        EXPECT_EQ(teko_event_flag_set(flag, 0x800000), 0x800005u);
        EXPECT_EQ(teko_event_flag_clear(flag, 0x800000), 0x800005u);
        // Waiting for all of two bits when one is missing.
        EXPECT_EQ(teko_event_flag_wait(flag, 0x3, TekoFlagWaitAll, 0), TekoFlagErrorResource);
        const uint32_t start = teko_get_tick();
        // With 0x5 set, bit 1 of 0x3 is missing, so the 10-tick wait expires after exactly 10
        // ticks.
        EXPECT_EQ(teko_event_flag_wait(flag, 0x3, TekoFlagWaitAll, 10), TekoFlagErrorTimeout);
        EXPECT_EQ(teko_get_tick() - start, 10u);
        // An any-wait on 0x3 is satisfied by bit 0 and returns the whole value 0x5; NoClear leaves
        // the flags as they were.
        EXPECT_EQ(teko_event_flag_wait(flag, 0x3, TekoFlagWaitAny | TekoFlagNoClear, 0), 0x5u);
        // Without NoClear the wait clears the requested bits of 0x3, leaving only 0x4, yet still
        // returns 0x5.
        EXPECT_EQ(teko_event_flag_wait(flag, 0x3, TekoFlagWaitAny, 0), 0x5u);
        EXPECT_EQ(teko_event_flag_wait(flag, 0x4, TekoFlagWaitAll, 0), 0x4u);
        // The wait-all on 0x4 cleared that bit, so nothing of 0x7 is left and the zero-timeout
        // wait reports ErrorResource.
        EXPECT_EQ(teko_event_flag_wait(flag, 0x7, TekoFlagWaitAny, 0), TekoFlagErrorResource);
        teko_event_flag_free(flag);
    }));
}

// The setter sleeps 5 ticks and then sets bit 1 from an interrupt. The waiter, allowed 100 ticks,
// returns 0x2 after exactly 5.
TEST(EventFlagTest, WaiterWakesOnASetFromAnInterrupt) {
    expect_completed(run_in_thread([] {
        TekoEventFlag* flag = teko_event_flag_alloc();
        TestThread setter("Setter", [flag] {
            teko_delay_tick(5);
            run_in_interrupt([flag] { EXPECT_EQ(teko_event_flag_set(flag, 0x2), 0x2u); });
        });
        const uint32_t start = teko_get_tick();
        EXPECT_EQ(teko_event_flag_wait(flag, 0x2, TekoFlagWaitAny, 100), 0x2u);
        EXPECT_EQ(teko_get_tick() - start, 5u);
        setter.join();
        // The wait already cleared bit 1, so a clear from an interrupt finds, and returns, 0.
        run_in_interrupt([flag] { EXPECT_EQ(teko_event_flag_clear(flag, 0x1), 0u); });
        teko_event_flag_free(flag);
    }));
}

// 0x1000000 is bit 24, beyond the bits this test allows, and fails a teko_check in both set and
// wait.
TEST(EventFlagTest, RefusesBitsAbove23) {
    expect_crash(run_in_thread([] {
                     TekoEventFlag* flag = teko_event_flag_alloc();
                     teko_event_flag_set(flag, 0x1000000);
                 }),
                 kCheckFailed);
    expect_crash(run_in_thread([] {
                     TekoEventFlag* flag = teko_event_flag_alloc();
                     teko_event_flag_wait(flag, 0x1000000, TekoFlagWaitAny, 0);
                 }),
                 kCheckFailed);
}

// A 16-byte buffer accepts all 16 bytes, after which it has no space and a 1-byte send with
// timeout 0 sends nothing.
TEST(StreamBufferTest, HoldsExactlyItsSize) {
    expect_completed(run_in_thread([] {
        TekoStreamBuffer* buffer = teko_stream_buffer_alloc(16, 1);
        const std::array<uint8_t, 16> data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        EXPECT_EQ(teko_stream_buffer_send(buffer, data.data(), data.size(), 0), 16u);
        EXPECT_EQ(teko_stream_buffer_spaces_available(buffer), 0u);
        EXPECT_EQ(teko_stream_buffer_send(buffer, data.data(), 1, 0), 0u);
        std::array<uint8_t, 20> out{};
        // A receive takes what is there, up to the amount asked for. Taking 10 of 16 leaves 6, and
        // asking for 20 then returns just those 6 at offset 10, so out holds the 16 bytes in
        // order.
        EXPECT_EQ(teko_stream_buffer_receive(buffer, out.data(), 10, 0), 10u);
        EXPECT_EQ(teko_stream_buffer_bytes_available(buffer), 6u);
        EXPECT_EQ(teko_stream_buffer_receive(buffer, out.data() + 10, out.size(), 0), 6u);
        EXPECT_EQ(0, memcmp(out.data(), data.data(), data.size()));
        EXPECT_EQ(teko_stream_buffer_send(buffer, data.data(), 3, 0), 3u);
        // Reset discards the 3 bytes just sent.
        EXPECT_EQ(teko_stream_buffer_reset(buffer), TekoStatusOk);
        EXPECT_EQ(teko_stream_buffer_bytes_available(buffer), 0u);
        teko_stream_buffer_free(buffer);
    }));
}

// With 4 as the second alloc argument, the reader does not return with the writer's first 2 bytes
// at tick 5. It returns all 4 bytes at tick 10, after the second pair arrives from an interrupt.
TEST(StreamBufferTest, ReaderWaitsForTheTriggerLevel) {
    expect_completed(run_in_thread([] {
        TekoStreamBuffer* buffer = teko_stream_buffer_alloc(16, 4);
        const uint32_t start = teko_get_tick();
        TestThread writer("Writer", [buffer] {
            const char text[] = "abcd";
            teko_delay_tick(5);
            EXPECT_EQ(teko_stream_buffer_send(buffer, text, 2, 0), 2u);
            teko_delay_tick(5);
            // Unlike a queue put with a timeout from an interrupt, this send with a 50-tick
            // timeout still delivers its 2 bytes.
            run_in_interrupt(
                [&] { EXPECT_EQ(teko_stream_buffer_send(buffer, text + 2, 2, 50), 2u); });
        });
        // out is zeroed and larger than the 4 bytes received, so it stays NUL-terminated for
        // EXPECT_STREQ.
        char out[8] = {};
        EXPECT_EQ(teko_stream_buffer_receive(buffer, out, sizeof(out), 100), 4u);
        EXPECT_STREQ(out, "abcd");
        EXPECT_EQ(teko_get_tick() - start, 10u);
        writer.join();
        teko_stream_buffer_free(buffer);
    }));
}

// Collects the tick of each timer firing and is reached by the callback through the timer's
// context pointer.
struct TimerLog {
    std::vector<uint32_t> ticks;
};

// The context must be the TimerLog that was passed to teko_timer_alloc.
void record_tick(void* context) {
    static_cast<TimerLog*>(context)->ticks.push_back(teko_get_tick());
}

// A 100-tick periodic timer fires at 100, 200 and 300 ticks after start. Stopping it at 350
// prevents the firing at 400, which the extra 300-tick wait confirms.
TEST(KernelTimerTest, PeriodicFiresEveryPeriodUntilStopped) {
    expect_completed(run_in_thread([] {
        TimerLog log;
        TekoTimer* timer = teko_timer_alloc(record_tick, TekoTimerTypePeriodic, &log);
        const uint32_t start = teko_get_tick();
        EXPECT_EQ(teko_timer_start(timer, 100), TekoStatusOk);
        teko_delay_tick(350);
        EXPECT_EQ(teko_timer_stop(timer), TekoStatusOk);
        teko_delay_tick(300);
        EXPECT_EQ(log.ticks, (std::vector<uint32_t>{start + 100, start + 200, start + 300}));
        teko_timer_free(timer);
    }));
}

// The restart at tick 20 with period 10 replaces the pending 50-tick expiry. The timer fires once,
// at start + 30, and not at start + 50.
TEST(KernelTimerTest, OnceFiresOnceAndRestartsWithANewPeriod) {
    expect_completed(run_in_thread([] {
        TimerLog log;
        TekoTimer* timer = teko_timer_alloc(record_tick, TekoTimerTypeOnce, &log);
        const uint32_t start = teko_get_tick();
        teko_timer_start(timer, 50);
        teko_delay_tick(20);
        teko_timer_start(timer, 10);  // restarts from now
        teko_delay_tick(100);
        EXPECT_EQ(log.ticks, (std::vector<uint32_t>{start + 30}));
        teko_timer_free(timer);
    }));
}

// A 10-tick periodic timer fires at 10 and 20 and is freed at 25. No callback follows the free, so
// the log stays at 2 entries.
TEST(KernelTimerTest, NoCallbackAfterFree) {
    expect_completed(run_in_thread([] {
        TimerLog log;
        TekoTimer* timer = teko_timer_alloc(record_tick, TekoTimerTypePeriodic, &log);
        teko_timer_start(timer, 10);
        teko_delay_tick(25);
        teko_timer_free(timer);
        const size_t fired = log.ticks.size();
        teko_delay_tick(100);
        EXPECT_EQ(log.ticks.size(), fired);
        EXPECT_EQ(fired, 2u);
    }));
}

// A period of TekoWaitForever is refused by a teko_check.
TEST(KernelTimerTest, RefusesAPeriodWithoutEnd) {
    expect_crash(run_in_thread([] {
                     TimerLog log;
                     TekoTimer* timer = teko_timer_alloc(record_tick, TekoTimerTypeOnce, &log);
                     teko_timer_start(timer, TekoWaitForever);
                 }),
                 kCheckFailed);
}

}  // namespace
