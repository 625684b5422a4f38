#include "cli/cli.h"

#include <cstdio>

#include "containers/pipe.h"
#include "teko/core/check.h"

void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
    teko_check(cmd != nullptr);
    teko_check(usage != nullptr);
    if (arg != nullptr) {
        printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
    } else {
        printf("usage: %s %s", cmd, usage);
    }
}

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe) {
    if (pipe_state(pipe) == PipeStateBroken) {
        return true;
    }
    if (pipe_bytes_available(pipe) == 0) {
        return false;
    }
    return getchar() == kCliKeyEtx;
}
