// Early-return helpers of the Matter stack and its fatal check.
#pragma once

#include "matter/core/CHIPError.h"

namespace chip {
// Stops the system (the firmware's abort path: crash report and halt).
[[noreturn]] void chipDie();
}  // namespace chip

// Evaluates expr once into a local and returns that error from the enclosing function, which must
// therefore return a ChipError; the do-while(false) wrapper keeps the macro a single statement
// after an unbraced if.
#define ReturnErrorOnFailure(expr)              \
    do {                                        \
        const ::chip::ChipError __err = (expr); \
        if (!__err.IsSuccess()) {               \
            return __err;                       \
        }                                       \
    } while (false)

// The same check for functions returning void; the error itself is dropped.
#define ReturnOnFailure(expr)                   \
    do {                                        \
        const ::chip::ChipError __err = (expr); \
        if (!__err.IsSuccess()) {               \
            return;                             \
        }                                       \
    } while (false)

// err is evaluated only when cond is false.
#define VerifyOrReturnError(cond, err) \
    do {                               \
        if (!(cond)) {                 \
            return (err);              \
        }                              \
    } while (false)

#define VerifyOrReturnValue(cond, value) VerifyOrReturnError(cond, value)

#define VerifyOrReturn(cond) \
    do {                     \
        if (!(cond)) {       \
            return;          \
        }                    \
    } while (false)

// The enclosing function needs an exit label; the error is not kept, so callers write
// SuccessOrExit(err = Call()) to keep it.
#define SuccessOrExit(expr)        \
    do {                           \
        if (!(expr).IsSuccess()) { \
            goto exit;             \
        }                          \
    } while (false)

// action, such as err = CHIP_ERROR_NO_MEMORY, runs before the jump to exit.
#define VerifyOrExit(cond, action) \
    do {                           \
        if (!(cond)) {             \
            action;                \
            goto exit;             \
        }                          \
    } while (false)

// chipDie never returns, so code after a failed check is never reached.
#define VerifyOrDie(cond)      \
    do {                       \
        if (!(cond)) {         \
            ::chip::chipDie(); \
        }                      \
    } while (false)

#define SuccessOrDie(expr) VerifyOrDie((expr).IsSuccess())

// Works only on real arrays: uint8_t faults[8] gives 8, while a pointer gives the pointer's size
// divided by the element size.
#define ArraySize(a) (sizeof(a) / sizeof((a)[0]))
