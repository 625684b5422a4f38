// The build's tables of services, start hooks and command-line commands, generated from the
// firmware's list of applications (cmake/ostrel_applications.cmake).
#pragma once

#include <cstddef>
#include <cstdint>

#include "teko/core/thread.h"

struct PipeSide;
struct TekoString;

// As the command registry declares them.
enum CliCommandFlag : uint8_t;
using CliCommandExecuteCallback = void (*)(PipeSide* pipe, TekoString* args, void* context);

struct OstrelInternalApplication {
    TekoThreadCallback app;
    const char* name;   // thread name
    const char* appid;  // application id
    size_t stack_size;  // bytes
};

struct OstrelInternalOnStartHook {
    void (*callback)();
    size_t stack_size;  // bytes of the thread that runs it
};

struct OstrelInternalCommandApplication {
    CliCommandExecuteCallback callback;
    const char* name;  // command word
    size_t stack_size;
    CliCommandFlag flags;
};

// Each table holds at least one row so that an empty one is still an array; the count says how
// many rows are real.
extern const OstrelInternalApplication OSTREL_SERVICES[];
extern const size_t OSTREL_SERVICES_COUNT;
extern const OstrelInternalOnStartHook OSTREL_ON_SYSTEM_START[];
extern const size_t OSTREL_ON_SYSTEM_START_COUNT;
extern const OstrelInternalCommandApplication OSTREL_CLI_COMMANDS[];
extern const size_t OSTREL_CLI_COMMANDS_COUNT;
