// The logger: tagged, coloured, time-stamped lines handed as raw bytes to registered handlers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "teko/core/common.h"

// Values rise from Error (2) to Trace (6), with Default (0) and None (1) below them;
// kTekoLogLevelCount covers all seven values 0..6.
enum TekoLogLevel : uint8_t {
    TekoLogLevelDefault = 0,
    TekoLogLevelNone = 1,
    TekoLogLevelError = 2,
    TekoLogLevelWarn = 3,
    TekoLogLevelInfo = 4,
    TekoLogLevelDebug = 5,
    TekoLogLevelTrace = 6,
};

struct TekoLogLevelDescription {
    const char* text;
    TekoLogLevel level;
};
inline constexpr size_t kTekoLogLevelCount = 7;
// One description per level value, sized by kTekoLogLevelCount, so adding a level means growing
// both the enum and the count.
extern const TekoLogLevelDescription TEKO_LOG_LEVEL_DESCRIPTIONS[kTekoLogLevelCount];

using TekoLogHandlerCallback = void (*)(const uint8_t* data, size_t size, void* context);
struct TekoLogHandler {
    TekoLogHandlerCallback callback;
    void* context;
};

void teko_log_init();
bool teko_log_add_handler(TekoLogHandler handler);
bool teko_log_remove_handler(TekoLogHandler handler);
void teko_log_tx(const uint8_t* data, size_t size);
void teko_log_puts(const char* text);
void teko_log_putu32(uint32_t value);
void teko_log_puthex32(uint32_t value);
// The format attribute names parameter 3 as the printf format and parameter 4 as the first checked
// argument, so the compiler checks the arguments at every call, including those made through the
// macros below.
void teko_log_print_format(TekoLogLevel level, const char* tag, const char* format, ...)
    TEKO_PRINTF_LIKE(3, 4);
void teko_log_set_level(TekoLogLevel level);
TekoLogLevel teko_log_get_level();
bool teko_log_level_to_string(TekoLogLevel level, const char** text);
bool teko_log_level_from_string(const char* text, TekoLogLevel* level);

// The format string travels inside __VA_ARGS__, so each macro needs at least a format after the
// tag.
#define TEKO_LOG_E(tag, ...) teko_log_print_format(TekoLogLevelError, tag, __VA_ARGS__)
#define TEKO_LOG_W(tag, ...) teko_log_print_format(TekoLogLevelWarn, tag, __VA_ARGS__)
#define TEKO_LOG_I(tag, ...) teko_log_print_format(TekoLogLevelInfo, tag, __VA_ARGS__)
#define TEKO_LOG_D(tag, ...) teko_log_print_format(TekoLogLevelDebug, tag, __VA_ARGS__)
#define TEKO_LOG_T(tag, ...) teko_log_print_format(TekoLogLevelTrace, tag, __VA_ARGS__)
