#include "teko/core/check.h"

// This board has nobody to hand a reboot reason to: every crash halts for the debugger.
bool teko_crash_handler(bool /*debug*/) {
    return false;
}
