// The line editor of a shell: the line being typed, the cursor, editing keys and a history of up
// to nine submitted lines, most recent first, without duplicates.
#pragma once

#include <cstddef>

#include "cli/shell/key_combo.h"

struct CliShell;
struct CliShellLine;
struct TekoString;

inline constexpr size_t kCliShellHistorySize = 10;  // entry 0 is the line being typed

enum CliCharClass : uint8_t {
    CliCharClassWord = 0,  // digits, ASCII letters, underscore
    CliCharClassSpace = 1,
    CliCharClassOther = 2,
};

enum CliSkipDirection : uint8_t {
    CliSkipDirectionLeft = 0,
    CliSkipDirectionRight = 1,
};

CliShellLine* cli_shell_line_alloc(CliShell* shell);
void cli_shell_line_free(CliShellLine* line);

TekoString* cli_shell_line_get_editing(CliShellLine* line);   // entry 0
TekoString* cli_shell_line_get_selected(CliShellLine* line);  // the entry shown
// When an older entry is shown, copies it into entry 0 and shows that, so that history entries
// are never edited in place.
void cli_shell_line_take_over_selected(CliShellLine* line);

// Prints "\r\n" and the prompt, and flushes.
void cli_shell_line_prompt(CliShellLine* line);
size_t cli_shell_line_prompt_length(CliShellLine* line);
void cli_shell_line_format_prompt(CliShellLine* line, char* buffer, size_t size);
size_t cli_shell_line_get_line_position(CliShellLine* line);
void cli_shell_line_set_line_position(CliShellLine* line, size_t position);
// Suppresses the prompt after the command being run (exit).
void cli_shell_line_set_about_to_exit(CliShellLine* line);
void cli_shell_line_full_rerender(CliShellLine* line);
const CliShellKeyComboSet* cli_shell_line_key_combo_set();

// Where a Ctrl+Left / Ctrl+Right from `position` lands: the end of the run of characters of one
// class next to it.
size_t cli_shell_line_skip_run(const TekoString* string, size_t position,
                               CliSkipDirection direction);
