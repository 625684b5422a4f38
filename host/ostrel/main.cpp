// ostrel: a person's way to the co-processor, through the link socket of a running ostrel-sim.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "command_context.h"

namespace {

// The first word that names no subcommand where one is expected, with the place it was expected
// at ("ostrel wifi"); empty when every command word is known.
std::pair<std::string, std::string> unknown_command(CLI::App& app, int argc, char** argv) {
    CLI::App* current = &app;
    std::string place = "ostrel";
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.rfind("-", 0) == 0) {
            i += word == "--socket" ? 1 : 0;  // the one option of ours that takes a value
            continue;
        }
        if (current->get_subcommands([](CLI::App*) { return true; }).empty()) {
            break;  // an argument of the command
        }
        CLI::App* next = nullptr;
        try {
            next = current->get_subcommand(word);
        } catch (const CLI::OptionNotFound&) {
            return {word, place};
        }
        current = next;
        place += " " + word;
    }
    return {};
}

std::string subcommand_names(CLI::App& app, const std::string& place) {
    CLI::App* current = &app;
    for (size_t start = place.find(' '); start != std::string::npos;) {
        const size_t end = place.find(' ', start + 1);
        current = current->get_subcommand(place.substr(start + 1, end - start - 1));
        start = end;
    }
    std::string names;
    for (const CLI::App* command : current->get_subcommands([](CLI::App*) { return true; })) {
        names += (names.empty() ? "" : ", ") + command->get_name();
    }
    return names;
}

int usage_error(CLI::App& app, const CLI::ParseError& error, int argc, char** argv) {
    const auto [word, place] = unknown_command(app, argc, argv);
    if (!word.empty()) {
        std::fprintf(stderr, "%s: unknown command '%s' (commands: %s)\n", place.c_str(),
                     word.c_str(), subcommand_names(app, place).c_str());
    } else {
        std::fprintf(stderr, "ostrel: %s\n", error.what());
    }
    std::fprintf(stderr, "Run with --help for more information.\n");
    return ostrel::tool::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "ostrel: talk to the co-processor through the link socket of ostrel-sim (--mode realtime)\n"
        "Exit status: 0 success, 1 failure, 2 wrong use of the command line."};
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
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            return app.exit(error);  // --help
        }
        return usage_error(app, error, argc, argv);
    }
    return context.exit_code;
}
