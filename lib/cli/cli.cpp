/*
 * Helpers for command callbacks: usage text on standard output, and two ways to notice that a
 * command should stop. The first reads at most one waiting character; the second drains the pipe
 * in kReadPiece chunks until Ctrl+C, a broken pipe or a tick deadline.
 */
#include "cli/cli.h"

#include <cstdio>
#include <cstring>

#include "containers/pipe.h"
#include "teko/core/check.h"
#include "teko/core/thread.h"

namespace {

// Keys are read in small pieces: a paste is dropped quickly without a large buffer on the stack.
constexpr size_t kReadPiece = 32;

// Ticks left until `deadline`, 0 once it has passed (the tick count may wrap).
uint32_t ticks_left(uint32_t deadline) {
    // Unsigned subtraction read as signed survives wrap: deadline 5 at tick 0xFFFFFFFE gives 7,
    // while a passed deadline turns negative and gives 0.
    const auto left = static_cast<int32_t>(deadline - teko_get_tick());
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

}  // namespace

void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
    teko_check(cmd != nullptr);
    teko_check(usage != nullptr);
    if (arg != nullptr) {
        printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
    } else {
        printf("usage: %s %s", cmd, usage);
    }
}

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe) {
    if (pipe_state(pipe) == PipeStateBroken) {
        return true;
    }
    if (pipe_bytes_available(pipe) == 0) {
        return false;
    }
    // A byte is waiting, so the read returns it; any byte is consumed.
    return getchar() == kCliKeyEtx;
}

bool cli_wait_for_interrupt(PipeSide* pipe, uint32_t timeout_ms) {
    teko_check(pipe != nullptr);
    const bool forever = timeout_ms == TekoWaitForever;
    const uint32_t deadline = teko_get_tick() + (forever ? 0 : teko_ms_to_ticks(timeout_ms));
    for (;;) {
        if (pipe_state(pipe) == PipeStateBroken) {
            return true;
        }
        const uint32_t wait =
            forever ? static_cast<uint32_t>(TekoWaitForever) : ticks_left(deadline);
        char keys[kReadPiece];
        const size_t count = pipe_receive_within(pipe, keys, sizeof(keys), wait);
        // Ctrl+C anywhere in the piece ends the wait; other keys in it are dropped.
        if (memchr(keys, kCliKeyEtx, count) != nullptr) {
            return true;
        }
        if (count == 0 && !forever && ticks_left(deadline) == 0) {
            // The pipe may have broken during the last wait, so its state decides the result.
            return pipe_state(pipe) == PipeStateBroken;
        }
    }
}
