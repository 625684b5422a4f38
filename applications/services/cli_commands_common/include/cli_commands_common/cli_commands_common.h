// The general system commands and the start hook that publishes the system command registry as
// the record "cli".
#pragma once

struct PipeSide;
struct TekoString;

// Creates the system registry from the build's command table and publishes it as "cli".
void cli_on_system_start();

void cli_command_free(PipeSide* pipe, TekoString* args, void* context);
void cli_command_free_blocks(PipeSide* pipe, TekoString* args, void* context);
void cli_command_echo(PipeSide* pipe, TekoString* args, void* context);
void cli_command_uptime(PipeSide* pipe, TekoString* args, void* context);
// Streams the log into the session until Ctrl+C; an argument sets the level for the stream.
void cli_command_log(PipeSide* pipe, TekoString* args, void* context);
// Threads and heap, refreshed every second (or every <interval> ms; 0 or less: once).
void cli_command_top(PipeSide* pipe, TekoString* args, void* context);
