#include <cstdio>

#include "cli/cli.h"
#include "cli_commands_common/cli_commands_common.h"
#include "containers/pipe.h"
#include "kernel/kernel.h"
#include "teko/core/log.h"
#include "teko/core/string.h"
#include "teko/core/thread.h"

namespace {

// How long one piece of a log line may wait for room in the session pipe. The handler runs under
// the logger's lock, in whichever thread logs; a session that cannot take the text (a stalled link)
// must not hold every other logger, so what does not fit in time is dropped.
constexpr uint32_t kStallBudgetMs = 100;

constexpr const char* kLevelList[] = {
    "<log> — start logging using the current level from the system settings\r",
    "<log error> — only critical errors and other important messages\r",
    "<log warn> — non-critical errors and warnings including <log error>\r",
    "<log info> — non-critical information including <log warn>\r",
    "<log default> — the default system log level (equivalent to <log info>)\r",
    "<log debug> — debug information including <log info> (may impact system performance)\r",
    "<log trace> — system traces including <log debug> (may impact system performance)\r",
};

bool may_wait() {
    return !teko_kernel_is_irq_or_masked() &&
           kernel_scheduler_state() == KernelSchedulerStateRunning;
}

void stream_to_pipe(const uint8_t* data, size_t size, void* context) {
    auto* pipe = static_cast<PipeSide*>(context);
    uint32_t waited_ms = 0;
    while (size > 0) {
        const size_t room = pipe_spaces_available(pipe);
        if (room > 0) {
            const size_t piece = room < size ? room : size;
            pipe_send(pipe, data, piece);
            data += piece;
            size -= piece;
            continue;
        }
        if (!may_wait() || waited_ms >= kStallBudgetMs || pipe_state(pipe) == PipeStateBroken) {
            return;
        }
        teko_delay_ms(1);
        waited_ms++;
    }
}

const char* level_name(TekoLogLevel level) {
    const char* name = "?";
    teko_log_level_to_string(level, &name);
    return name;
}

}  // namespace

void cli_command_log(PipeSide* pipe, TekoString* args, void* /*context*/) {
    const TekoLogLevel previous = teko_log_get_level();
    bool restore = false;
    if (!teko_string_empty(args)) {
        TekoLogLevel level;
        if (!teko_log_level_from_string(teko_string_get_cstr(args), &level)) {
            for (const char* line : kLevelList) {
                puts(line);
            }
            return;
        }
        teko_log_set_level(level);
        restore = true;
    }
    printf("Current log level: %s\r\n", level_name(teko_log_get_level()));
    // Printed before the handler streams, so that this thread and the loggers never write into
    // the pipe at the same time.
    puts("Use <log ?> to list available log levels\r");
    puts("Press CTRL+C to stop...\r");
    fflush(stdout);

    const TekoLogHandler handler = {.callback = stream_to_pipe, .context = pipe};
    teko_log_add_handler(handler);
    cli_wait_for_interrupt(pipe, TekoWaitForever);
    teko_log_remove_handler(handler);
    if (restore) {
        teko_log_set_level(previous);
    }
}
