// What every `ostrel` subcommand shares: where the simulator's link socket is, and how to reach
// the link through it.
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ostrel/link/socket_link.h"

namespace ostrel::tool {

struct CommandContext {
    std::string socket_path = link::default_socket_path();
    int exit_code = 0;

    // The link through the socket, handshake done (or joined) and alive; null after printing
    // why not. `prepare` sees the link before it starts.
    std::unique_ptr<link::SocketLink> connect(std::chrono::milliseconds handshake_timeout,
                                              const std::function<void(link::Link&)>& prepare = {});
    // Why the socket could not be used, once; a missing simulator comes with the way to start one.
    void report_unreachable(const std::string& reason) const;
    // The link through the socket, started but in whatever state it is; null after printing why.
    std::unique_ptr<link::SocketLink> open_link(
        const std::function<void(link::Link&)>& prepare = {});
};

// Exit statuses of every command.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A number of seconds above zero, with an error that says so.
inline const CLI::Validator kPositiveSeconds(
    [](std::string& text) -> std::string {
        try {
            size_t used = 0;
            const double value = std::stod(text, &used);
            if (used == text.size() && value > 0) {
                return {};
            }
        } catch (const std::exception&) {
        }
        return "must be a number of seconds above 0, not " + text;
    },
    "SECONDS>0");

// Tells the user that the link is dead and how to bring it back.
void report_dead_link(const link::LinkStatus& status);

// A group of subcommands, usually one per channel. Each adds its commands to `app`; their
// callbacks set `context.exit_code`.
using CommandGroup = void (*)(CLI::App& app, CommandContext& context);

void add_link_commands(CLI::App& app, CommandContext& context);
void add_lights_commands(CLI::App& app, CommandContext& context);
void add_input_commands(CLI::App& app, CommandContext& context);
void add_wifi_commands(CLI::App& app, CommandContext& context);
void add_net_commands(CLI::App& app, CommandContext& context);
void add_shell_commands(CLI::App& app, CommandContext& context);
void add_keys_commands(CLI::App& app, CommandContext& context);
void add_tls_commands(CLI::App& app, CommandContext& context);
void add_ble_commands(CLI::App& app, CommandContext& context);
void add_matter_commands(CLI::App& app, CommandContext& context);
void add_info_commands(CLI::App& app, CommandContext& context);

// Every group of the tool, in the order of `ostrel --help`. A new channel adds its own here.
inline constexpr CommandGroup kCommandGroups[] = {
    add_link_commands, add_lights_commands, add_input_commands, add_wifi_commands,
    add_net_commands,  add_shell_commands,  add_keys_commands,  add_tls_commands,
    add_ble_commands,  add_matter_commands, add_info_commands,
};

}  // namespace ostrel::tool
