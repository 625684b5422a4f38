// Checks and the crash report. A failed check, a failed assertion and an explicit crash all end in
// the crash report on the log output and a halt.
#pragma once

#include <cstdint>

// Message codes used in place of a text.
#define TEKO_CRASH_CODE_FATAL ((const char*)0)
#define TEKO_CRASH_CODE_ASSERT ((const char*)1)
#define TEKO_CRASH_CODE_CHECK ((const char*)2)

[[noreturn]] void __teko_crash_implementation(const char* message);

#define teko_crash(message) __teko_crash_implementation(message)

#define teko_check(condition)                                \
    do {                                                     \
        if (!(condition)) {                                  \
            __teko_crash_implementation(TEKO_CRASH_CODE_CHECK); \
        }                                                    \
    } while (0)

#define teko_assert(condition)                                \
    do {                                                      \
        if (!(condition)) {                                   \
            __teko_crash_implementation(TEKO_CRASH_CODE_ASSERT); \
        }                                                     \
    } while (0)

// The target's hook: true asks for a reboot, false for a halt.
bool teko_crash_handler(bool debug);

// What the last crash reported, for the simulator and tests (the message text after code
// replacement).
const char* teko_crash_get_message();
