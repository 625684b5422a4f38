// A start hook of the fuzzed firmware: once everything has started, only warnings and errors
// reach the log port. Every log byte costs the busy-waiting log UART 43 us of simulated time,
// which made the debug lines of each input the most of a fuzzing run; what is fuzzed for (checks,
// crash reports, the link's fatal states) logs at error level.
#include "teko/core/log.h"

void fuzz_quiet_log_hook() {
    teko_log_set_level(TekoLogLevelWarn);
}
