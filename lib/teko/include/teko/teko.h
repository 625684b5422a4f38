// Bringing the core runtime up: before the kernel runs, starting it, and the reaper.
#pragma once

// Creates the reaper's queue, the logger and the record registry. Only before the kernel starts.
void teko_init();
// Starts the kernel scheduler. Only before the kernel starts; does not return (should the kernel
// ever give control back, the caller is expected to stop the system).
void teko_run();
// Turns the calling thread into the reaper of finished threads; does not return.
[[noreturn]] void teko_background();
