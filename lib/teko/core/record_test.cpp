/*
 * Tests for the record registry, the pub-sub hub and the state object, each run in a simulated
 * thread with tick-based time. They check that openers block until a record's creator arrives,
 * that a timed-out open leaves no holder, the order in which hub subscribers are called, that
 * state subscribers are called at once and on every release, that the state lock blocks other
 * threads, and that each kind of misuse halts on the expected check.
 */
#include <string>
#include <vector>

#include "sync_test_support.h"
#include "teko/core/pubsub.h"
#include "teko/core/record.h"
#include "teko/core/state.h"

namespace {

using teko::sync_test::expect_completed;
using teko::sync_test::expect_crash;
using teko::sync_test::kCheckFailed;
using teko::sync_test::TestThread;
using teko::testing::run_in_thread;

// Two threads open before the creator, which waits 40 ticks, so both wake at tick 40 with the same
// pointer.
TEST(RecordTest, OpenBlocksUntilTheRecordIsCreated) {
    expect_completed(run_in_thread([] {
        int service = 42;
        const uint32_t start = teko_get_tick();
        TestThread creator("Creator", [&service] {
            teko_delay_tick(40);
            teko_record_create("service", &service);
        });
        uint32_t opened_at[2] = {};
        void* seen[2] = {};
        TestThread other("Opener", [&] {
            seen[1] = teko_record_open("service");
            opened_at[1] = teko_get_tick();
        });
        seen[0] = teko_record_open("service");
        opened_at[0] = teko_get_tick();
        other.join();
        creator.join();
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(seen[i], &service);
            EXPECT_EQ(opened_at[i] - start, 40u);
        }
        // Once created, an open returns at once.
        EXPECT_EQ(teko_record_open_ex("service", 0), &service);
        // Three closes match the three successful opens: two blocking and one with timeout 0.
        for (int i = 0; i < 3; i++) {
            teko_record_close("service");
        }
    }));
}

// The failed open still created the entry, so the close finds the name and reaches the holder
// check rather than the unknown-name check.
TEST(RecordTest, OpenWithATimeoutGivesUpAndLeavesNoHolder) {
    const auto run = run_in_thread([] {
        const uint32_t start = teko_get_tick();
        EXPECT_EQ(teko_record_open_ex("absent", 100), nullptr);
        EXPECT_EQ(teko_get_tick() - start, 100u);
        // The failed open holds nothing, so this close is one too many.
        teko_record_close("absent");
    });
    expect_crash(run, "Closed more times than opened");
}

TEST(RecordTest, MisuseIsRefused) {
    int object = 0;
    expect_crash(run_in_thread([&] {
                     // The second create finds data already set.
                     teko_record_create("twice", &object);
                     teko_record_create("twice", &object);
                 }),
                 kCheckFailed);
    expect_crash(run_in_thread([&] {
                     teko_record_create("once", &object);
                     teko_record_open("once");
                     teko_record_close("once");
                     // One open, two closes: the second finds no holder left.
                     teko_record_close("once");
                 }),
                 "Closed more times than opened");
    // A name never opened or created is not in the map.
    expect_crash(run_in_thread([] { teko_record_close("never"); }), kCheckFailed);
    expect_crash(run_in_thread([] { teko_record_open(nullptr); }), kCheckFailed);
}

// Context for note_message: the shared log and the prefix for this subscriber.
struct Subscriber {
    std::vector<std::string>* calls;
    std::string name;
};

// Logs "name:message", reading the message as a C string.
void note_message(const void* message, void* context) {
    auto* subscriber = static_cast<Subscriber*>(context);
    subscriber->calls->push_back(subscriber->name + ":" + static_cast<const char*>(message));
}

TEST(PubSubTest, NewestSubscriberFirst) {
    expect_completed(run_in_thread([] {
        std::vector<std::string> calls;
        Subscriber s1{&calls, "S1"}, s2{&calls, "S2"}, s3{&calls, "S3"};
        TekoPubSub* pubsub = teko_pubsub_alloc();
        // Publishing with no subscribers calls nothing and adds nothing to the log.
        teko_pubsub_publish(pubsub, "nobody");
        teko_pubsub_subscribe(pubsub, note_message, &s1);
        TekoPubSubSubscription* second = teko_pubsub_subscribe(pubsub, note_message, &s2);
        teko_pubsub_subscribe(pubsub, note_message, &s3);
        teko_pubsub_publish(pubsub, "a");
        teko_pubsub_unsubscribe(pubsub, second);
        teko_pubsub_publish(pubsub, "b");
        // All three get "a" newest first; with S2 removed, "b" reaches S3 then S1.
        EXPECT_EQ(calls, (std::vector<std::string>{"S3:a", "S2:a", "S1:a", "S3:b", "S1:b"}));
        teko_pubsub_free(pubsub);
    }));
}

TEST(PubSubTest, UnsubscribingAStrangerIsRefused) {
    expect_crash(run_in_thread([] {
                     std::vector<std::string> calls;
                     Subscriber s{&calls, "S"};
                     TekoPubSub* a = teko_pubsub_alloc();
                     TekoPubSub* b = teko_pubsub_alloc();
                     TekoPubSubSubscription* sub = teko_pubsub_subscribe(a, note_message, &s);
                     // sub belongs to hub a, so hub b's list does not contain it.
                     teko_pubsub_unsubscribe(b, sub);
                 }),
                 kCheckFailed);
}

struct Watcher {
    std::vector<std::string>* calls;
    std::string name;
};

// Logs "name=value", reading the item as a uint32_t.
void note_value(const void* item, void* context) {
    auto* watcher = static_cast<Watcher*>(context);
    watcher->calls->push_back(watcher->name + "=" +
                              std::to_string(*static_cast<const uint32_t*>(item)));
}

// Subscribing calls the callback at once with the current value, zero at first. Each release calls
// every subscriber, changed or not: W1 sees 7, W2 sees 7 on subscribing, the unchanged release
// gives W1=7 and W2=7, and after W1 leaves only W2 sees 9.
TEST(StateTest, SubscribersSeeTheValueAtOnceAndOnEveryRelease) {
    expect_completed(run_in_thread([] {
        std::vector<std::string> calls;
        Watcher w1{&calls, "W1"}, w2{&calls, "W2"};
        TekoState* state = teko_state_alloc(sizeof(uint32_t));
        TekoStateSub* first = teko_state_subscribe(state, note_value, &w1);
        *static_cast<uint32_t*>(teko_state_acquire(state)) = 7;
        teko_state_release(state);
        teko_state_subscribe(state, note_value, &w2);
        teko_state_acquire(state);
        teko_state_release(state);  // unchanged, still told
        teko_state_unsubscribe(first);
        *static_cast<uint32_t*>(teko_state_acquire(state)) = 9;
        teko_state_release(state);
        uint32_t value = 0;
        teko_state_get(state, &value);
        EXPECT_EQ(value, 9u);
        EXPECT_EQ(calls,
                  (std::vector<std::string>{"W1=0", "W1=7", "W2=7", "W1=7", "W2=7", "W2=9"}));
        teko_state_free(state);
    }));
}

// The reader's get blocks while this thread holds the state from acquire; it returns 20 ticks in,
// after release, and sees the value written under the lock.
TEST(StateTest, LockIsHeldAgainstOtherThreadsUntilRelease) {
    expect_completed(run_in_thread([] {
        TekoState* state = teko_state_alloc(sizeof(uint32_t));
        const uint32_t start = teko_get_tick();
        auto* value = static_cast<uint32_t*>(teko_state_acquire(state));
        uint32_t seen = 0;
        uint32_t seen_at = 0;
        TestThread reader("Reader", [&] {
            teko_state_get(state, &seen);
            seen_at = teko_get_tick();
        });
        teko_delay_tick(20);
        *value = 3;
        teko_state_release(state);
        reader.join();
        EXPECT_EQ(seen, 3u);
        EXPECT_EQ(seen_at - start, 20u);
        teko_state_free(state);
    }));
}

// Reads the same state from inside its own callback.
void reenter_state(const void*, void* context) {
    uint32_t value = 0;
    teko_state_get(static_cast<TekoState*>(context), &value);
}

TEST(StateTest, MisuseIsRefused) {
    // A zero-sized state halts.
    expect_crash(run_in_thread([] { teko_state_alloc(0); }), kCheckFailed);
    expect_crash(run_in_thread([] {
                     TekoState* state = teko_state_alloc(4);
                     // A release without a matching acquire halts.
                     teko_state_release(state);
                 }),
                 kCheckFailed);
    // A handle that was already given back, or never was a subscription, fails its check.
#if !defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer the freed handle's read is reported by the sanitizer itself, since
    // the firmware heap poisons freed blocks.
    expect_crash(run_in_thread([] {
                     TekoState* state = teko_state_alloc(4);
                     TekoStateSub* sub = teko_state_subscribe(
                         state, [](const void*, void*) {}, nullptr);
                     teko_state_unsubscribe(sub);
                     teko_state_unsubscribe(sub);
                 }),
                 kCheckFailed);
#endif
    expect_crash(run_in_thread([] {
                     TekoState* state = teko_state_alloc(4);
                     teko_state_subscribe(
                         state, [](const void*, void*) {}, nullptr);
                     // Sixty-four zeroed bytes posing as a subscription handle.
                     std::vector<uint64_t> stranger(8, 0);
                     teko_state_unsubscribe(reinterpret_cast<TekoStateSub*>(stranger.data()));
                 }),
                 kCheckFailed);
    // A callback that touches its own state gives up on the lock after 5000 ms.
    const auto run = run_in_thread([] {
        TekoState* state = teko_state_alloc(4);
        // The immediate call from subscribe runs reenter_state, whose get on the same state halts
        // the run on a check.
        teko_state_subscribe(state, reenter_state, state);
    });
    expect_crash(run, kCheckFailed);
}

}  // namespace
