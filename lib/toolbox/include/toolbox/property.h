// Property output: key/value texts whose keys are composed of parts joined by a separator.
#pragma once

#include <cstddef>

struct TekoString;

// Called once per property; `last` is true only for the final property of a list. The texts are
// valid only during the call.
using PropertyValueCallback = void (*)(const char* key, const char* value, bool last,
                                       void* context);

struct PropertyValueContext {
    TekoString* key;    // scratch, owned by the caller
    TekoString* value;  // scratch, owned by the caller
    PropertyValueCallback out;
    char sep;
    bool last;
    void* context;
};

// Builds the key from the `nparts` texts that follow, joined by `ctx->sep`. With a `fmt` the value
// is `fmt` formatted with the remaining arguments; without, the next argument is the value text.
void property_value_out(PropertyValueContext* ctx, const char* fmt, size_t nparts, ...);
