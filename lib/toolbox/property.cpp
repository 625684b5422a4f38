/*
 * Builds a key from a variable number of string parts, joined by the context's separator. Builds a
 * value, either printf-formatted from the arguments that follow or copied from one more string.
 * Hands both to the context's output callback together with its `last` flag.
 */
#include "toolbox/property.h"

#include <cstdarg>

#include "teko/core/check.h"
#include "teko/core/string.h"

void property_value_out(PropertyValueContext* ctx, const char* fmt, size_t nparts, ...) {
    teko_check(ctx != nullptr);
    teko_check(ctx->out != nullptr);
    va_list args;
    va_start(args, nparts);
    teko_string_reset(ctx->key);
    for (size_t i = 0; i < nparts; i++) {
        if (i > 0) {
            teko_string_push_back(ctx->key, ctx->sep);
        }
        teko_string_cat_str(ctx->key, va_arg(args, const char*));
    }
    // The argument list has already been advanced past the key parts, so the format, or the plain
    // string, consumes the arguments after them.
    if (fmt != nullptr) {
        teko_string_vprintf(ctx->value, fmt, args);
    } else {
        teko_string_set_str(ctx->value, va_arg(args, const char*));
    }
    va_end(args);
    ctx->out(teko_string_get_cstr(ctx->key), teko_string_get_cstr(ctx->value), ctx->last,
             ctx->context);
}
