// A hub that calls every subscriber, newest first, in the publisher's thread. Callbacks run under
// the hub's lock: they must not subscribe, unsubscribe or publish on the same hub.
#pragma once

using TekoPubSubCallback = void (*)(const void* message, void* context);

struct TekoPubSub;
struct TekoPubSubSubscription;

TekoPubSub* teko_pubsub_alloc();
void teko_pubsub_free(TekoPubSub* pubsub);
TekoPubSubSubscription* teko_pubsub_subscribe(TekoPubSub* pubsub, TekoPubSubCallback callback,
                                              void* context);
void teko_pubsub_unsubscribe(TekoPubSub* pubsub, TekoPubSubSubscription* subscription);
void teko_pubsub_publish(TekoPubSub* pubsub, const void* message);
