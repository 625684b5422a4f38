// CliShell: one interactive command-line session on one pipe side. It runs in its own thread and
// event loop, reads keystrokes from the pipe, edits and completes the line and runs commands from
// the registry it is given and from its own built-ins (help, ?, exit).
#pragma once

#include <cstdint>

#include "cli/registry.h"

struct CliShell;
struct PipeSide;
struct TekoEventFlag;
struct TekoString;
// External commands are not part of this system; shells take none.
struct CliShellExtCommandConfig;

// Prints the welcome text when a session starts.
using CliShellMotd = void (*)(void* context);
// Told once the shell's thread has stopped, in whichever thread saw it stop: it must only signal.
using CliShellStoppedCallback = void (*)(void* context);

enum CliShellRegistryId : uint8_t {
    CliShellRegistryIdGlobal = 0,
    CliShellRegistryIdBuiltinCommands = 1,
    CliShellRegistryIdCount = 2,
};

enum CliShellComponent : uint8_t {
    CliShellComponentCompletions = 0,
    CliShellComponentLine = 1,
    CliShellComponentCount = 2,
};

enum CliShellApiRequestType : uint32_t {
    CliShellApiRequestTypeNotification = 0,
};

struct CliShellApiRequest {
    CliShellApiRequestType type;
    TekoEventFlag* api_lock;  // bit 1 is set once the request is done
    TekoString* notification;
};

// The shell thread is created here and runs once started.
CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliShellExtCommandConfig* ext_config);
// After cli_shell_join.
void cli_shell_free(CliShell* shell);
// Only before the thread starts. The text is copied.
void cli_shell_set_prompt(CliShell* shell, const char* prompt);
// Only before the thread starts: the shell frees its pipe side when it ends.
void cli_shell_free_pipe_on_exit(CliShell* shell);
// Only before the thread starts.
void cli_shell_set_stopped_callback(CliShell* shell, CliShellStoppedCallback callback,
                                    void* context);
void cli_shell_start(CliShell* shell);
void cli_shell_join(CliShell* shell);
// True once the thread has ended (or before it starts): a join then returns at once.
bool cli_shell_is_stopped(CliShell* shell);
const char* cli_shell_get_prompt(CliShell* shell);

// Runs one command line: the first word names the command, the rest is its argument text.
void cli_shell_execute_command(CliShell* shell, TekoString* line);

// The welcome text of this system's sessions (context unused).
void cli_main_motd(void* context);

// Web address of the command-line manual, fixed at build time.
const char* cli_manual_url();
