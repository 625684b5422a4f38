/*
 * Exercises the event loop through its public calls. Each test builds a loop on a test thread,
 * subscribes message queues, semaphores or stream buffers, arms one-shot or periodic timers, pends
 * callbacks or raises custom events, and then runs the loop until something stops it. It then
 * compares what the callbacks appended to a shared Trace against an exact expected list. Most runs
 * end through a one-shot timer from stop_after, so in those tests the expected trace is whatever
 * the loop did before that tick. Teardown goes timers and subscriptions first, then the watched
 * objects, then the loop, since the misuse tests show that other orders fail a check.
 */
#include <string>
#include <vector>

#include "sync_test_support.h"
#include "teko/core/event_loop.h"
#include "teko/core/event_loop_timer.h"
#include "teko/core/message_queue.h"
#include "teko/core/semaphore.h"
#include "teko/core/stream_buffer.h"

namespace {

using teko::sync_test::expect_completed;
using teko::sync_test::expect_crash;
using teko::sync_test::kCheckFailed;
using teko::sync_test::run_in_interrupt;
using teko::sync_test::TestThread;
using teko::testing::run_in_thread;

// What a test loop saw, in order; callbacks append to it.
struct Trace {
    // Set right after the loop is allocated; callbacks that must stop the loop reach it through
    // here.
    TekoEventLoop* loop = nullptr;
    // Entries appear in the order the callbacks ran, and tests compare the whole list, so both
    // order and count matter.
    std::vector<std::string> events;
    void add(const std::string& event) { events.push_back(event); }
};

// A queue with a name for the trace, whose callback takes one message per call.
struct NamedQueue {
    // Back pointer the callbacks use to record name; the queue is owned here and released through
    // free_queue.
    Trace* trace;
    std::string name;
    TekoMessageQueue* queue;
};

// Allocates a queue of eight int-sized slots and preloads it with the values 0 to messages-1, each
// put without waiting, so a level subscriber finds it ready as soon as it subscribes.
NamedQueue make_queue(Trace* trace, const std::string& name, int messages) {
    NamedQueue named{trace, name, teko_message_queue_alloc(8, sizeof(int))};
    for (int i = 0; i < messages; i++) {
        teko_message_queue_put(named.queue, &i, 0);
    }
    return named;
}

// Reads exactly one message without waiting and expects success, so the loop may call it only
// while the queue holds an item. Draining one item per call is what makes level readiness repeat
// while items remain.
void take_one(TekoEventLoopObject object, void* context) {
    auto* named = static_cast<NamedQueue*>(context);
    int value = 0;
    EXPECT_EQ(teko_message_queue_get(static_cast<TekoMessageQueue*>(object), &value, 0),
              TekoStatusOk);
    named->trace->add(named->name);
}

// Records the call but leaves the queue untouched, so the callback consumes nothing the loop could
// use to judge readiness.
void note_only(TekoEventLoopObject, void* context) {
    auto* named = static_cast<NamedQueue*>(context);
    named->trace->add(named->name);
}

// Timer callback; a stop request is what lets teko_event_loop_run return in most tests.
void stop_loop(void* context) {
    teko_event_loop_stop(static_cast<Trace*>(context)->loop);
}

// Pended-callback and timer callbacks that only mark when they ran.
void pending_note(void* context) {
    static_cast<Trace*>(context)->add("pending");
}

void timer_note(void* context) {
    static_cast<Trace*>(context)->add("timer");
}

// Stops the loop `after` ticks from now.
TekoEventLoopTimer* stop_after(Trace* trace, uint32_t after) {
    // One-shot, so it fires a single time; the caller still owns the timer and must free it before
    // the loop.
    TekoEventLoopTimer* timer =
        teko_event_loop_timer_alloc(trace->loop, stop_loop, TekoEventLoopTimerTypeOnce, trace);
    teko_event_loop_timer_start(timer, after);
    return timer;
}

// Unsubscribing an object that is not subscribed fails a check, and a Once subscription or a
// self-removing callback may already have dropped it, hence the test. The queue is freed only
// after that, because freeing a watched object also fails a check.
void free_queue(Trace& trace, NamedQueue& named) {
    if (teko_event_loop_is_subscribed(trace.loop, named.queue)) {
        teko_event_loop_unsubscribe(trace.loop, named.queue);
    }
    teko_message_queue_free(named.queue);
}

// A holds three items and B two. Each pass runs one ready object, and ready objects take turns: A
// (2 left), B (1), A (1), B (0), A (0). After that neither is ready, and the loop idles until the
// stop timer at tick 10.
TEST(EventLoopTest, LevelSubscriberDrainsOnePerPassInTurnWithOthers) {
    expect_completed(run_in_thread([] {
        Trace trace;
        trace.loop = teko_event_loop_alloc();
        // Queued before the subscriptions: delivered without any new put.
        NamedQueue a = make_queue(&trace, "A", 3);
        NamedQueue b = make_queue(&trace, "B", 2);
        teko_event_loop_subscribe_message_queue(trace.loop, a.queue, TekoEventLoopEventIn, take_one,
                                                &a);
        teko_event_loop_subscribe_message_queue(trace.loop, b.queue, TekoEventLoopEventIn, take_one,
                                                &b);
        // Ten ticks leave room for all five passes; the callbacks themselves never stop the loop.
        TekoEventLoopTimer* stopper = stop_after(&trace, 10);
        teko_event_loop_run(trace.loop);
        EXPECT_EQ(trace.events, (std::vector<std::string>{"A", "B", "A", "B", "A"}));
        // Teardown order is timer, then subscriptions and queues, then the loop.
        teko_event_loop_timer_free(stopper);
        free_queue(trace, a);
        free_queue(trace, b);
        teko_event_loop_free(trace.loop);
    }));
}

// Edge subscription. Three puts before the run collapse into one notification, and note_only never
// reads, so the count stays 3. With no further put, the callback does not run again even though
// the queue stays non-empty.
TEST(EventLoopTest, EdgeSubscriberGetsOneCallbackForCoalescedNotifications) {
    expect_completed(run_in_thread([] {
        Trace trace;
        trace.loop = teko_event_loop_alloc();
        NamedQueue a = make_queue(&trace, "A", 0);
        teko_event_loop_subscribe_message_queue(
            trace.loop, a.queue, TekoEventLoopEventIn | TekoEventLoopEventFlagEdge, note_only, &a);
        for (int i = 0; i < 3; i++) {
            teko_message_queue_put(a.queue, &i, 0);
        }
        TekoEventLoopTimer* stopper = stop_after(&trace, 10);
        teko_event_loop_run(trace.loop);
        EXPECT_EQ(trace.events, (std::vector<std::string>{"A"}));
        EXPECT_EQ(teko_message_queue_get_count(a.queue), 3u);
        teko_event_loop_timer_free(stopper);
        free_queue(trace, a);
        teko_event_loop_free(trace.loop);
    }));
}

// A and B hold one item each. The first pass runs A, then the pended callback, then the one due
// timer; B has to wait for the next pass. This fixes the order of work inside a single pass.
TEST(EventLoopTest, OneWakeUpRunsOneObjectThenPendingThenOneTimer) {
    expect_completed(run_in_thread([] {
        Trace trace;
        trace.loop = teko_event_loop_alloc();
        NamedQueue a = make_queue(&trace, "A", 1);
        NamedQueue b = make_queue(&trace, "B", 1);
        teko_event_loop_subscribe_message_queue(trace.loop, a.queue, TekoEventLoopEventIn, take_one,
                                                &a);
        teko_event_loop_subscribe_message_queue(trace.loop, b.queue, TekoEventLoopEventIn, take_one,
                                                &b);
        teko_event_loop_pend_callback(trace.loop, pending_note, &trace);
        TekoEventLoopTimer* due =
            teko_event_loop_timer_alloc(trace.loop, timer_note, TekoEventLoopTimerTypeOnce, &trace);
        // Interval 0 makes the timer due as soon as the loop applies the start.
        teko_event_loop_timer_start(due, 0);
        TekoEventLoopTimer* stopper = stop_after(&trace, 10);
        teko_event_loop_run(trace.loop);
        EXPECT_EQ(trace.events, (std::vector<std::string>{"A", "pending", "timer", "B"}));
        teko_event_loop_timer_free(due);
        teko_event_loop_timer_free(stopper);
        free_queue(trace, a);
        free_queue(trace, b);
        teko_event_loop_free(trace.loop);
    }));
}

// Filled by once_callback; subscribed_inside starts true so the later EXPECT_FALSE can only pass
// if the callback actually ran.
struct OnceProbe {
    Trace* trace;
    TekoMessageQueue* queue;
    bool subscribed_inside = true;
    int calls = 0;
};

// Records whether the loop still lists the queue while the callback is running.
void once_callback(TekoEventLoopObject, void* context) {
    auto* probe = static_cast<OnceProbe*>(context);
    probe->calls++;
    probe->subscribed_inside = teko_event_loop_is_subscribed(probe->trace->loop, probe->queue);
}

// The queue holds two items, yet a Once subscription runs only a single time. The loop drops the
// subscription before calling back, so the probe already sees it gone and the second item raises
// nothing.
TEST(EventLoopTest, OnceSubscriptionIsGoneBeforeItsCallback) {
    expect_completed(run_in_thread([] {
        Trace trace;
        trace.loop = teko_event_loop_alloc();
        NamedQueue a = make_queue(&trace, "A", 2);
        OnceProbe probe{&trace, a.queue};
        teko_event_loop_subscribe_message_queue(trace.loop, a.queue,
                                                TekoEventLoopEventIn | TekoEventLoopEventFlagOnce,
                                                once_callback, &probe);
        TekoEventLoopTimer* stopper = stop_after(&trace, 10);
        teko_event_loop_run(trace.loop);
        EXPECT_EQ(probe.calls, 1);
        EXPECT_FALSE(probe.subscribed_inside);
        EXPECT_FALSE(teko_event_loop_is_subscribed(trace.loop, a.queue));
        // The queue can be freed: no loop holds its link any more.
        teko_event_loop_timer_free(stopper);
        teko_message_queue_free(a.queue);
        teko_event_loop_free(trace.loop);
    }));
}

// Context for remove_self; queue is set to null once the callback has freed it, which the test
// then checks.
struct SelfRemover {
    Trace* trace;
    TekoMessageQueue* queue;
    int calls = 0;
};

// Unsubscribes and frees its own object: the loop must touch neither afterwards.
void remove_self(TekoEventLoopObject object, void* context) {
    // Counts runs: a second run would mean the loop dispatched an object that had already been
    // freed.
    auto* remover = static_cast<SelfRemover*>(context);
    remover->calls++;
    teko_event_loop_unsubscribe(remover->trace->loop, object);
    teko_message_queue_free(remover->queue);
    remover->queue = nullptr;
}

// Two items are queued, but the callback unsubscribes and frees the queue on its first run, so
// calls must stay 1. The test body therefore never frees the queue itself.
TEST(EventLoopTest, UnsubscribingTheRunningCallbackFreesItAfterwards) {
    expect_completed(run_in_thread([] {
        Trace trace;
        trace.loop = teko_event_loop_alloc();
        NamedQueue a = make_queue(&trace, "A", 2);
        SelfRemover remover{&trace, a.queue};
        teko_event_loop_subscribe_message_queue(trace.loop, a.queue, TekoEventLoopEventIn,
                                                remove_self, &remover);
        TekoEventLoopTimer* stopper = stop_after(&trace, 10);
        teko_event_loop_run(trace.loop);
        EXPECT_EQ(remover.calls, 1);
        EXPECT_EQ(remover.queue, nullptr);
        teko_event_loop_timer_free(stopper);
        teko_event_loop_free(trace.loop);
    }));
}

// Prints the coalesced bit mask in decimal and stops the loop, so the run returns right after the
// first delivery.
void custom_note(uint32_t events, void* context) {
    static_cast<Trace*>(context)->add("custom " + std::to_string(events));
    teko_event_loop_stop(static_cast<Trace*>(context)->loop);
}

// 0x1 raised from the thread and 0x4 raised from interrupt context are ORed into one mask. 0x1 |
// 0x4 = 5, which gives the single entry custom 5.
TEST(EventLoopTest, CustomEventsCoalesceIntoOneCallback) {
    expect_completed(run_in_thread([] {
        Trace trace;
        trace.loop = teko_event_loop_alloc();
        teko_event_loop_set_custom_event(trace.loop, 0x1);
        // Raised from interrupt context, before any callback has been set.
        run_in_interrupt([&] { teko_event_loop_set_custom_event(trace.loop, 0x4); });
        // Bits raised before the callback exists are delivered once it is set.
        teko_event_loop_set_custom_event_callback(trace.loop, custom_note, &trace);
        teko_event_loop_run(trace.loop);
        EXPECT_EQ(trace.events, (std::vector<std::string>{"custom 5"}));
        teko_event_loop_free(trace.loop);
    }));
}

// The loop has nothing else to wait on: no timers and no subscriptions. The run must return
// exactly 30 ticks after start, when the raiser thread sets 0x2, so the raise itself has to wake
// the loop.
TEST(EventLoopTest, CustomEventFromAnotherThreadWakesTheLoop) {
    expect_completed(run_in_thread([] {
        Trace trace;
        trace.loop = teko_event_loop_alloc();
        teko_event_loop_set_custom_event_callback(trace.loop, custom_note, &trace);
        const uint32_t start = teko_get_tick();
        TestThread raiser("Raiser", [&] {
            teko_delay_tick(30);
            teko_event_loop_set_custom_event(trace.loop, 0x2);
        });
        teko_event_loop_run(trace.loop);
        EXPECT_EQ(teko_get_tick() - start, 30u);
        EXPECT_EQ(trace.events, (std::vector<std::string>{"custom 2"}));
        raiser.join();
        teko_event_loop_free(trace.loop);
    }));
}

// Stop, a queued item, a pended callback and a custom event are all raised before the run. The run
// returns with an empty trace, so a stop already present is honoured before any dispatch.
TEST(EventLoopTest, StopWinsOverEverythingRaisedWithIt) {
    expect_completed(run_in_thread([] {
        Trace trace;
        trace.loop = teko_event_loop_alloc();
        NamedQueue a = make_queue(&trace, "A", 1);
        teko_event_loop_subscribe_message_queue(trace.loop, a.queue, TekoEventLoopEventIn, take_one,
                                                &a);
        teko_event_loop_pend_callback(trace.loop, pending_note, &trace);
        teko_event_loop_set_custom_event_callback(trace.loop, custom_note, &trace);
        teko_event_loop_set_custom_event(trace.loop, 1);
        teko_event_loop_stop(trace.loop);
        teko_event_loop_run(trace.loop);
        EXPECT_TRUE(trace.events.empty());
        // The queue's item is still waiting: it must go before the loop.
        free_queue(trace, a);
        // Raising a custom event on a stopped loop is still allowed. The free that follows reports
        // it in the log instead of failing, as the next test checks.
        teko_event_loop_set_custom_event(trace.loop, 1);
        teko_event_loop_free(trace.loop);
    }));
}

// Freeing a loop with a custom event still raised completes, but writes a debug line under the
// TekoEventLoop tag. The test matches that line exactly as logged.
TEST(EventLoopTest, FreeReportsEventsLeftUnprocessed) {
    const auto run = run_in_thread([] {
        TekoEventLoop* loop = teko_event_loop_alloc();
        teko_event_loop_stop(loop);
        teko_event_loop_run(loop);
        teko_event_loop_set_custom_event(loop, 1);
        teko_event_loop_free(loop);
    });
    expect_completed(run);
    EXPECT_THAT(run.log, ::testing::HasSubstr("[D][TekoEventLoop] \x1b[0mSome events were not "
                                              "processed: 0x10\r\n"));
}

// The queue is still subscribed and holds an item when the loop is freed, so the free must end in
// a failed check.
TEST(EventLoopTest, FreeingALoopWithAWaitingItemIsRefused) {
    expect_crash(run_in_thread([] {
                     Trace trace;
                     trace.loop = teko_event_loop_alloc();
                     NamedQueue a = make_queue(&trace, "A", 1);
                     teko_event_loop_subscribe_message_queue(trace.loop, a.queue,
                                                             TekoEventLoopEventIn, take_one, &a);
                     teko_event_loop_free(trace.loop);
                 }),
                 kCheckFailed);
}

// The only wake source is a put made in interrupt context at tick 15. The loop must take it before
// the stop timer at tick 20, recording A exactly once.
TEST(EventLoopTest, InterruptPutWakesTheLoop) {
    expect_completed(run_in_thread([] {
        Trace trace;
        trace.loop = teko_event_loop_alloc();
        NamedQueue a = make_queue(&trace, "A", 0);
        teko_event_loop_subscribe_message_queue(trace.loop, a.queue, TekoEventLoopEventIn, take_one,
                                                &a);
        TestThread irq_source("IrqSource", [&] {
            teko_delay_tick(15);
            run_in_interrupt([&] {
                const int value = 1;
                EXPECT_EQ(teko_message_queue_put(a.queue, &value, 0), TekoStatusOk);
            });
        });
        TekoEventLoopTimer* stopper = stop_after(&trace, 20);
        teko_event_loop_run(trace.loop);
        EXPECT_EQ(trace.events, (std::vector<std::string>{"A"}));
        irq_source.join();
        teko_event_loop_timer_free(stopper);
        free_queue(trace, a);
        teko_event_loop_free(trace.loop);
    }));
}

struct SemaphoreProbe {
    Trace* trace;
    TekoSemaphore* semaphore;
};

// Each call releases one count; once the semaphore is full, Out stops being ready and the
// callbacks end.
void give_back(TekoEventLoopObject, void* context) {
    auto* probe = static_cast<SemaphoreProbe*>(context);
    probe->trace->add("out");
    EXPECT_EQ(teko_semaphore_release(probe->semaphore), TekoStatusOk);
}

// Reads up to seven bytes without waiting into a zeroed array, so the text stays terminated for
// the trace.
void stream_arrived(TekoEventLoopObject object, void* context) {
    char text[8] = {};
    teko_stream_buffer_receive(static_cast<TekoStreamBuffer*>(object), text, sizeof(text) - 1, 0);
    static_cast<Trace*>(context)->add(std::string("stream ") + text);
}

// The two out callbacks come first because Out is ready at once. The stream buffer, with trigger
// level 1, becomes ready only when the writer sends hi at tick 5, before the stop at tick 10.
TEST(EventLoopTest, SemaphoreOutAndStreamBufferInSubscriptions) {
    expect_completed(run_in_thread([] {
        Trace trace;
        trace.loop = teko_event_loop_alloc();
        TekoSemaphore* semaphore = teko_semaphore_alloc(2, 0);
        SemaphoreProbe probe{&trace, semaphore};
        // Out stays ready until the semaphore is full: two callbacks.
        teko_event_loop_subscribe_semaphore(trace.loop, semaphore, TekoEventLoopEventOut, give_back,
                                            &probe);
        TekoStreamBuffer* stream = teko_stream_buffer_alloc(16, 1);
        teko_event_loop_subscribe_stream_buffer(trace.loop, stream, TekoEventLoopEventIn,
                                                stream_arrived, &trace);
        TestThread writer("Writer", [stream] {
            teko_delay_tick(5);
            teko_stream_buffer_send(stream, "hi", 2, 0);
        });
        TekoEventLoopTimer* stopper = stop_after(&trace, 10);
        teko_event_loop_run(trace.loop);
        EXPECT_EQ(trace.events, (std::vector<std::string>{"out", "out", "stream hi"}));
        writer.join();
        teko_event_loop_timer_free(stopper);
        // Both subscriptions must be dropped before their objects are freed.
        teko_event_loop_unsubscribe(trace.loop, semaphore);
        teko_event_loop_unsubscribe(trace.loop, stream);
        teko_semaphore_free(semaphore);
        teko_stream_buffer_free(stream);
        teko_event_loop_free(trace.loop);
    }));
}

// Bytes below the trigger level neither wake a level subscriber nor count as ready when it
// subscribes: the callback sees the data once, when the trigger level is reached.
TEST(EventLoopTest, StreamBufferInIsReadyAtItsTriggerLevel) {
    // Timeline with capacity 16 and trigger level 4: ab is buffered before subscribing (2 bytes),
    // c arrives at tick 3 (3 bytes), and d at tick 6 reaches 4. A single callback then reads all
    // four bytes as abcd, before the stop at tick 10.
    expect_completed(run_in_thread([] {
        Trace trace;
        trace.loop = teko_event_loop_alloc();
        TekoStreamBuffer* stream = teko_stream_buffer_alloc(16, 4);
        teko_stream_buffer_send(stream, "ab", 2, 0);
        teko_event_loop_subscribe_stream_buffer(trace.loop, stream, TekoEventLoopEventIn,
                                                stream_arrived, &trace);
        TestThread writer("Writer", [stream] {
            teko_delay_tick(3);
            teko_stream_buffer_send(stream, "c", 1, 0);
            teko_delay_tick(3);
            teko_stream_buffer_send(stream, "d", 1, 0);
        });
        TekoEventLoopTimer* stopper = stop_after(&trace, 10);
        teko_event_loop_run(trace.loop);
        EXPECT_EQ(trace.events, (std::vector<std::string>{"stream abcd"}));
        writer.join();
        teko_event_loop_timer_free(stopper);
        teko_event_loop_unsubscribe(trace.loop, stream);
        teko_stream_buffer_free(stream);
        teko_event_loop_free(trace.loop);
    }));
}

// Each block expects its thread to die at the last call, so nothing is freed afterwards.
TEST(EventLoopTest, MisuseIsRefused) {
    // A second subscription of one object in one loop.
    expect_crash(run_in_thread([] {
                     TekoEventLoop* loop = teko_event_loop_alloc();
                     TekoMessageQueue* queue = teko_message_queue_alloc(1, 1);
                     teko_event_loop_subscribe_message_queue(loop, queue, TekoEventLoopEventIn,
                                                             note_only, nullptr);
                     // A second subscribe of the same queue in the same loop fails a check, even
                     // with the other direction.
                     teko_event_loop_subscribe_message_queue(loop, queue, TekoEventLoopEventOut,
                                                             note_only, nullptr);
                 }),
                 kCheckFailed);
    // Freeing an object a loop still watches.
    expect_crash(run_in_thread([] {
                     TekoEventLoop* loop = teko_event_loop_alloc();
                     TekoMessageQueue* queue = teko_message_queue_alloc(1, 1);
                     teko_event_loop_subscribe_message_queue(loop, queue, TekoEventLoopEventOut,
                                                             note_only, nullptr);
                     // The queue is still subscribed, so freeing it fails a check.
                     teko_message_queue_free(queue);
                 }),
                 kCheckFailed);
    // Unsubscribing what is not subscribed.
    expect_crash(run_in_thread([] {
                     TekoEventLoop* loop = teko_event_loop_alloc();
                     TekoMessageQueue* queue = teko_message_queue_alloc(1, 1);
                     // The queue was never subscribed to this loop.
                     teko_event_loop_unsubscribe(loop, queue);
                 }),
                 kCheckFailed);
    // Both directions, or none.
    expect_crash(run_in_thread([] {
                     TekoEventLoop* loop = teko_event_loop_alloc();
                     TekoMessageQueue* queue = teko_message_queue_alloc(1, 1);
                     // TekoEventLoopEventMask asks for both directions; this misuse ends in a
                     // fatal error rather than a failed check.
                     teko_event_loop_subscribe_message_queue(loop, queue, TekoEventLoopEventMask,
                                                             note_only, nullptr);
                 }),
                 "Fatal Error");
    // Deferring a callback from another thread: custom events are the cross-thread path.
    expect_crash(run_in_thread([] {
                     Trace trace;
                     trace.loop = teko_event_loop_alloc();
                     TestThread other("Other", [&] {
                         teko_event_loop_pend_callback(trace.loop, pending_note, &trace);
                     });
                     other.join();
                 }),
                 kCheckFailed);
}

// Allocating the loop installs teko_event_loop_signal_callback on the current thread, and freeing
// the loop removes it again. A custom signal is refused (false), while an exit signal is accepted
// (true) and makes the run return even though no stop timer is armed.
TEST(EventLoopTest, ExitSignalStopsTheLoop) {
    expect_completed(run_in_thread([] {
        TekoEventLoop* loop = teko_event_loop_alloc();
        TekoThread* self = teko_thread_get_current();
        EXPECT_EQ(teko_thread_get_signal_callback(self), teko_event_loop_signal_callback);
        TestThread signaller("Signaller", [self] {
            teko_delay_tick(5);
            EXPECT_FALSE(teko_thread_signal(self, TekoSignalCustom, nullptr));
            EXPECT_TRUE(teko_thread_signal(self, TekoSignalExit, nullptr));
        });
        teko_event_loop_run(loop);
        signaller.join();
        teko_event_loop_free(loop);
        EXPECT_EQ(teko_thread_get_signal_callback(self), nullptr);
    }));
}

// ---- timers ----

struct TimerTrace {
    // Names the timer in the shared trace; ticks keeps the tick of each firing so timing can be
    // checked exactly.
    Trace* trace;
    std::string name;
    std::vector<uint32_t> ticks = {};
};

void timer_fired(void* context) {
    auto* timer = static_cast<TimerTrace*>(context);
    timer->ticks.push_back(teko_get_tick());
    timer->trace->add(timer->name);
}

// Start only posts a request, so is_running is still false. The stop that follows replaces that
// request before the loop applies it, so the timer never fires within the 50 ticks.
TEST(EventLoopTimerTest, StopReplacesAStartNotYetApplied) {
    expect_completed(run_in_thread([] {
        Trace trace;
        trace.loop = teko_event_loop_alloc();
        TimerTrace t{&trace, "T"};
        TekoEventLoopTimer* timer =
            teko_event_loop_timer_alloc(trace.loop, timer_fired, TekoEventLoopTimerTypeOnce, &t);
        teko_event_loop_timer_start(timer, 5);
        EXPECT_FALSE(teko_event_loop_timer_is_running(timer));
        teko_event_loop_timer_stop(timer);
        TekoEventLoopTimer* stopper = stop_after(&trace, 50);
        teko_event_loop_run(trace.loop);
        EXPECT_TRUE(t.ticks.empty());
        EXPECT_FALSE(teko_event_loop_timer_is_running(timer));
        teko_event_loop_timer_free(timer);
        teko_event_loop_timer_free(stopper);
        teko_event_loop_free(trace.loop);
    }));
}

// Lets a pended callback query the timer's state from inside the loop.
struct RunningProbe {
    TekoEventLoopTimer* timer;
    Trace* trace;
};

// By the time this pended callback runs, the loop has applied the start, so the expected entry is
// running.
void check_running(void* context) {
    auto* probe = static_cast<RunningProbe*>(context);
    probe->trace->add(teko_event_loop_timer_is_running(probe->timer) ? "running" : "idle");
}

// Started with interval 20 at tick start. The loop applies the start before the pended probe runs,
// fires the timer once at start + 20, and afterwards a once timer is idle again.
TEST(EventLoopTimerTest, RunsOnlyOnceTheLoopHasAppliedTheStart) {
    expect_completed(run_in_thread([] {
        Trace trace;
        trace.loop = teko_event_loop_alloc();
        TimerTrace t{&trace, "T"};
        TekoEventLoopTimer* timer =
            teko_event_loop_timer_alloc(trace.loop, timer_fired, TekoEventLoopTimerTypeOnce, &t);
        const uint32_t start = teko_get_tick();
        teko_event_loop_timer_start(timer, 20);
        EXPECT_FALSE(teko_event_loop_timer_is_running(timer));
        RunningProbe probe{timer, &trace};
        teko_event_loop_pend_callback(trace.loop, check_running, &probe);
        TekoEventLoopTimer* stopper = stop_after(&trace, 50);
        teko_event_loop_run(trace.loop);
        EXPECT_EQ(trace.events, (std::vector<std::string>{"running", "T"}));
        EXPECT_EQ(t.ticks, (std::vector<uint32_t>{start + 20}));
        EXPECT_FALSE(teko_event_loop_timer_is_running(timer));
        teko_event_loop_timer_free(timer);
        teko_event_loop_timer_free(stopper);
        teko_event_loop_free(trace.loop);
    }));
}

// Holds the loop inside one pended callback for 350 ticks, so three periods of a 100-tick timer
// elapse unserved.
void block_350(void*) {
    teko_delay_tick(350);
}

// Keeps the loop and the timer so the callback can free the timer and stop the loop.
struct PeriodicProbe {
    TimerTrace trace;
    TekoEventLoop* loop;
    TekoEventLoopTimer* timer;
};

// After the third firing the timer frees itself from its own callback. The free is posted as a
// request, so the test body does not free the timer again.
void periodic_fired(void* context) {
    auto* probe = static_cast<PeriodicProbe*>(context);
    timer_fired(&probe->trace);
    if (probe->trace.ticks.size() == 3) {
        teko_event_loop_timer_free(probe->timer);  // from its own callback
        teko_event_loop_stop(probe->loop);
    }
}

// Interval 100, started at tick start; block_350 delays the first firing to start + 350. Then
// elapsed 350 gives start_time += 350 / 100 * 100, which is start + 300. The next firing is
// therefore start + 400 rather than start + 450, and the one after is start + 500.
TEST(EventLoopTimerTest, PeriodicSkipsMissedPeriodsAndKeepsItsPhase) {
    expect_completed(run_in_thread([] {
        Trace trace;
        trace.loop = teko_event_loop_alloc();
        PeriodicProbe probe{{&trace, "P"}, trace.loop, nullptr};
        probe.timer = teko_event_loop_timer_alloc(trace.loop, periodic_fired,
                                                  TekoEventLoopTimerTypePeriodic, &probe);
        const uint32_t start = teko_get_tick();
        teko_event_loop_timer_start(probe.timer, 100);
        teko_event_loop_pend_callback(trace.loop, block_350, nullptr);
        teko_event_loop_run(trace.loop);
        EXPECT_EQ(probe.trace.ticks,
                  (std::vector<uint32_t>{start + 350, start + 400, start + 500}));
        teko_event_loop_free(trace.loop);
    }));
}

// Fires and then pends a callback from inside the timer callback, to show the pend is served
// before the next due timer.
void pend_after_timer(void* context) {
    auto* timer = static_cast<TimerTrace*>(context);
    timer_fired(timer);
    teko_event_loop_pend_callback(timer->trace->loop, pending_note, timer->trace);
}

// early (10) fires first. first and second both fall due at 30 and fire one per pass, in the order
// they were armed, with first's pended callback served in between. Both must record the same tick.
TEST(EventLoopTimerTest, DueTimersFireOnePerPassInOrder) {
    expect_completed(run_in_thread([] {
        Trace trace;
        trace.loop = teko_event_loop_alloc();
        TimerTrace first{&trace, "first"};
        TimerTrace second{&trace, "second"};
        TimerTrace early{&trace, "early"};
        TekoEventLoopTimer* t1 = teko_event_loop_timer_alloc(trace.loop, pend_after_timer,
                                                             TekoEventLoopTimerTypeOnce, &first);
        TekoEventLoopTimer* t2 = teko_event_loop_timer_alloc(trace.loop, timer_fired,
                                                             TekoEventLoopTimerTypeOnce, &second);
        TekoEventLoopTimer* t3 = teko_event_loop_timer_alloc(trace.loop, timer_fired,
                                                             TekoEventLoopTimerTypeOnce, &early);
        teko_event_loop_timer_start(t1, 30);
        teko_event_loop_timer_start(t2, 30);
        teko_event_loop_timer_start(t3, 10);
        TekoEventLoopTimer* stopper = stop_after(&trace, 50);
        teko_event_loop_run(trace.loop);
        // The pending callback of the first runs in the next pass, before the second fires.
        EXPECT_EQ(trace.events, (std::vector<std::string>{"early", "first", "pending", "second"}));
        EXPECT_EQ(first.ticks, second.ticks);
        for (TekoEventLoopTimer* timer : {t1, t2, t3, stopper}) {
            teko_event_loop_timer_free(timer);
        }
        teko_event_loop_free(trace.loop);
    }));
}

// The tick callback runs every 100 ticks while no timer fires. The stop at 350 allows exactly
// three calls, at 100, 200 and 300.
TEST(EventLoopTimerTest, TickRunsAtItsIntervalWhenNoTimerFires) {
    expect_completed(run_in_thread([] {
        Trace trace;
        trace.loop = teko_event_loop_alloc();
        TimerTrace tick{&trace, "tick"};
        teko_event_loop_set_tick(trace.loop, 100, timer_fired, &tick);
        const uint32_t start = teko_get_tick();
        TekoEventLoopTimer* stopper = stop_after(&trace, 350);
        teko_event_loop_run(trace.loop);
        EXPECT_EQ(tick.ticks, (std::vector<uint32_t>{start + 100, start + 200, start + 300}));
        teko_event_loop_timer_free(stopper);
        teko_event_loop_free(trace.loop);
    }));
}

// Each block is expected to die at its last call.
TEST(EventLoopTimerTest, MisuseIsRefused) {
    // Nothing may follow a free.
    expect_crash(run_in_thread([] {
                     TekoEventLoop* loop = teko_event_loop_alloc();
                     TekoEventLoopTimer* timer = teko_event_loop_timer_alloc(
                         loop, timer_note, TekoEventLoopTimerTypeOnce, nullptr);
                     teko_event_loop_timer_free(timer);
                     // The free is only queued, and start refuses a timer whose pending request is
                     // Free.
                     teko_event_loop_timer_start(timer, 1);
                 }),
                 kCheckFailed);
    // A loop with an armed timer cannot be freed.
    expect_crash(run_in_thread([] {
                     TekoEventLoop* loop = teko_event_loop_alloc();
                     TekoEventLoopTimer* timer = teko_event_loop_timer_alloc(
                         loop, timer_note, TekoEventLoopTimerTypeOnce, nullptr);
                     teko_event_loop_timer_start(timer, 100);
                     // With the started timer still held by the loop, the loop's free fails a
                     // check.
                     teko_event_loop_free(loop);
                 }),
                 kCheckFailed);
    expect_crash(run_in_thread([] {
                     TekoEventLoop* loop = teko_event_loop_alloc();
                     // Type 2 lies beyond TekoEventLoopTimerTypePeriodic and fails the type check
                     // in teko_event_loop_timer_alloc.
                     teko_event_loop_timer_alloc(loop, timer_note,
                                                 static_cast<TekoEventLoopTimerType>(2), nullptr);
                 }),
                 kCheckFailed);
}

}  // namespace
