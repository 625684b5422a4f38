/*
 * Exercises the pipe across threads: transfer with a capacity per direction, blocking sends
 * against a live reader, behaviour after one side is freed, heap balance, stdio redirection, event
 * loop callbacks and the checks that stop misuse. Each test runs in run_in_thread, with TestThread
 * supplying the second party; timing expectations rest on the 100 ms check period and short
 * teko_delay_ms pauses that give the other thread time to act.
 */
#include "containers/pipe.h"

#include <string>
#include "print/libc.h"

#include "cli_test/support.h"
#include "teko/core/event_loop.h"
#include "teko/core/event_loop_timer.h"
#include "teko/core/memmgr.h"

namespace {

using cli_test::expect_completed;
using cli_test::expect_crash;
using cli_test::kCheckFailed;
using cli_test::TestThread;
using teko::testing::run_in_thread;

// Sizes a string for length bytes and then shrinks it to what pipe_receive returned, which is
// shorter only on a broken pipe.
std::string receive_text(PipeSide* side, size_t length) {
    std::string text(length, '\0');
    text.resize(pipe_receive(side, text.data(), length));
    return text;
}

TEST(PipeTest, CarriesBytesBothWaysWithEachSidesCapacity) {
    expect_completed(run_in_thread([] {
        PipeSideBundle pipe = pipe_alloc_ex({.capacity = 16, .trigger_level = 1},
                                            {.capacity = 32, .trigger_level = 1});
        EXPECT_EQ(pipe_spaces_available(pipe.alices_side), 32u);  // Bob's capacity
        EXPECT_EQ(pipe_spaces_available(pipe.bobs_side), 16u);    // Alice's capacity

        // Each direction holds its own bytes: what Alice sends shows up only on Bob's side, and
        // the reverse.
        EXPECT_EQ(pipe_send(pipe.alices_side, "hello", 5), 5u);
        EXPECT_EQ(pipe_send(pipe.bobs_side, "hi", 2), 2u);
        EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 5u);
        EXPECT_EQ(pipe_bytes_available(pipe.alices_side), 2u);
        EXPECT_EQ(receive_text(pipe.bobs_side, 5), "hello");
        EXPECT_EQ(receive_text(pipe.alices_side, 2), "hi");
        EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateOpen);
        EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateOpen);

        // The second free releases the shared parts.
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    }));
}

TEST(PipeTest, BlockingSendWaitsForTheReaderOfALivingPeer) {
    expect_completed(run_in_thread([] {
        // Capacity 4 with a 10-byte send forces the sender to block until the reader drains; it
        // can only finish because the reader asks for all 10.
        PipeSideBundle pipe = pipe_alloc(4, 1);
        std::string received;
        TestThread reader("Reader", [&] { received = receive_text(pipe.bobs_side, 10); });
        EXPECT_EQ(pipe_send(pipe.alices_side, "0123456789", 10), 10u);
        reader.join();
        EXPECT_EQ(received, "0123456789");
        // Freed in the reverse order of the test above; either order is allowed.
        pipe_free(pipe.bobs_side);
        pipe_free(pipe.alices_side);
    }));
}

TEST(PipeTest, SurvivingSideSeesABrokenPipe) {
    expect_completed(run_in_thread([] {
        PipeSideBundle pipe = pipe_alloc(8, 1);
        // Bob fills Alice's receiving buffer and then leaves.
        pipe_send(pipe.bobs_side, "abc", 3);
        pipe_free(pipe.bobs_side);

        EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateBroken);
        // What was buffered still arrives; then the receive ends early.
        char buffer[16] = {};
        uint32_t start = teko_get_tick();
        // Asks for 16 but gets the 3 buffered bytes: the next slice comes back empty, finds the
        // pipe broken and stops.
        EXPECT_EQ(pipe_receive(pipe.alices_side, buffer, sizeof(buffer)), 3u);
        EXPECT_EQ(std::string(buffer, 3), "abc");
        EXPECT_LE(teko_get_tick() - start, 100u);
        // An empty broken pipe returns 0 instead of blocking.
        EXPECT_EQ(pipe_receive(pipe.alices_side, buffer, 1), 0u);

        // A send takes what fits and gives up within one check period.
        start = teko_get_tick();
        // Alice's send goes into Bob's 8-byte buffer, which nobody reads: 8 bytes fit and the rest
        // gives up after one empty period.
        EXPECT_EQ(pipe_send(pipe.alices_side, "0123456789ABCDEF", 16), 8u);
        EXPECT_LE(teko_get_tick() - start, 100u);
        pipe_free(pipe.alices_side);
    }));
}

TEST(PipeTest, FreeingBothSidesInEitherOrderReleasesEverything) {
    expect_completed(run_in_thread([] {
        // Each order gets a fresh heap baseline; the unread byte checks that freeing a buffer that
        // still holds data balances too.
        for (bool alice_first : {true, false}) {
            const size_t free_before = memmgr_get_free_heap();
            PipeSideBundle pipe = pipe_alloc(64, 1);
            pipe_send(pipe.alices_side, "x", 1);
            pipe_free(alice_first ? pipe.alices_side : pipe.bobs_side);
            pipe_free(alice_first ? pipe.bobs_side : pipe.alices_side);
            EXPECT_EQ(memmgr_get_free_heap(), free_before) << "alice first: " << alice_first;
        }
    }));
}

TEST(PipeTest, StdioOfAThreadGoesThroughThePipe) {
    expect_completed(run_in_thread([] {
        PipeSideBundle pipe = pipe_alloc(64, 1);
        pipe_send(pipe.alices_side, "Q", 1);
        int read_back = 0;
        TestThread user("User", [&] {
            // Installed inside the thread, since redirection applies only to the calling thread.
            pipe_install_as_stdio(pipe.bobs_side);
            // printf goes through stdout_write into Alice's receiving buffer; getchar reads the Q
            // sent in advance.
            teko_libc_printf("value %d\r\n", 42);
            read_back = teko_libc_getchar();
        });
        user.join();
        EXPECT_EQ(read_back, 'Q');
        // The thread has joined, so all 10 bytes of the formatted line are already buffered.
        EXPECT_EQ(receive_text(pipe.alices_side, 10), "value 42\r\n");
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    }));
}

// Alice sits in an event loop of her own and records which callbacks fired.
struct LoopWatch {
    PipeSide* side = nullptr;
    TekoEventLoop* loop = nullptr;
    // Callbacks append here in call order, so one string shows both the bytes and the sequence of
    // events.
    std::string events;
    // Counts on_data calls only.
    size_t data_arrived_calls = 0;
};

// Takes one byte per call, so with level triggering the loop calls again while bytes remain.
void on_data(PipeSide* side, void* context) {
    auto* watch = static_cast<LoopWatch*>(context);
    watch->data_arrived_calls++;
    char c;
    pipe_receive(side, &c, 1);
    watch->events += c;
}

void on_data_other(PipeSide* side, void* context) {
    auto* watch = static_cast<LoopWatch*>(context);
    char c;
    pipe_receive(side, &c, 1);
    watch->events += "other:";
    watch->events += c;
}

// Detaches before stopping the loop so Alice's side may be freed after the join, which pipe_free
// checks.
void on_broken(PipeSide* side, void* context) {
    auto* watch = static_cast<LoopWatch*>(context);
    watch->events += "|broken";
    pipe_detach_from_event_loop(side);
    teko_event_loop_stop(watch->loop);
}

// Unsubscribes from inside its own callback, so room is reported only once.
void on_space(PipeSide* side, void* context) {
    auto* watch = static_cast<LoopWatch*>(context);
    watch->events += "|space";
    pipe_set_space_freed_callback(side, nullptr, 0);
}

TEST(PipeTest, EventLoopCallbacksFollowTheirConditions) {
    expect_completed(run_in_thread([] {
        PipeSideBundle pipe = pipe_alloc(8, 1);
        LoopWatch watch;
        watch.side = pipe.alices_side;
        // Bob fills Alice's direction before she listens: level-triggered data is delivered too.
        pipe_send(pipe.bobs_side, "ab", 2);
        TestThread alice("Alice", [&] {
            watch.loop = teko_event_loop_alloc();
            pipe_attach_to_event_loop(pipe.alices_side, watch.loop);
            pipe_set_callback_context(pipe.alices_side, &watch);
            pipe_set_data_arrived_callback(pipe.alices_side, on_data, 0);
            // Edge: broken fires once when the semaphore becomes givable, not on every loop pass.
            pipe_set_broken_callback(pipe.alices_side, on_broken, TekoEventLoopEventFlagEdge);
            teko_event_loop_run(watch.loop);
            teko_event_loop_free(watch.loop);
        });
        teko_delay_ms(10);
        EXPECT_EQ(watch.events, "ab");
        // Two calls for two bytes: one byte per callback.
        EXPECT_EQ(watch.data_arrived_calls, 2u);
        // Freeing Bob takes both semaphores, which raises Alice's broken event and ends her loop.
        pipe_free(pipe.bobs_side);
        alice.join();
        EXPECT_EQ(watch.events, "ab|broken");
        // on_broken already detached Alice's side, so this free passes the detach check.
        pipe_free(pipe.alices_side);
    }));
}

TEST(PipeTest, SettingACallbackAgainReplacesItAndNullUnsubscribes) {
    expect_completed(run_in_thread([] {
        PipeSideBundle pipe = pipe_alloc(8, 1);
        LoopWatch watch;
        TestThread alice("Alice", [&] {
            watch.loop = teko_event_loop_alloc();
            pipe_attach_to_event_loop(pipe.alices_side, watch.loop);
            pipe_set_callback_context(pipe.alices_side, &watch);
            pipe_set_data_arrived_callback(pipe.alices_side, on_data, 0);
            // Replaces on_data; the events show only the other: prefix, so the first callback no
            // longer fires.
            pipe_set_data_arrived_callback(pipe.alices_side, on_data_other, 0);
            // Edge-triggered: the first expectation shows no space event before Bob reads.
            pipe_set_space_freed_callback(pipe.alices_side, on_space, TekoEventLoopEventFlagEdge);
            // Without Edge, but on_broken detaches at once, so it runs only one time.
            pipe_set_broken_callback(pipe.alices_side, on_broken, 0);
            teko_event_loop_run(watch.loop);
            teko_event_loop_free(watch.loop);
        });
        pipe_send(pipe.bobs_side, "x", 1);
        teko_delay_ms(10);
        EXPECT_EQ(watch.events, "other:x");
        // Bob reads what Alice sent: room in her sending direction is reported once.
        pipe_send(pipe.alices_side, "y", 1);  // not from her loop, but harmless for the test
        char c;
        // Bob's read frees room in Alice's sending direction, which raises the space event.
        pipe_receive(pipe.bobs_side, &c, 1);
        teko_delay_ms(10);
        EXPECT_EQ(watch.events, "other:x|space");
        pipe_free(pipe.bobs_side);
        alice.join();
        pipe_free(pipe.alices_side);
    }));
}

// Each misuse runs in its own thread with a fresh loop and pipe and must end in a failed
// teko_check.
TEST(PipeTest, MisuseFailsAChecks) {
    struct Case {
        const char* name;
        void (*misuse)(TekoEventLoop* loop, PipeSideBundle pipe);
    };
    const Case cases[] = {
        {"free while attached",
         [](TekoEventLoop* loop, PipeSideBundle pipe) {
             pipe_attach_to_event_loop(pipe.alices_side, loop);
             // pipe_free demands a detached side.
             pipe_free(pipe.alices_side);
         }},
        {"In bit among the flags",
         [](TekoEventLoop* loop, PipeSideBundle pipe) {
             pipe_attach_to_event_loop(pipe.alices_side, loop);
             // Event bits are rejected because the setter adds In itself.
             pipe_set_data_arrived_callback(pipe.alices_side, on_data, TekoEventLoopEventIn);
         }},
        {"Out bit among the flags",
         [](TekoEventLoop* loop, PipeSideBundle pipe) {
             pipe_attach_to_event_loop(pipe.alices_side, loop);
             // Event bits are rejected here too; the broken setter adds Out itself.
             pipe_set_broken_callback(pipe.alices_side, on_broken, TekoEventLoopEventOut);
         }},
        {"callback while detached",
         [](TekoEventLoop* /*loop*/, PipeSideBundle pipe) {
             // No loop attached, which check_callback_flags forbids.
             pipe_set_data_arrived_callback(pipe.alices_side, on_data, 0);
         }},
        {"attached twice",
         [](TekoEventLoop* loop, PipeSideBundle pipe) {
             pipe_attach_to_event_loop(pipe.alices_side, loop);
             // pipe_attach_to_event_loop demands a side with no loop yet.
             pipe_attach_to_event_loop(pipe.alices_side, loop);
         }},
        {"null side",
         [](TekoEventLoop* /*loop*/, PipeSideBundle /*pipe*/) { pipe_state(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_crash(run_in_thread([&c] {
                         TekoEventLoop* loop = teko_event_loop_alloc();
                         c.misuse(loop, pipe_alloc(8, 1));
                     }),
                     kCheckFailed);
    }
}

}  // namespace
