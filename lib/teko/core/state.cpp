/*
 * Keeps a fixed-size item in a zeroed heap block, guarded by a mutex, with a list of subscribers
 * that are told about every change. A writer calls acquire, which locks and returns the item,
 * edits it in place, and then calls release. Release runs every subscriber callback in
 * subscription order while the lock is still held, and only then unlocks. Get copies the item
 * under the lock. Subscribe registers a callback and calls it once straight away. Every lock waits
 * for a bounded time, and a failure to get the lock halts through teko_check.
 */
#include "teko/core/state.h"

#include <cstring>

#include "intrusive_list.h"
#include "sync_internal.h"
#include "teko/core/check.h"
#include "teko/core/mutex.h"
#include "teko/core/thread.h"

// Caller-owned handle for one callback registered on a state, linked into that state's
// subscription list.
struct TekoStateSub {
    uint32_t tag;  // kSubscriptionTag while subscribed; the heap wipes it on free
    TekoState* state;
    TekoStateCallback callback;
    void* context;
    teko::sync::ListLink<TekoStateSub> link;
};

// The item bytes follow the header in the same block, sized by the extra bytes passed at
// allocation.
struct TekoState {
    TekoMutex* mutex;
    teko::sync::IntrusiveList<TekoStateSub, &TekoStateSub::link> sub_list;
    size_t item_size;
    alignas(8) uint8_t item[];  // the heap hands out 8-byte aligned blocks
};

namespace {

// A state callback that touches its own state would otherwise wait for ever.
constexpr uint32_t kLockTimeoutMs = 5000;

// A mutex that cannot be acquired within kLockTimeoutMs halts the system instead of returning an
// error.
void lock(TekoState* state) {
    teko_check(teko_mutex_acquire(state->mutex, teko_ms_to_ticks(kLockTimeoutMs)) == TekoStatusOk);
}

void unlock(TekoState* state) {
    teko_check(teko_mutex_release(state->mutex) == TekoStatusOk);
}

// Lets a stale or foreign handle fail its check before its state pointer is trusted.
constexpr uint32_t kSubscriptionTag = 0x53554253u;

// Linear walk over the list; the caller must hold the lock.
bool is_subscribed(TekoState* state, TekoStateSub* sub) {
    for (TekoStateSub* item = state->sub_list.front(); item != nullptr;
         item = decltype(state->sub_list)::next(item)) {
        if (item == sub) {
            return true;
        }
    }
    return false;
}

}  // namespace

TekoState* teko_state_alloc(size_t item_size) {
    teko_check(item_size > 0);
    auto* state = teko::sync::alloc_object<TekoState>(item_size);
    state->mutex = teko_mutex_alloc(TekoMutexTypeNormal);
    state->item_size = item_size;
    memset(state->item, 0, item_size);
    return state;
}

void teko_state_free(TekoState* state) {
    teko_check(state != nullptr);
    // Subscriptions that callers still hold are freed here, so their handles must not be
    // unsubscribed afterwards.
    while (TekoStateSub* sub = state->sub_list.pop_front()) {
        teko::sync::free_object(sub);
    }
    teko_mutex_free(state->mutex);
    teko::sync::free_object(state);
}

void* teko_state_acquire(TekoState* state) {
    teko_check(state != nullptr);
    lock(state);
    return state->item;
}

void teko_state_release(TekoState* state) {
    teko_check(state != nullptr);
    // This only proves that some task holds the mutex. A release without a matching acquire halts
    // unless another task owns the lock.
    teko_check(teko_mutex_get_owner(state->mutex) != nullptr);
    for (TekoStateSub* sub = state->sub_list.front(); sub != nullptr;
         sub = decltype(state->sub_list)::next(sub)) {
        // Callbacks receive the item while the lock is held, so they see exactly the value that
        // was just written.
        sub->callback(state->item, sub->context);
    }
    unlock(state);
}

void teko_state_get(TekoState* state, void* item_out) {
    teko_check(state != nullptr);
    teko_check(item_out != nullptr);
    lock(state);
    memcpy(item_out, state->item, state->item_size);
    unlock(state);
}

TekoStateSub* teko_state_subscribe(TekoState* state, TekoStateCallback callback, void* context) {
    teko_check(state != nullptr);
    teko_check(callback != nullptr);
    auto* sub = teko::sync::alloc_object<TekoStateSub>();
    sub->tag = kSubscriptionTag;
    sub->state = state;
    sub->callback = callback;
    sub->context = context;
    lock(state);
    state->sub_list.push_back(sub);
    // The first call happens under the lock, so no release can slip in between registering and
    // this initial report.
    callback(state->item, context);
    unlock(state);
    return sub;
}

void teko_state_unsubscribe(TekoStateSub* sub) {
    teko_check(sub != nullptr);
    teko_check(sub->tag == kSubscriptionTag && sub->state != nullptr);
    TekoState* state = sub->state;
    lock(state);
    // Membership is checked against the list itself, so a handle that carries a valid tag but is
    // no longer listed is still refused.
    const bool subscribed = is_subscribed(state, sub);
    if (subscribed) {
        state->sub_list.remove(sub);
    }
    unlock(state);
    // The check runs after unlocking, so a halt here never leaves the state's mutex held.
    teko_check(subscribed);
    // The tag is cleared before the block is freed, so a repeated unsubscribe of the same handle
    // fails the tag check.
    sub->tag = 0;
    teko::sync::free_object(sub);
}
