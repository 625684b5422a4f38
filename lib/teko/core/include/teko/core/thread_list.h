// A snapshot of every kernel task, kept between samples so that processor shares come from the
// difference of two samples (what `top` shows).
#pragma once

#include <cstddef>
#include <cstdint>

#include "teko/core/thread.h"

struct TekoThreadListItem {
    TekoThreadId thread;
    char* app_id;  // owned copy
    char* name;    // owned copy
    uint32_t priority;
    uint32_t stack_address;   // lowest address of the stack
    size_t heap;              // bytes held on the traced heap; 0 when not traced
    uint32_t stack_size;      // bytes
    uint32_t stack_min_free;  // low-water mark in bytes
    const char* state;        // "Running", "Ready", "Blocked", "Suspended", "Deleted", ...
    float cpu;                // percent of the last interval
    uint32_t counter_previous;
    uint32_t counter_current;
    uint32_t tick;  // tick of the sample that last saw the task
};

struct TekoThreadList;

TekoThreadList* teko_thread_list_alloc();
void teko_thread_list_free(TekoThreadList* list);
size_t teko_thread_list_size(const TekoThreadList* list);
TekoThreadListItem* teko_thread_list_get_at(TekoThreadList* list, size_t position);
// The item of `thread`, appended zeroed when the list has none yet.
TekoThreadListItem* teko_thread_list_get_or_insert(TekoThreadList* list, TekoThreadId thread);
// Takes a new total run time; drops the items the sample at `tick` did not see and computes the
// processor share of the others.
void teko_thread_list_process(TekoThreadList* list, uint32_t runtime, uint32_t tick);
// Share of the last interval spent in interrupt handlers, as a fraction.
float teko_thread_list_get_isr_time(const TekoThreadList* list);
// Samples every kernel task into the list. Not from interrupts.
bool teko_thread_enumerate(TekoThreadList* list);
