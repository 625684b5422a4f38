/*
 * Publish/subscribe hub: a singly linked list of callbacks and their contexts, guarded by a plain
 * mutex. Subscribing pushes at the head, so publishing calls the newest subscriber first;
 * unsubscribing unlinks one entry and frees it. Each publish runs all callbacks on the caller's
 * thread while the hub's lock is held.
 */
#include "teko/core/pubsub.h"

#include "sync_internal.h"
#include "teko/core/check.h"
#include "teko/core/mutex.h"

struct TekoPubSubSubscription {
    TekoPubSubCallback callback;
    void* callback_context;
    TekoPubSubSubscription* next;
};

struct TekoPubSub {
    TekoPubSubSubscription* items;  // newest first
    TekoMutex* mutex;
};

namespace {

// Holds the hub's mutex for one scope and halts if it cannot be taken or given back.
class HubLock {
  public:
    explicit HubLock(TekoPubSub* pubsub) : pubsub_(pubsub) {
        teko_check(teko_mutex_acquire(pubsub_->mutex, TekoWaitForever) == TekoStatusOk);
    }
    ~HubLock() { teko_check(teko_mutex_release(pubsub_->mutex) == TekoStatusOk); }
    HubLock(const HubLock&) = delete;
    HubLock& operator=(const HubLock&) = delete;

  private:
    TekoPubSub* pubsub_;
};

}  // namespace

TekoPubSub* teko_pubsub_alloc() {
    auto* pubsub = teko::sync::alloc_object<TekoPubSub>();
    pubsub->mutex = teko_mutex_alloc(TekoMutexTypeNormal);
    return pubsub;
}

void teko_pubsub_free(TekoPubSub* pubsub) {
    teko_check(pubsub != nullptr);
    // Frees every remaining subscription without taking the lock, then frees the mutex and the hub
    // itself.
    while (TekoPubSubSubscription* subscription = pubsub->items) {
        pubsub->items = subscription->next;
        teko::sync::free_object(subscription);
    }
    teko_mutex_free(pubsub->mutex);
    teko::sync::free_object(pubsub);
}

TekoPubSubSubscription* teko_pubsub_subscribe(TekoPubSub* pubsub, TekoPubSubCallback callback,
                                              void* context) {
    teko_check(pubsub != nullptr);
    teko_check(callback != nullptr);
    // Filled in before locking, so only the two link updates run under the lock.
    auto* subscription = teko::sync::alloc_object<TekoPubSubSubscription>();
    subscription->callback = callback;
    subscription->callback_context = context;
    HubLock lock(pubsub);
    subscription->next = pubsub->items;
    pubsub->items = subscription;
    return subscription;
}

void teko_pubsub_unsubscribe(TekoPubSub* pubsub, TekoPubSubSubscription* subscription) {
    teko_assert(pubsub != nullptr);
    teko_assert(subscription != nullptr);
    HubLock lock(pubsub);
    // Walking pointers to links lets removal of the head and of an inner entry share one
    // assignment.
    TekoPubSubSubscription** link = &pubsub->items;
    while (*link != nullptr && *link != subscription) {
        link = &(*link)->next;
    }
    // A subscription not in this hub's list halts here.
    teko_check(*link != nullptr);
    *link = subscription->next;
    teko::sync::free_object(subscription);
}

void teko_pubsub_publish(TekoPubSub* pubsub, const void* message) {
    teko_check(pubsub != nullptr);
    HubLock lock(pubsub);
    for (TekoPubSubSubscription* item = pubsub->items; item != nullptr; item = item->next) {
        item->callback(message, item->callback_context);
    }
}
