// The completion menu of a shell: completes a partly typed command name from the registries, at
// once when one name fits, else through a three-column menu driven with the arrow keys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cli/shell/key_combo.h"

struct CliRegistry;
struct CliShell;
struct CliShellLine;
struct CliShellCompletions;

enum CliShellCompletionSegmentType : uint8_t {
    CliShellCompletionSegmentTypeCommand = 0,
    CliShellCompletionSegmentTypeArguments = 1,
};

struct CliShellCompletionSegment {
    CliShellCompletionSegmentType type;
    size_t start;
    size_t length;
};

enum CliShellCompletionsAction : uint8_t {
    CliShellCompletionsActionOpen = 0,
    CliShellCompletionsActionClose = 1,
    CliShellCompletionsActionUp = 2,
    CliShellCompletionsActionDown = 3,
    CliShellCompletionsActionLeft = 4,
    CliShellCompletionsActionRight = 5,
    CliShellCompletionsActionSelect = 6,
    CliShellCompletionsActionSelectNoClose = 7,
    CliShellCompletionsActionFullRerender = 8,
};

// `registries` are the shell's two (global, built-in), searched in that order.
CliShellCompletions* cli_shell_completions_alloc(CliRegistry* const* registries, CliShell* shell,
                                                 CliShellLine* line);
void cli_shell_completions_free(CliShellCompletions* completions);
void cli_shell_completions_render(CliShellCompletions* completions,
                                  CliShellCompletionsAction action);
// Redraws the menu when it is shown.
void cli_shell_completions_full_rerender(CliShellCompletions* completions);
const CliShellKeyComboSet* cli_shell_completions_key_combo_set();
