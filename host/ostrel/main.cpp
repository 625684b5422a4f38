// ostrel: a person's way to the co-processor, through the link socket of a running ostrel-sim.
#include <CLI/CLI.hpp>

#include "command_context.h"

int main(int argc, char** argv) {
    CLI::App app{
        "ostrel: talk to the co-processor through the link socket of ostrel-sim (--mode realtime)"};
    app.require_subcommand(1);
    app.fallthrough();  // --socket may follow the subcommand too
    ostrel::tool::CommandContext context;
    app.add_option(
           "--socket", context.socket_path,
           "link socket (default: $OSTREL_STATE_DIR/link.sock or ~/.local/state/ostrel/link.sock)")
        ->capture_default_str();
    for (ostrel::tool::CommandGroup add_group : ostrel::tool::kCommandGroups) {
        add_group(app, context);
    }
    CLI11_PARSE(app, argc, argv);
    return context.exit_code;
}
