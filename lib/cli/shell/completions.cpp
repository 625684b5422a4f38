/*
 * Completes a command name on the shell's line. fill_variants gathers every registry command whose
 * name starts with the word before the cursor. open_menu then either writes a single match
 * straight in or draws all matches in a grid of three 30-character cells below the line. While
 * is_displaying is set, the key handlers turn arrows, Tab, Enter and Esc into actions for
 * cli_shell_completions_render; any other key first closes the menu and is then passed on. Each
 * drawing step puts the terminal cursor back on the line, so the menu rows stay below it and the
 * line editor's column arithmetic still holds.
 */
#include "cli/shell/completions.h"

#include <cstdio>
#include <vector>

#include "cli/registry.h"
#include "cli/shell/line.h"
#include "cli/shell/shell.h"
#include "teko/core/check.h"
#include "teko/core/memmgr.h"
#include "teko/core/string.h"

namespace {

// Width of the grid in cells; a candidate's row is its index divided by this and its column is the
// index modulo this.
constexpr size_t kColumns = 3;
// Characters per cell, matching the %-30s padding used wherever a cell is printed; grid column c
// starts at terminal column c*30+1.
constexpr size_t kCellWidth = 30;

}  // namespace

// State of one menu, tied to one line editor; the registries are only pointed to, not owned.
struct CliShellCompletions {
    CliRegistry* registries[CliShellRegistryIdCount];
    CliShell* shell;
    CliShellLine* line;
    // Names matching the current prefix, each an owned copy that clear_variants frees; empty when
    // nothing matched.
    std::vector<TekoString*, teko::HeapAllocator<TekoString*>> variants;
    // Index into variants of the highlighted cell; reset to 0 each time the menu opens.
    size_t selected;
    // True while the menu rows are on screen; close_menu requires it set and open_menu requires it
    // clear.
    bool is_displaying;
};

namespace {

// Screen place of a menu cell, measured from the first row under the line.
struct Cell {
    size_t column;  // 1-based terminal column
    size_t row;     // rows below the first menu row
};

// Index 4 gives column 4%3*30+1 = 31 (second grid column) and row 4/3 = 1.
Cell cell_of(size_t index) {
    return {(index % kColumns) * kCellWidth + 1, index / kColumns};
}

// 1-based terminal column of the line cursor: with a 6-character prompt and the cursor at position
// 1 this is 8.
size_t cursor_column(CliShellCompletions* completions) {
    return cli_shell_line_prompt_length(completions->line) +
           cli_shell_line_get_line_position(completions->line) + 1;
}

// Column just past the last character of the entry that is shown.
size_t column_after_entry(CliShellCompletions* completions) {
    return cli_shell_line_prompt_length(completions->line) +
           teko_string_size(cli_shell_line_get_selected(completions->line)) + 1;
}

const char* variant(CliShellCompletions* completions, size_t index) {
    return teko_string_get_cstr(completions->variants[index]);
}

// Each name is freed before the vector is emptied, because the vector holds owning raw pointers.
void clear_variants(CliShellCompletions* completions) {
    for (TekoString* name : completions->variants) {
        teko_string_free(name);
    }
    completions->variants.clear();
}

// Finds the word to complete, using only the text before the cursor. Leading blanks are skipped;
// if another blank comes before the cursor, the cursor is already in the arguments. For " upt"
// with the cursor at 4 the result is a command segment starting at 1 with length 3.
CliShellCompletionSegment segment_of(CliShellCompletions* completions) {
    const TekoString* entry = cli_shell_line_get_editing(completions->line);
    const char* text = teko_string_get_cstr(entry);
    // The cursor can lie past the entry's end, so it is clamped before the text is indexed.
    size_t end = cli_shell_line_get_line_position(completions->line);
    if (end > teko_string_size(entry)) {
        end = teko_string_size(entry);
    }
    size_t start = 0;
    while (start < end && text[start] == ' ') {
        start++;
    }
    for (size_t i = start; i < end; ++i) {
        if (text[i] == ' ') {
            return {CliShellCompletionSegmentTypeArguments, start, 0};
        }
    }
    return {CliShellCompletionSegmentTypeCommand, start, end - start};
}

// Rebuilds variants from scratch, so names from an earlier open never linger; in the arguments the
// list stays empty and the menu shows no completions.
void fill_variants(CliShellCompletions* completions) {
    clear_variants(completions);
    const CliShellCompletionSegment segment = segment_of(completions);
    if (segment.type == CliShellCompletionSegmentTypeArguments) {
        return;
    }
    // The prefix views entry 0's buffer directly; nothing in the loop below changes that entry.
    const std::string_view prefix(
        teko_string_get_cstr(cli_shell_line_get_editing(completions->line)) + segment.start,
        segment.length);
    // Registries are searched in array order, global before built-in, so matches come grouped by
    // registry; each registry is locked while its command table is walked.
    for (CliRegistry* registry : completions->registries) {
        cli_registry_lock(registry);
        for (const auto& [name, command] : *cli_registry_get_commands(registry)) {
            // An empty prefix matches every name, so Tab on a blank line lists all commands.
            if (std::string_view(name).starts_with(prefix)) {
                completions->variants.push_back(teko_string_alloc_set_str(name.c_str()));
            }
        }
        cli_registry_unlock(registry);
    }
}

// Draws the whole grid below the line, breaking after every third cell, then erases anything left
// below and moves the cursor back up to the line. It moves up count/3+1 rows: for 5 names two rows
// are drawn and the cursor goes up 2; for 3 names the trailing line break makes the same count
// right.
void full_rerender(CliShellCompletions* completions) {
    const size_t count = completions->variants.size();
    printf("\n\r");
    for (size_t i = 0; i < count; ++i) {
        if (i == completions->selected) {
            printf("\033[7m%-30s\033[0m", variant(completions, i));
        } else {
            printf("%-30s", variant(completions, i));
        }
        if ((i + 1) % kColumns == 0) {
            printf("\r\n");
        }
    }
    // With no matches a single red message fills the first row, so the cursor still moves up by
    // one.
    if (count == 0) {
        printf("\033[31mno completions\033[0m");
    }
    printf("\033[0J\033[%zuA\033[%zuG", count / kColumns + 1, cursor_column(completions));
    completions->is_displaying = true;
}

// Erases from the end of the entry to the end of the screen, which removes every menu row, then
// puts the cursor back at its place in the line.
void close_menu(CliShellCompletions* completions) {
    teko_check(completions->is_displaying);
    printf("\033[%zuG\033[0J\033[%zuG", column_after_entry(completions),
           cursor_column(completions));
    completions->is_displaying = false;
}

// Writes the selected name over the command segment, reprints the entry from the end of the prompt
// and moves the cursor by the change in length. It does nothing when there are no names or the
// cursor is in the arguments. Completing "free_" with the cursor at 5 into "free_blocks" gives
// position 5+11-5 = 11, the entry's end, so no extra cursor move is printed.
void select_no_close(CliShellCompletions* completions) {
    if (completions->variants.empty()) {
        return;
    }
    const CliShellCompletionSegment segment = segment_of(completions);
    if (segment.type == CliShellCompletionSegmentTypeArguments) {
        return;
    }
    CliShellLine* line = completions->line;
    TekoString* entry = cli_shell_line_get_editing(line);
    const char* name = variant(completions, completions->selected);
    const size_t name_length = teko_string_size(completions->variants[completions->selected]);
    teko_string_replace_at(entry, segment.start, segment.length, name);
    printf("\033[%zuG%s\033[0K", cli_shell_line_prompt_length(line) + 1,
           teko_string_get_cstr(entry));
    const size_t position = cli_shell_line_get_line_position(line);
    // Guarded so the unsigned result cannot wrap below zero; it stays 0 at worst.
    const size_t moved =
        position + name_length >= segment.length ? position + name_length - segment.length : 0;
    cli_shell_line_set_line_position(line, moved);
    // The whole entry was printed: put the terminal's cursor back when it is not at the end.
    if (moved != teko_string_size(entry)) {
        printf("\033[%zuG", cursor_column(completions));
    }
}

// On Tab, a single match is written in at once and the menu is never shown, so is_displaying stays
// false; zero or several matches draw the grid.
void open_menu(CliShellCompletions* completions) {
    teko_check(!completions->is_displaying);
    // Completion edits the line: a recalled entry is copied first, like any other edit.
    cli_shell_line_take_over_selected(completions->line);
    fill_variants(completions);
    completions->selected = 0;
    if (completions->variants.size() == 1) {
        select_no_close(completions);
    } else {
        full_rerender(completions);
    }
}

// Cells in one grid column: the number of full rows, plus one for columns to the left of the
// partial last row. For 5 names, column 0 has 2 cells and column 2 has 1.
size_t rows_in_column(size_t count, size_t column) {
    return count / kColumns + (column < count % kColumns ? 1 : 0);
}

// Index reached by Up or Down, walking the grid column by column. Leaving a column at the bottom
// goes to the top of the next; leaving it at the top goes to the bottom of the previous; both wrap
// around. With a1 a2 a3 / a4 a5, Down from a4 lands on a2, Up from a2 on a4 and Up from a1 on a3.
ptrdiff_t vertical_move(size_t selected, size_t count, bool up) {
    // With fewer names than columns, only the columns in use take part in the wrap.
    const size_t columns = count < kColumns ? count : kColumns;
    auto x = static_cast<ptrdiff_t>(selected % kColumns);
    ptrdiff_t y = static_cast<ptrdiff_t>(selected / kColumns) + (up ? -1 : 1);
    if (up && y < 0) {
        x = x == 0 ? static_cast<ptrdiff_t>(columns) - 1 : x - 1;
        if (x >= static_cast<ptrdiff_t>(columns)) {
            x = 0;
        }
        y = static_cast<ptrdiff_t>(rows_in_column(count, static_cast<size_t>(x))) - 1;
    } else if (!up && y >= static_cast<ptrdiff_t>(rows_in_column(count, static_cast<size_t>(x)))) {
        x = x + 1 >= static_cast<ptrdiff_t>(columns) ? 0 : x + 1;
        y = 0;
    }
    return y * static_cast<ptrdiff_t>(kColumns) + x;
}

// Expects the cursor on the first menu row. Moves down to the cell's row and across to its column,
// then prints the padded name, leaving the cursor on that row.
void draw_cell(CliShellCompletions* completions, size_t index, bool highlighted) {
    const Cell cell = cell_of(index);
    if (cell.row != 0) {
        printf("\033[%zuB", cell.row);
    }
    printf("\033[%zuG", cell.column);
    if (highlighted) {
        printf("\033[7m%-30s\033[0m", variant(completions, index));
    } else {
        printf("%-30s", variant(completions, index));
    }
}

// Redraws only the two cells that change, not the whole grid. Left and Right step through indices
// and wrap at both ends; Up and Down use vertical_move. Between the two cells the cursor goes back
// to the first menu row, and at the end it returns to the line.
void move_selection(CliShellCompletions* completions, CliShellCompletionsAction action) {
    const size_t count = completions->variants.size();
    if (count == 0) {
        return;
    }
    const size_t old = completions->selected;
    ptrdiff_t wanted;
    switch (action) {
        case CliShellCompletionsActionLeft:
            wanted = static_cast<ptrdiff_t>(old) - 1;
            break;
        case CliShellCompletionsActionRight:
            wanted = static_cast<ptrdiff_t>(old) + 1;
            break;
        default:
            wanted = vertical_move(old, count, action == CliShellCompletionsActionUp);
            break;
    }
    // Wraps results that fall outside the list: with 5 names, Right from index 4 gives 5, which
    // becomes 0.
    if (wanted > static_cast<ptrdiff_t>(count) - 1) {
        wanted = 0;
    } else if (wanted < 0) {
        wanted = static_cast<ptrdiff_t>(count) - 1;
    }
    const auto now = static_cast<size_t>(wanted);
    // Nothing is printed when the move leaves the selection where it was, as with a single name.
    if (now == old) {
        return;
    }
    completions->selected = now;
    // Steps onto the first menu row, the starting point that draw_cell expects.
    printf("\n\r");
    draw_cell(completions, old, false);
    if (cell_of(old).row != 0) {
        printf("\033[%zuA", cell_of(old).row);
    }
    printf("\033[1G");
    draw_cell(completions, now, true);
    // Going up one more than the new cell's row reaches the line from where draw_cell left the
    // cursor.
    printf("\033[%zuA\033[%zuG", cell_of(now).row + 1, column_after_entry(completions));
}

CliShellCompletions* completions_of(void* context) {
    return static_cast<CliShellCompletions*>(context);
}

// Each key acts only while the menu is shown; Tab opens it otherwise.
bool when_shown(void* context, CliShellCompletionsAction action) {
    // Returning false leaves the key to the components dispatched after this one, such as the line
    // editor's history and cursor moves.
    CliShellCompletions* completions = completions_of(context);
    if (!completions->is_displaying) {
        return false;
    }
    cli_shell_completions_render(completions, action);
    return true;
}

// Enter takes the selection only while the menu is shown; otherwise it reaches the line editor and
// submits the line.
bool on_enter(CliKeyCombo, void* context) {
    return when_shown(context, CliShellCompletionsActionSelect);
}
bool on_up(CliKeyCombo, void* context) {
    return when_shown(context, CliShellCompletionsActionUp);
}
bool on_down(CliKeyCombo, void* context) {
    return when_shown(context, CliShellCompletionsActionDown);
}
bool on_left(CliKeyCombo, void* context) {
    return when_shown(context, CliShellCompletionsActionLeft);
}
bool on_right(CliKeyCombo, void* context) {
    return when_shown(context, CliShellCompletionsActionRight);
}
bool on_escape(CliKeyCombo, void* context) {
    return when_shown(context, CliShellCompletionsActionClose);
}

// Tab is always consumed: it opens the menu, or acts as Right while the menu is shown.
bool on_tab(CliKeyCombo, void* context) {
    CliShellCompletions* completions = completions_of(context);
    cli_shell_completions_render(completions, completions->is_displaying
                                                  ? CliShellCompletionsActionRight
                                                  : CliShellCompletionsActionOpen);
    return true;
}

// Any other key closes the menu and goes on to the line editor.
bool on_other(CliKeyCombo, void* context) {
    // Returns false even after closing, so the key still does its own work; a typed letter, for
    // example, is then inserted.
    CliShellCompletions* completions = completions_of(context);
    if (completions->is_displaying) {
        cli_shell_completions_render(completions, CliShellCompletionsActionClose);
    }
    return false;
}

// Keys taken by the menu, each without a modifier.
constexpr CliShellKeyComboRecord kCompletionRecords[] = {
    {{CliModKeyNo, CliKeyCR}, on_enter},    {{CliModKeyNo, CliKeyUp}, on_up},
    {{CliModKeyNo, CliKeyDown}, on_down},   {{CliModKeyNo, CliKeyLeft}, on_left},
    {{CliModKeyNo, CliKeyRight}, on_right}, {{CliModKeyNo, CliKeyTab}, on_tab},
    {{CliModKeyNo, CliKeyEsc}, on_escape},
};

// on_other receives every key that has no record here.
constexpr CliShellKeyComboSet kCompletionKeyComboSet = {
    .fallback = on_other,
    .count = sizeof(kCompletionRecords) / sizeof(kCompletionRecords[0]),
    .records = kCompletionRecords,
};

}  // namespace

// Requires all CliShellRegistryIdCount registry pointers to be non-null; the pointers are copied,
// not the registries.
CliShellCompletions* cli_shell_completions_alloc(CliRegistry* const* registries, CliShell* shell,
                                                 CliShellLine* line) {
    teko_check(registries != nullptr);
    teko_check(line != nullptr);
    auto* completions = teko::heap_new<CliShellCompletions>();
    for (size_t i = 0; i < CliShellRegistryIdCount; ++i) {
        teko_check(registries[i] != nullptr);
        completions->registries[i] = registries[i];
    }
    completions->shell = shell;
    completions->line = line;
    return completions;
}

// Frees the matched names and then the state itself; the registries and the line are left to their
// owners.
void cli_shell_completions_free(CliShellCompletions* completions) {
    teko_check(completions != nullptr);
    clear_variants(completions);
    teko::heap_delete(completions);
}

// Single entry point for every menu change; output is flushed at the end so each step reaches the
// terminal at once. Close and Select require the menu to be shown.
void cli_shell_completions_render(CliShellCompletions* completions,
                                  CliShellCompletionsAction action) {
    teko_check(completions != nullptr);
    switch (action) {
        case CliShellCompletionsActionOpen:
            open_menu(completions);
            break;
        case CliShellCompletionsActionClose:
            close_menu(completions);
            break;
        case CliShellCompletionsActionUp:
        case CliShellCompletionsActionDown:
        case CliShellCompletionsActionLeft:
        case CliShellCompletionsActionRight:
            move_selection(completions, action);
            break;
        // The name is written before closing, so close_menu measures the completed entry.
        case CliShellCompletionsActionSelect:
            select_no_close(completions);
            close_menu(completions);
            break;
        case CliShellCompletionsActionSelectNoClose:
            select_no_close(completions);
            break;
        case CliShellCompletionsActionFullRerender:
            full_rerender(completions);
            break;
        default:
            teko_crash("Invalid CliShellCompletionsAction value");
    }
    fflush(stdout);
}

// Lets callers redraw without tracking whether the menu is up; a hidden menu stays hidden.
void cli_shell_completions_full_rerender(CliShellCompletions* completions) {
    teko_check(completions != nullptr);
    if (completions->is_displaying) {
        cli_shell_completions_render(completions, CliShellCompletionsActionFullRerender);
    }
}

const CliShellKeyComboSet* cli_shell_completions_key_combo_set() {
    return &kCompletionKeyComboSet;
}
