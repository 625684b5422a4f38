/*
 * Keeps the line being typed and up to nine earlier submitted lines in one array, where entry 0 is
 * the one being edited. Editing keys reach it through a key-combo set whose fallback inserts
 * printable characters. Each handler updates history_position and line_position, then prints ANSI
 * sequences that bring the terminal in line with them, taking the line to start right after the
 * prompt in column 1. Edits first copy a recalled entry into entry 0, so older entries change only
 * through submit. Submit moves a repeated line to the front and pushes a fresh empty entry 0
 * before running the command. The completion menu reads and moves the cursor through the public
 * accessors.
 */
#include "cli/shell/line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/shell/shell.h"
#include "teko/core/check.h"
#include "teko/core/string.h"

// Editor state for one shell; the history array holds both the earlier lines and the buffer being
// edited.
struct CliShellLine {
    size_t history_position;  // entry shown and edited; 0 = the line being typed
    size_t line_position;     // cursor; 0 = before the first character
    // Entries 0 to history_entries-1 are owned strings; the slots beyond them are null.
    TekoString* history[kCliShellHistorySize];
    // Count including entry 0, so it runs from 1 to kCliShellHistorySize.
    size_t history_entries;
    CliShell* shell;
    // Set before exit runs, so that no prompt is printed after it.
    bool about_to_exit;
};

namespace {

// Characters trimmed from a submitted line before it is checked and recorded.
constexpr const char* kTrimmedCharacters = " \n\r\t";
// Longer prompts are cut by snprintf to 63 characters plus the terminator.
constexpr size_t kPromptBufferSize = 64;

struct Prompt {
    char text[kPromptBufferSize];
};

// Formats into a value, so each caller gets its own buffer without allocating.
Prompt prompt_of(CliShellLine* line) {
    Prompt prompt;
    cli_shell_line_format_prompt(line, prompt.text, sizeof(prompt.text));
    return prompt;
}

// The entry being shown, which every edit and redraw acts on.
TekoString* shown(CliShellLine* line) {
    return line->history[line->history_position];
}

size_t shown_length(CliShellLine* line) {
    return teko_string_size(shown(line));
}

// 1-based terminal column of a position in the line.
size_t column_of(CliShellLine* line, size_t position) {
    return cli_shell_line_prompt_length(line) + position + 1;
}

size_t cursor_column(CliShellLine* line) {
    return column_of(line, line->line_position);
}

// cli_shell_line_set_line_position accepts any value, so handlers that index the text clamp first.
void clamp_cursor(CliShellLine* line) {
    if (line->line_position > shown_length(line)) {
        line->line_position = shown_length(line);
    }
}

const char* text_from(CliShellLine* line, size_t position) {
    return teko_string_get_cstr(shown(line)) + position;
}

// Only ASCII letters, digits and underscore count as word characters; every other byte except the
// space is Other.
CliCharClass char_class(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
        return CliCharClassWord;
    }
    return c == ' ' ? CliCharClassSpace : CliCharClassOther;
}

// Shows history entry position with the cursor at its end, reprinting prompt and text from column
// 1 and clearing what a longer line left behind.
void show_entry(CliShellLine* line, size_t position) {
    line->history_position = position;
    line->line_position = shown_length(line);
    const Prompt prompt = prompt_of(line);
    printf("\033[1G%s%s\033[0K", prompt.text, text_from(line, 0));
}

// The entries from `index` on move up one place, dropping the one at `index`.
void remove_entry(CliShellLine* line, size_t index) {
    // The last used slot is nulled after the shift so no pointer appears twice. Removing index 1
    // from [a, b, c] gives [a, c, null] with two entries.
    teko_string_free(line->history[index]);
    for (size_t i = index; i + 1 < line->history_entries; ++i) {
        line->history[i] = line->history[i + 1];
    }
    line->history_entries--;
    line->history[line->history_entries] = nullptr;
}

// Entry 0 is shown and holds the line to keep: it becomes entry 1 behind a fresh, empty entry 0.
void push_history(CliShellLine* line) {
    // A full history drops its oldest entry, so at most nine submitted lines are kept.
    if (line->history_entries == kCliShellHistorySize) {
        remove_entry(line, kCliShellHistorySize - 1);
    }
    // Shifting from the end keeps the order: [x, a, b] becomes [new empty, x, a, b].
    for (size_t i = line->history_entries; i > 0; --i) {
        line->history[i] = line->history[i - 1];
    }
    line->history[0] = teko_string_alloc();
    line->history_entries++;
    line->history_position = 0;
    line->line_position = 0;
}

// A line typed or recalled again appears once, as the most recent.
void move_duplicate_to_front(CliShellLine* line) {
    // A newly typed line equal to an older entry is handled as if that entry had been recalled.
    if (line->history_position == 0) {
        for (size_t i = 1; i < line->history_entries; ++i) {
            if (teko_string_equal(line->history[i], line->history[0])) {
                line->history_position = i;
                teko_string_trim(line->history[i], kTrimmedCharacters);
                break;
            }
        }
    }
    // The recalled text overwrites whatever entry 0 held, and the older copy is removed; after
    // push_history it sits at index 1. For [top, ls, top] this gives [top, ls].
    if (line->history_position > 0) {
        teko_string_set(line->history[0], line->history[line->history_position]);
        remove_entry(line, line->history_position);
        line->history_position = 0;
    }
}

// Enter: a blank line only gets a fresh prompt and is not recorded. Otherwise the history is
// updated before the command runs, and a prompt follows unless the command asked to exit.
bool submit(CliKeyCombo /*combo*/, void* context) {
    auto* line = static_cast<CliShellLine*>(context);
    teko_string_trim(shown(line), kTrimmedCharacters);
    if (teko_string_empty(shown(line))) {
        line->line_position = 0;
        cli_shell_line_prompt(line);
        return true;
    }
    // A copy is taken because move_duplicate_to_front and push_history move and free entries; the
    // copy stays valid while the command runs.
    TekoString* command = teko_string_alloc_set(shown(line));
    move_duplicate_to_front(line);
    push_history(line);
    printf("\r\n");
    cli_shell_execute_command(line->shell, command);
    teko_string_free(command);
    if (!line->about_to_exit) {
        cli_shell_line_prompt(line);
    }
    return true;
}

// Clears entry 0's text and shows it empty after a new prompt; older entries are untouched.
bool interrupt(CliKeyCombo /*combo*/, void* context) {
    auto* line = static_cast<CliShellLine*>(context);
    teko_string_reset(line->history[0]);
    line->line_position = 0;
    line->history_position = 0;
    printf("^C");
    cli_shell_line_prompt(line);
    return true;
}

// about_to_exit is set before exit runs, so no prompt follows however the command ends.
bool end_of_transmission(CliKeyCombo /*combo*/, void* context) {
    auto* line = static_cast<CliShellLine*>(context);
    line->about_to_exit = true;
    printf("^D");
    TekoString* exit_command = teko_string_alloc_set_str("exit");
    cli_shell_execute_command(line->shell, exit_command);
    teko_string_free(exit_command);
    return true;
}

// Up and Down move one entry at a time within 0 to history_entries-1. At either end nothing is
// printed, but the key is still consumed.
bool history_step(CliShellLine* line, bool older) {
    size_t position = line->history_position;
    if (older && position + 1 < line->history_entries) {
        position++;
    } else if (!older && position > 0) {
        position--;
    }
    if (position != line->history_position) {
        show_entry(line, position);
    }
    return true;
}

bool history_up(CliKeyCombo /*combo*/, void* context) {
    return history_step(static_cast<CliShellLine*>(context), true);
}

bool history_down(CliKeyCombo /*combo*/, void* context) {
    return history_step(static_cast<CliShellLine*>(context), false);
}

// Clamps first so the decrement starts from inside the text.
bool cursor_left(CliKeyCombo /*combo*/, void* context) {
    auto* line = static_cast<CliShellLine*>(context);
    clamp_cursor(line);
    if (line->line_position > 0) {
        line->line_position--;
        printf("\033[1D");
    }
    return true;
}

// No clamp is needed: a position at or past the end simply stops.
bool cursor_right(CliKeyCombo /*combo*/, void* context) {
    auto* line = static_cast<CliShellLine*>(context);
    if (line->line_position < shown_length(line)) {
        line->line_position++;
        printf("\033[1C");
    }
    return true;
}

// Home and End move to an absolute column instead of counting relative steps.
bool cursor_home(CliKeyCombo /*combo*/, void* context) {
    auto* line = static_cast<CliShellLine*>(context);
    line->line_position = 0;
    printf("\033[%zuG", cursor_column(line));
    return true;
}

bool cursor_end(CliKeyCombo /*combo*/, void* context) {
    auto* line = static_cast<CliShellLine*>(context);
    line->line_position = shown_length(line);
    printf("\033[%zuG", cursor_column(line));
    return true;
}

// Jumps to the start of the run of one character class left of the cursor; see
// cli_shell_line_skip_run.
bool word_left(CliKeyCombo /*combo*/, void* context) {
    auto* line = static_cast<CliShellLine*>(context);
    clamp_cursor(line);
    line->line_position =
        cli_shell_line_skip_run(shown(line), line->line_position, CliSkipDirectionLeft);
    printf("\033[%zuG", cursor_column(line));
    return true;
}

bool word_right(CliKeyCombo /*combo*/, void* context) {
    auto* line = static_cast<CliShellLine*>(context);
    clamp_cursor(line);
    line->line_position =
        cli_shell_line_skip_run(shown(line), line->line_position, CliSkipDirectionRight);
    printf("\033[%zuG", cursor_column(line));
    return true;
}

// Redraws the line from the cursor on after an edit there and puts the cursor back.
void redraw_from_cursor(CliShellLine* line) {
    // \033[0K erases the character that a deletion left over at the old end of the line.
    printf("%s\033[0K", text_from(line, line->line_position));
    // Puts the terminal cursor back with a relative move: after "abcd" becomes "acd" with the
    // cursor at 1, "cd" is printed and the cursor moves left 2.
    const size_t after = shown_length(line) - line->line_position;
    if (after > 0) {
        printf("\033[%zuD", after);
    }
}

// At position 0 the bell rings and nothing changes; otherwise the character before the cursor is
// removed.
bool backspace(CliKeyCombo /*combo*/, void* context) {
    auto* line = static_cast<CliShellLine*>(context);
    cli_shell_line_take_over_selected(line);
    clamp_cursor(line);
    if (line->line_position == 0) {
        printf("\a");
        return true;
    }
    line->line_position--;
    teko_string_replace_at(shown(line), line->line_position, 1, "");
    // Moving the terminal cursor left first makes the redraw start where the removed character
    // was.
    printf("\033[1D");
    redraw_from_cursor(line);
    return true;
}

// At the end of the line there is nothing under the cursor, so the bell rings.
bool delete_under_cursor(CliKeyCombo /*combo*/, void* context) {
    auto* line = static_cast<CliShellLine*>(context);
    cli_shell_line_take_over_selected(line);
    clamp_cursor(line);
    if (line->line_position == shown_length(line)) {
        printf("\a");
        return true;
    }
    teko_string_replace_at(shown(line), line->line_position, 1, "");
    redraw_from_cursor(line);
    return true;
}

// Clears the screen and scrollback, homes the cursor and redraws the prompt and the shown entry,
// with the cursor back in its column.
bool clear_screen(CliKeyCombo /*combo*/, void* context) {
    auto* line = static_cast<CliShellLine*>(context);
    const Prompt prompt = prompt_of(line);
    printf("\033[2J\033[3J\033[1;1H%s%s\033[%zuG", prompt.text, text_from(line, 0),
           cursor_column(line));
    return true;
}

// Removes the run left of the cursor (see cli_shell_line_skip_run) and reprints from its start. In
// "ls  -la" with the cursor at 4 the two blanks go, leaving "ls-la" with the cursor at 2.
bool delete_word(CliKeyCombo /*combo*/, void* context) {
    auto* line = static_cast<CliShellLine*>(context);
    cli_shell_line_take_over_selected(line);
    clamp_cursor(line);
    const size_t start =
        cli_shell_line_skip_run(shown(line), line->line_position, CliSkipDirectionLeft);
    teko_string_replace_at(shown(line), start, line->line_position - start, "");
    line->line_position = start;
    const size_t column = cursor_column(line);
    printf("\033[%zuG%s\033[0K\033[%zuG", column, text_from(line, start), column);
    return true;
}

// Fallback for keys no record names: only unmodified printable ASCII is taken; anything else
// returns false and stays unhandled.
bool insert_printable(CliKeyCombo combo, void* context) {
    auto* line = static_cast<CliShellLine*>(context);
    if (combo.modifiers != CliModKeyNo || combo.key < CliKeySpace || combo.key >= CliKeyDEL) {
        return false;
    }
    const char c = static_cast<char>(combo.key);
    cli_shell_line_take_over_selected(line);
    clamp_cursor(line);
    // Appending just echoes the character. Inserting mid-line switches the terminal to insert mode
    // so the rest of the line shifts right, then switches back.
    if (line->line_position == shown_length(line)) {
        teko_string_push_back(shown(line), c);
        printf("%c", c);
    } else {
        const char text[2] = {c, '\0'};
        teko_string_replace_at(shown(line), line->line_position, 0, text);
        printf("\033[4h%c\033[4l", c);
    }
    line->line_position++;
    return true;
}

// Builds a combo with no modifier unless one is given.
constexpr CliKeyCombo key(CliKey k, CliModKey modifiers = CliModKeyNo) {
    return {modifiers, k};
}

// Backspace and DEL share one handler, so either byte deletes backwards.
constexpr CliShellKeyComboRecord kLineRecords[] = {
    {key(CliKeyETX), interrupt},
    {key(CliKeyEOT), end_of_transmission},
    {key(CliKeyCR), submit},
    {key(CliKeyUp), history_up},
    {key(CliKeyDown), history_down},
    {key(CliKeyLeft), cursor_left},
    {key(CliKeyRight), cursor_right},
    {key(CliKeyHome), cursor_home},
    {key(CliKeyEnd), cursor_end},
    {key(CliKeyBackspace), backspace},
    {key(CliKeyDEL), backspace},
    {key(CliKeyDelete), delete_under_cursor},
    {key(CliKeyFF), clear_screen},
    {key(CliKeyLeft, CliModKeyCtrl), word_left},
    {key(CliKeyRight, CliModKeyCtrl), word_right},
    {key(CliKeyETB), delete_word},
};

constexpr CliShellKeyComboSet kLineKeyComboSet = {
    .fallback = insert_printable,
    .count = sizeof(kLineRecords) / sizeof(kLineRecords[0]),
    .records = kLineRecords,
};

}  // namespace

// calloc zeroes every field: cursor and history position 0, about_to_exit false, unused slots
// null. Entry 0 starts as an empty string, so history_entries starts at 1.
CliShellLine* cli_shell_line_alloc(CliShell* shell) {
    teko_check(shell != nullptr);
    auto* line = static_cast<CliShellLine*>(calloc(1, sizeof(CliShellLine)));
    line->shell = shell;
    line->history[0] = teko_string_alloc();
    line->history_entries = 1;
    return line;
}

// Frees only the used slots; the rest are null.
void cli_shell_line_free(CliShellLine* line) {
    teko_check(line != nullptr);
    for (size_t i = 0; i < line->history_entries; ++i) {
        teko_string_free(line->history[i]);
    }
    free(line);
}

// Always entry 0, even while an older entry is shown.
TekoString* cli_shell_line_get_editing(CliShellLine* line) {
    teko_check(line != nullptr);
    return line->history[0];
}

TekoString* cli_shell_line_get_selected(CliShellLine* line) {
    teko_check(line != nullptr);
    return shown(line);
}

// Copies the shown entry's text into entry 0 rather than moving it, so the history keeps its own
// copy; the cursor stays where it is.
void cli_shell_line_take_over_selected(CliShellLine* line) {
    teko_check(line != nullptr);
    if (line->history_position > 0) {
        teko_string_set(line->history[0], shown(line));
        line->history_position = 0;
    }
}

// Flushes so that the prompt is written out at once.
void cli_shell_line_prompt(CliShellLine* line) {
    const Prompt prompt = prompt_of(line);
    printf("\r\n%s", prompt.text);
    fflush(stdout);
}

// Formats the prompt on every call and counts its bytes, which the column arithmetic treats as
// terminal columns.
size_t cli_shell_line_prompt_length(CliShellLine* line) {
    return strlen(prompt_of(line).text);
}

// A null prompt gives ">: "; a prompt of "917" gives "917>: ", which is 6 characters.
void cli_shell_line_format_prompt(CliShellLine* line, char* buffer, size_t size) {
    teko_check(line != nullptr);
    const char* prompt = cli_shell_get_prompt(line->shell);
    snprintf(buffer, size, "%s>: ", prompt != nullptr ? prompt : "");
}

size_t cli_shell_line_get_line_position(CliShellLine* line) {
    teko_check(line != nullptr);
    return line->line_position;
}

// No bounds check here; handlers clamp before they use the value.
void cli_shell_line_set_line_position(CliShellLine* line, size_t position) {
    teko_check(line != nullptr);
    line->line_position = position;
}

void cli_shell_line_set_about_to_exit(CliShellLine* line) {
    teko_check(line != nullptr);
    line->about_to_exit = true;
}

// Reprints the prompt and the shown entry from column 1, clears the rest of the row and restores
// the cursor column.
void cli_shell_line_full_rerender(CliShellLine* line) {
    const Prompt prompt = prompt_of(line);
    printf("\033[1G%s%s\033[0K\033[%zuG", prompt.text, text_from(line, 0), cursor_column(line));
}

const CliShellKeyComboSet* cli_shell_line_key_combo_set() {
    return &kLineKeyComboSet;
}

// Returns position unchanged on an empty string or at the edge it would move past. Otherwise it
// steps over the characters of the class next to the cursor in the chosen direction. In "ls  -la",
// Left from 7 stops at 5 because '-' is Other, and Right from 2 stops at 4 after the blanks.
size_t cli_shell_line_skip_run(const TekoString* string, size_t position,
                               CliSkipDirection direction) {
    const size_t size = teko_string_size(string);
    // Clamped first, so positions past the end act as the end.
    if (position > size) {
        position = size;
    }
    if (size == 0 || (direction == CliSkipDirectionLeft && position == 0) ||
        (direction == CliSkipDirectionRight && position == size)) {
        return position;
    }
    const char* text = teko_string_get_cstr(string);
    if (direction == CliSkipDirectionLeft) {
        const CliCharClass start_class = char_class(text[position - 1]);
        while (position > 0 && char_class(text[position - 1]) == start_class) {
            position--;
        }
    } else {
        const CliCharClass start_class = char_class(text[position]);
        while (position < size && char_class(text[position]) == start_class) {
            position++;
        }
    }
    return position;
}
