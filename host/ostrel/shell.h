// `ostrel shell`: a command-line session on the firmware over a running simulator's link socket,
// in the person's own terminal or on a pseudo-terminal for any terminal program.
#pragma once

#include <CLI/CLI.hpp>

#include "command_context.h"

namespace ostrel::tool {

void add_shell_commands(CLI::App& app, CommandContext& context);

}  // namespace ostrel::tool
