// An observable value of fixed size guarded by a lock. Subscribers are called in subscription
// order whenever the value is released, and once with the current value when they subscribe.
// Callbacks run under the lock: they must not touch the same state.
#pragma once

#include <cstddef>

using TekoStateCallback = void (*)(const void* item, void* context);

struct TekoState;
struct TekoStateSub;

// The value starts as `item_size` zero bytes.
TekoState* teko_state_alloc(size_t item_size);
void teko_state_free(TekoState* state);
// Locks the state; the value may be read and changed in place until the release.
void* teko_state_acquire(TekoState* state);
// Tells every subscriber, then unlocks.
void teko_state_release(TekoState* state);
void teko_state_get(TekoState* state, void* item_out);
TekoStateSub* teko_state_subscribe(TekoState* state, TekoStateCallback callback, void* context);
void teko_state_unsubscribe(TekoStateSub* sub);
