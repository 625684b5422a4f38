/*
 * Builds the system command registry from the build's command table, then publishes it as the
 * record "cli".
 */
#include "cli/registry.h"
#include "cli_commands_common/cli_commands_common.h"
#include "teko/applications.h"
#include "teko/core/record.h"

void cli_on_system_start() {
    CliRegistry* registry = cli_registry_alloc();
    // Each entry is added with its own name, flags, callback and stack size, and a null context.
    for (size_t i = 0; i < OSTREL_CLI_COMMANDS_COUNT; ++i) {
        const OstrelInternalCommandApplication& command = OSTREL_CLI_COMMANDS[i];
        cli_registry_add_command_ex(registry, command.name, command.flags, command.callback,
                                    nullptr, command.stack_size);
    }
    // The record is created only after the loop, so whoever opens "cli" gets the finished table.
    teko_record_create("cli", registry);
}
