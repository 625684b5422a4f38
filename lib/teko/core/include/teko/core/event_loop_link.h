// The object side of the event loop: what a queue, stream buffer or semaphore embeds so that one
// loop per direction can watch it, and the contract through which the loop asks it whether it is
// ready.
#pragma once

#include <cstdint>

enum TekoEventLoopEvent : uint32_t {
    TekoEventLoopEventIn = 1,   // something to take
    TekoEventLoopEventOut = 2,  // room to put
    TekoEventLoopEventMask = 3,
    TekoEventLoopEventFlagEdge = 4,  // one callback per notification
    TekoEventLoopEventFlagOnce = 8,  // unsubscribed before the first callback
    TekoEventLoopEventFlagMask = 0xFFFFFFFCu,
    TekoEventLoopEventReserved = 0xFFFFFFFFu,
};

using TekoEventLoopObject = void*;

struct TekoEventLoopItem;

// The subscription of the one loop that listens in each direction, or null.
struct TekoEventLoopLink {
    TekoEventLoopItem* item_in;
    TekoEventLoopItem* item_out;
};

struct TekoEventLoopContract {
    TekoEventLoopLink* (*get_link)(TekoEventLoopObject object);
    // True when the object is ready now in that direction.
    bool (*get_level)(TekoEventLoopObject object, TekoEventLoopEvent event);
};

// Wakes the loop listening on `link` in the direction of `event` (In or Out), if any. Safe from
// any thread and from interrupts; allocates nothing.
void teko_event_loop_link_notify(TekoEventLoopLink* link, TekoEventLoopEvent event);

// True while some loop listens on the link in either direction.
inline bool teko_event_loop_link_is_subscribed(const TekoEventLoopLink* link) {
    return link->item_in != nullptr || link->item_out != nullptr;
}
