// The command registry: command names mapped to their callback, context, flags and the stack of
// the thread that runs them. Safe to use from several threads; the dictionary keeps names in
// byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "teko/core/memmgr.h"

struct PipeSide;
struct TekoString;
struct TekoSemaphore;
struct TekoMutex;

enum CliCommandFlag : uint8_t {
    CliCommandFlagDefault = 0,          // own thread, the pipe as standard input and output
    CliCommandFlagParallelUnsafe = 1,   // carried, not acted on
    CliCommandFlagInsomniaSafe = 2,     // carried, not acted on
    CliCommandFlagDontAttachStdio = 4,  // own thread, the command uses the pipe it is given
    CliCommandFlagUseShellThread = 8,   // runs in the shell thread
    CliCommandFlagExclusive = 16,       // one running instance across all shells
    CliCommandFlagExternal = 32,        // carried, not acted on
};

constexpr CliCommandFlag operator|(CliCommandFlag a, CliCommandFlag b) {
    return static_cast<CliCommandFlag>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}

// `pipe` is the shell's side of its pipe; `args` the text after the command name.
using CliCommandExecuteCallback = void (*)(PipeSide* pipe, TekoString* args, void* context);

struct CliRegistryCommand {
    void* context;
    CliCommandExecuteCallback execute_callback;
    CliCommandFlag flags;
    size_t stack_depth;            // bytes
    TekoSemaphore* run_semaphore;  // Exclusive commands only, else null
};

using CliRegistryName = std::basic_string<char, std::char_traits<char>, teko::HeapAllocator<char>>;
using CliRegistryCommandTree =
    std::map<CliRegistryName, CliRegistryCommand, std::less<>,
             teko::HeapAllocator<std::pair<const CliRegistryName, CliRegistryCommand>>>;

struct CliRegistry;

inline constexpr size_t kCliRegistryDefaultStackSize = 4096;

CliRegistry* cli_registry_alloc();
void cli_registry_free(CliRegistry* registry);

// An existing command of the same name is replaced. The name may not contain a space.
void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context);
void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context,
                                 size_t stack_size);

// Copies the command into `result` when found; `result` is untouched otherwise.
bool cli_registry_get_command(CliRegistry* registry, const TekoString* name,
                              CliRegistryCommand* result);

// The mutex is recursive: a thread iterating under it may also look commands up.
void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);
// For iteration between lock and unlock.
CliRegistryCommandTree* cli_registry_get_commands(CliRegistry* registry);
