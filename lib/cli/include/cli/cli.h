// What command callbacks use: the registry, the argument readers and a few output helpers. Their
// output goes to the calling thread's standard output, which is the session pipe.
#pragma once

#include "cli/args.h"
#include "cli/registry.h"

inline constexpr char kCliKeyEtx = 0x03;  // Ctrl+C

// "usage: <cmd> <usage>", or with `arg` the illegal-option form first. No line ending.
void cli_print_usage(const char* cmd, const char* usage, const char* arg);

// True when the pipe is broken, or when the next waiting character is Ctrl+C. Any other waiting
// character is consumed. Long-running commands poll it to stop.
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe);

// How commands wait: up to `timeout_ms` (TekoWaitForever: without limit), ending early when Ctrl+C
// is typed or the session ends; true then, and the command should stop. Keys typed meanwhile are
// read and dropped, so a paste cannot pile up behind a waiting command.
bool cli_wait_for_interrupt(PipeSide* pipe, uint32_t timeout_ms);
