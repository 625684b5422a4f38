/*
 * Implements top. It snapshots the thread list and prints one screen of uptime, ISR share, heap
 * figures and one row per thread, then waits the interval in cli_wait_for_interrupt so that Ctrl+C
 * or the session's end stops it. When repeating, each screen starts with cursor-home and each line
 * ends with erase-to-end-of-line. A final erase-below means a shorter screen fully overwrites a
 * longer one in place.
 */
#include <cstdio>

#include "cli/cli.h"
#include "cli_commands_common/cli_commands_common.h"
#include "teko/core/memmgr.h"
#include "teko/core/thread.h"
#include "teko/core/thread_list.h"

namespace {

constexpr int kDefaultIntervalMs = 1000;

void print_screen(TekoThreadList* list, uint32_t tick, bool home) {
    if (home) {
        // Moves the cursor to the top-left so that the new screen overwrites the old one.
        printf("\033[1;1H");
    }
    // Uptime comes from the tick captured before enumeration, so it matches the snapshot shown.
    const unsigned long seconds = tick / teko_kernel_get_tick_frequency();
    printf("Threads: %zu, ISR Time: %0.2f%%, Uptime: %luh%lum%lus\033[0K\r\n",
           teko_thread_list_size(list),
           static_cast<double>(teko_thread_list_get_isr_time(list)) * 100.0, seconds / 3600,
           (seconds / 60) % 60, seconds % 60);
    printf("Heap: total %zu, free %zu, minimum %zu, max block %zu\033[0K\r\n\033[0K\r\n",
           memmgr_get_total_heap(), memmgr_get_free_heap(), memmgr_get_minimum_free_heap(),
           memmgr_heap_get_max_free_block());
    printf("%-17s %-20s %-10s %5s %12s %6s %10s %7s %5s\033[0K\r\n", "AppID", "Name", "State",
           "Prio", "Stack start", "Stack", "Stack Min", "Heap", "%CPU");
    for (size_t i = 0; i < teko_thread_list_size(list); ++i) {
        const TekoThreadListItem* item = teko_thread_list_get_at(list, i);
        printf("%-17s %-20s %-10s %5d   0x%08lx %6lu %10lu %7zu %5.1f\033[0K\r\n",
               item->app_id != nullptr ? item->app_id : "", item->name != nullptr ? item->name : "",
               item->state != nullptr ? item->state : "?", static_cast<int>(item->priority),
               static_cast<unsigned long>(item->stack_address),
               static_cast<unsigned long>(item->stack_size),
               static_cast<unsigned long>(item->stack_min_free), item->heap,
               static_cast<double>(item->cpu));
    }
    // Clears whatever an earlier, longer screen left below this one.
    printf("\033[0J");
    fflush(stdout);
}

}  // namespace

void cli_command_top(PipeSide* pipe, TekoString* args, void* /*context*/) {
    int interval = kDefaultIntervalMs;
    args_read_int_and_trim(args, &interval);
    TekoThreadList* list = teko_thread_list_alloc();
    // The pause between screens ends early on Ctrl+C or the session's end, however long it is.
    for (bool stop = cli_wait_for_interrupt(pipe, 0); !stop;
         stop = cli_wait_for_interrupt(pipe, static_cast<uint32_t>(interval))) {
        const uint32_t tick = teko_get_tick();
        teko_thread_enumerate(list);
        // Cursor-home is sent only when screens will repeat. With interval 0 the single screen
        // prints where the cursor is.
        print_screen(list, tick, interval != 0);
        // Zero or a negative interval gives exactly one screen. The break comes before the
        // interval would be cast for a wait.
        if (interval <= 0) {
            break;
        }
    }
    // Freed on every exit path, since the loop only ends by stop or by this break.
    teko_thread_list_free(list);
}
