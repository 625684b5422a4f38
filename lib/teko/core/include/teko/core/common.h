// Status codes, waits and flag options shared by the whole runtime.
#pragma once

#include <cstddef>
#include <cstdint>

enum TekoStatus : int32_t {
    TekoStatusOk = 0,
    TekoStatusError = -1,
    TekoStatusErrorTimeout = -2,
    TekoStatusErrorResource = -3,
    TekoStatusErrorParameter = -4,
    TekoStatusErrorNoMemory = -5,
    TekoStatusErrorISR = -6,
    TekoStatusReserved = 0x7FFFFFFF,
};

// Every timeout is in ticks of one millisecond; this one waits without limit.
enum TekoWait : uint32_t {
    TekoWaitForever = 0xFFFFFFFFu,
};

// Flag-wait options, and the error results of flag operations (any result with bit 31 set).
enum TekoFlag : uint32_t {
    TekoFlagWaitAny = 0,
    TekoFlagWaitAll = 1,
    TekoFlagNoClear = 2,
    TekoFlagError = 0x80000000u,
    TekoFlagErrorUnknown = 0xFFFFFFFFu,
    TekoFlagErrorTimeout = 0xFFFFFFFEu,
    TekoFlagErrorResource = 0xFFFFFFFDu,
    TekoFlagErrorParameter = 0xFFFFFFFCu,
    TekoFlagErrorISR = 0xFFFFFFFAu,
};

#define TEKO_PRINTF_LIKE(format_index, first_arg) \
    __attribute__((format(printf, format_index, first_arg)))
