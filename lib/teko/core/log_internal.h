// What the logger shares with the crash report inside the runtime.
#pragma once

#include <cstddef>
#include <cstdint>

// Hands bytes to every handler without the logger's mutex: only for the crash report, which runs
// with interrupts disabled and must get out even when the crashing thread holds the mutex.
void teko_log_tx_unlocked(const uint8_t* data, size_t size);

// `value` in base 10 or 16 (lower case, no prefix, no leading zeros).
void teko_log_format_u32(uint32_t value, uint32_t base, char (&text)[11]);

// Forgets a previous crash: a new run of the system starts clean.
void teko_crash_reset();
