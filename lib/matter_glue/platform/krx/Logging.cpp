/*
 * Prints each Matter log line through the kernel log under the tag Matter, with the module name in
 * brackets ahead of the formatted text. Error lines log as errors, detail lines as debug, and
 * every other category as info.
 */
#include <cstdarg>

#include "matter/support/logging/CHIPLogging.h"
#include "teko/core/log.h"
#include "teko/core/string.h"

namespace chip::Logging::Platform {

void LogV(const char* module, uint8_t category, const char* format, va_list args) {
    TekoString* message = teko_string_alloc();
    // The backspace takes back the blank the line prefix ends with.
    teko_string_printf(message, "\b[%s] ", module);
    teko_string_cat_vprintf(message, format, args);
    TekoLogLevel level = TekoLogLevelInfo;
    if (category == kLogCategory_Error) {
        level = TekoLogLevelError;
    } else if (category == kLogCategory_Detail) {
        level = TekoLogLevelDebug;
    }
    // The finished text is passed through a %s format, so a percent sign inside the message prints
    // as it is.
    teko_log_print_format(level, "Matter", "%s", teko_string_get_cstr(message));
    teko_string_free(message);
}

}  // namespace chip::Logging::Platform
