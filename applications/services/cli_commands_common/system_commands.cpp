/*
 * Simple system commands that print to the session's standard output: heap and pool figures, the
 * heap's free blocks, the argument text, and the uptime; none of them uses its pipe or context.
 */
#include <cstdio>

#include "cli/cli.h"
#include "cli_commands_common/cli_commands_common.h"
#include "teko/core/memmgr.h"
#include "teko/core/string.h"
#include "teko/core/thread.h"

void cli_command_free(PipeSide* /*pipe*/, TekoString* /*args*/, void* /*context*/) {
    printf("Free heap size: %zu\r\n", memmgr_get_free_heap());
    printf("Total heap size: %zu\r\n", memmgr_get_total_heap());
    printf("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
    printf("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
    printf("Pool free: %zu\r\n", memmgr_pool_get_free());
    printf("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}

void cli_command_free_blocks(PipeSide* /*pipe*/, TekoString* /*args*/, void* /*context*/) {
    memmgr_heap_printf_free_blocks();
}

void cli_command_echo(PipeSide* /*pipe*/, TekoString* args, void* /*context*/) {
    // With no arguments this prints an empty line.
    printf("%s\r\n", teko_string_get_cstr(args));
}

void cli_command_uptime(PipeSide* /*pipe*/, TekoString* /*args*/, void* /*context*/) {
    // Whole seconds since boot, from ticks divided by the tick frequency. For example, 90061 s
    // prints as 01d 01h 01m 01s.
    const unsigned long seconds = teko_get_tick() / teko_kernel_get_tick_frequency();
    // Days are not wrapped, so past 99 the field just widens. No line end is printed after the
    // figures.
    printf("Uptime: %02lud %02luh %02lum %02lus", seconds / 86400, (seconds / 3600) % 24,
           (seconds / 60) % 60, seconds % 60);
}
