// How the shell hands key combinations to its components: each publishes a set of records and an
// optional fallback; an action returns true when it handled the key, which ends the dispatch.
#pragma once

#include <cstddef>

#include "cli/shell/ansi.h"

using CliShellKeyComboAction = bool (*)(CliKeyCombo combo, void* component_context);

struct CliShellKeyComboRecord {
    CliKeyCombo combo;
    CliShellKeyComboAction action;
};

struct CliShellKeyComboSet {
    CliShellKeyComboAction fallback;  // or null
    size_t count;
    const CliShellKeyComboRecord* records;
};
