// A set of 24 event bits (0..23) over the kernel's event group. Set and clear also work in
// interrupts, where the kernel defers them to its timer service.
#pragma once

#include <cstdint>

#include "teko/core/common.h"

struct TekoEventFlag;

inline constexpr uint32_t kTekoEventFlagLimit = 0x1000000;

TekoEventFlag* teko_event_flag_alloc();
void teko_event_flag_free(TekoEventFlag* flag);
// Thread: the bits after setting. Interrupt: `flags`, or TekoFlagErrorResource.
uint32_t teko_event_flag_set(TekoEventFlag* flag, uint32_t flags);
// The bits before clearing, or TekoFlagErrorResource from an interrupt.
uint32_t teko_event_flag_clear(TekoEventFlag* flag, uint32_t flags);
uint32_t teko_event_flag_get(TekoEventFlag* flag);
// `options`: TekoFlagWaitAll and/or TekoFlagNoClear. The bits at waking, or a TekoFlag error.
uint32_t teko_event_flag_wait(TekoEventFlag* flag, uint32_t flags, uint32_t options,
                              uint32_t timeout);
