// The `netstat` command: TCP and UDP endpoints of the local IPv6 stack, or its memory pools.
//   netstat [-c|--continuous] [-s|--stats] [-h|--help]
#pragma once

struct PipeSide;
struct TekoString;

struct NetstatCliArguments {
    bool continuous;
    bool help;
    bool stats;
};

void netstat_cli_command_entry(PipeSide* pipe, TekoString* args, void* context);
