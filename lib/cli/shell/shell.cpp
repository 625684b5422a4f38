/*
 * Runs an interactive command shell on its own thread, talking over a pipe that it installs as
 * that thread's stdio. shell_thread builds the line editor, completions, ANSI parser, event loop
 * and Esc timer, prints the motd and prompt, then runs the loop until `exit` or a broken, drained
 * pipe stops it, and tears everything down again. Each incoming byte goes to the ANSI parser;
 * every finished key combo is offered to completions first and then to the line editor. Other
 * threads post notifications through a message queue that the loop serves. Commands are looked up
 * across the registries and run either on the shell thread or on a temporary thread that borrows
 * the pipe. The setters require the thread to be stopped.
 */
#include "cli/shell/shell.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/shell/ansi.h"
#include "cli/shell/completions.h"
#include "cli/shell/line.h"
#include "containers/pipe.h"
#include "teko/core/check.h"
#include "teko/core/event_flag.h"
#include "teko/core/event_loop.h"
#include "teko/core/event_loop_timer.h"
#include "teko/core/log.h"
#include "teko/core/message_queue.h"
#include "teko/core/semaphore.h"
#include "teko/core/string.h"
#include "teko/core/thread.h"

namespace {

constexpr const char* kTag = "CliShell";
constexpr size_t kShellStackSize = 4096;
// At most four API requests can be queued before the loop serves them.
constexpr uint32_t kApiQueueLength = 4;
// A lone ESC is the Esc key once nothing else followed it for this long.
constexpr uint32_t kAnsiTimeoutMs = 10;
constexpr size_t kHelpColumns = 3;

}  // namespace

// Owned by the caller; the shell thread fills and clears the component pointers, while `prompt` is
// a heap copy freed by the shell.
struct CliShell {
    CliShellMotd motd;
    void* callback_context;
    bool free_pipe_on_exit;
    CliShellStoppedCallback stopped_callback;
    void* stopped_context;
    CliRegistry* registries[CliShellRegistryIdCount];
    const CliShellExtCommandConfig* ext_config;
    TekoThread* thread;
    char* prompt;
    TekoMessageQueue* api_queue;
    TekoEventLoop* event_loop;
    CliAnsiParser* ansi_parser;
    TekoEventLoopTimer* ansi_parsing_timer;
    CliShellCompletions* completions;  // component CliShellComponentCompletions
    CliShellLine* line;                // component CliShellComponentLine
    PipeSide* pipe;
};

// Lives on run_in_own_thread's stack, which stays valid because that function joins the thread
// before returning.
struct CliCommandThreadData {
    CliRegistryCommand command;
    PipeSide* pipe;
    TekoString* args;
};

namespace {

// ---- built-in commands ----

void help_command(PipeSide* /*pipe*/, TekoString* /*args*/, void* context) {
    // Names are padded to 30 columns with a newline after every third; the counter runs across all
    // registries, so columns continue past a registry boundary.
    auto* shell = static_cast<CliShell*>(context);
    printf("Available commands:\r\n\033[32m");
    size_t printed = 0;
    for (CliRegistry* registry : shell->registries) {
        cli_registry_lock(registry);
        for (const auto& [name, command] : *cli_registry_get_commands(registry)) {
            printf("%-30s", name.c_str());
            if (++printed % kHelpColumns == 0) {
                printf("\r\n");
            }
        }
        cli_registry_unlock(registry);
    }
    printf("\033[0m\r\nFind out more: %s", cli_manual_url());
}

void exit_command(PipeSide* /*pipe*/, TekoString* /*args*/, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    // The line editor is told first, then the loop stops, so shell_thread goes on to tear down.
    cli_shell_line_set_about_to_exit(shell->line);
    teko_event_loop_stop(shell->event_loop);
}

CliRegistry* alloc_builtin_registry(CliShell* shell) {
    CliRegistry* registry = cli_registry_alloc();
    // "help" and "?" share one callback; all built-ins run on the shell thread so they can reach
    // shell state without the pipe handover.
    cli_registry_add_command(registry, "help", CliCommandFlagUseShellThread, help_command, shell);
    cli_registry_add_command(registry, "?", CliCommandFlagUseShellThread, help_command, shell);
    cli_registry_add_command(registry, "exit", CliCommandFlagUseShellThread, exit_command, shell);
    return registry;
}

// ---- keys ----

bool dispatch_to(const CliShellKeyComboSet* set, void* component, CliKeyCombo combo) {
    // A record matches only if modifiers and key both agree and its action returns true, so a
    // declined combo keeps scanning and can still reach the fallback.
    for (size_t i = 0; i < set->count; ++i) {
        const CliShellKeyComboRecord& record = set->records[i];
        if (record.combo.modifiers == combo.modifiers && record.combo.key == combo.key &&
            record.action(combo, component)) {
            return true;
        }
    }
    return set->fallback != nullptr && set->fallback(combo, component);
}

void process_result(CliShell* shell, CliAnsiParserResult result) {
    // Partial escape sequences and unrecognized keys produce nothing; completions get the first
    // chance, and the line editor sees only combos they decline.
    if (!result.is_done || result.result.key == CliKeyUnrecognized) {
        return;
    }
    if (!dispatch_to(cli_shell_completions_key_combo_set(), shell->completions, result.result)) {
        dispatch_to(cli_shell_line_key_combo_set(), shell->line, result.result);
    }
    // Flushes once per key so the redraw reaches the pipe together.
    fflush(stdout);
}

// ---- the pipe ----

void on_data_arrived(PipeSide* /*pipe*/, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    // Restarting the timer on every byte means a lone ESC is resolved only 10 ms after the last
    // byte.
    teko_event_loop_timer_start(shell->ansi_parsing_timer, teko_ms_to_ticks(kAnsiTimeoutMs));
    char c = 0;
    // Exactly one byte is read and parsed per callback.
    teko_check(teko_thread_stdin_read(&c, 1, TekoWaitForever) == 1);
    process_result(shell, cli_ansi_parser_feed(shell->ansi_parser, c));
}

// Bytes typed before the other end went away are processed first; the level event comes back.
void on_pipe_broken(PipeSide* pipe, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    if (pipe_bytes_available(pipe) == 0) {
        teko_event_loop_stop(shell->event_loop);
    }
}

void on_ansi_timeout(void* context) {
    auto* shell = static_cast<CliShell*>(context);
    // Lets the parser finish a sequence that stalled, such as a bare ESC.
    process_result(shell, cli_ansi_parser_feed_timeout(shell->ansi_parser));
}

void install_pipe(CliShell* shell) {
    pipe_install_as_stdio(shell->pipe);
    pipe_attach_to_event_loop(shell->pipe, shell->event_loop);
    // The callback context is set before the callbacks that receive it.
    pipe_set_callback_context(shell->pipe, shell);
    pipe_set_data_arrived_callback(shell->pipe, on_data_arrived, 0);
    pipe_set_broken_callback(shell->pipe, on_pipe_broken, 0);
}

void detach_pipe(CliShell* shell) {
    pipe_detach_from_event_loop(shell->pipe);
    // Clearing the thread's stdio callbacks leaves the shell thread with no reads or writes on the
    // pipe.
    teko_thread_set_stdout_callback(nullptr, nullptr);
    teko_thread_set_stdin_callback(nullptr, nullptr);
}

// ---- notifications from other threads ----

void print_notification(CliShell* shell, const TekoString* notification) {
    // Falls back to "notification" when no prompt is set.
    const char* label = shell->prompt != nullptr ? shell->prompt : "notification";
    printf("\033[1G");
    const char* piece = teko_string_get_cstr(notification);
    const char* end = piece + teko_string_size(notification);
    // Each "\r\n"-separated piece is printed as its own labelled line; with `<=`, a trailing
    // "\r\n" as in "a\r\n" yields a second, empty labelled line.
    while (piece <= end) {
        const char* split = strstr(piece, "\r\n");
        const size_t length = split != nullptr ? static_cast<size_t>(split - piece)
                                               : static_cast<size_t>(end - piece);
        printf("\033[96m[%s]\033[0m %.*s\033[0m\033[0K\r\n", label, static_cast<int>(length),
               piece);
        if (split == nullptr) {
            break;
        }
        piece = split + 2;
    }
    // The notification overwrote the edit line, so the line and the completions are redrawn under
    // it.
    cli_shell_line_full_rerender(shell->line);
    cli_shell_completions_full_rerender(shell->completions);
    fflush(stdout);
}

void on_api_request(TekoEventLoopObject /*object*/, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    CliShellApiRequest request{};
    // Polls without waiting; if the queue is empty no flag is set.
    if (teko_message_queue_get(shell->api_queue, &request, 0) != TekoStatusOk) {
        return;
    }
    if (request.type == CliShellApiRequestTypeNotification && request.notification != nullptr) {
        print_notification(shell, request.notification);
    }
    // Bit 1 is set on the request's flag for every dequeued request, including one that is not a
    // notification.
    teko_check(request.api_lock != nullptr);
    teko_event_flag_set(request.api_lock, 1);
}

// ---- running commands ----

int32_t command_thread(void* context) {
    auto* data = static_cast<CliCommandThreadData*>(context);
    // Stdio is attached unless the command opts out; stdout is flushed so its output reaches the
    // pipe before the thread ends.
    if ((data->command.flags & CliCommandFlagDontAttachStdio) == 0) {
        pipe_install_as_stdio(data->pipe);
    }
    data->command.execute_callback(data->pipe, data->args, data->command.context);
    teko_thread_stdout_flush();
    return 0;
}

// The command owns the pipe while it runs: the shell stops reading it and waits.
void run_in_own_thread(CliShell* shell, const char* name, const CliRegistryCommand& command,
                       TekoString* args) {
    CliCommandThreadData data = {.command = command, .pipe = shell->pipe, .args = args};
    // The shell stops handling the pipe so that it does not compete with the command for bytes,
    // and reinstalls it only after the join.
    detach_pipe(shell);
    TekoThread* thread = teko_thread_alloc_ex(name, command.stack_depth, command_thread, &data);
    teko_thread_start(thread);
    teko_thread_join(thread);
    teko_thread_free(thread);
    install_pipe(shell);
}

bool find_command(CliShell* shell, const TekoString* name, CliRegistryCommand* command) {
    // Registries are searched in array order, so the first with a matching name shadows any later
    // one.
    for (CliRegistry* registry : shell->registries) {
        if (cli_registry_get_command(registry, name, command)) {
            return true;
        }
    }
    return false;
}

// ---- the shell thread ----

void tear_down(CliShell* shell) {
    // Completions are freed before the line they were given, and the timer before the event loop
    // it was allocated from.
    teko_event_loop_unsubscribe(shell->event_loop, shell->api_queue);
    cli_shell_completions_free(shell->completions);
    shell->completions = nullptr;
    cli_shell_line_free(shell->line);
    shell->line = nullptr;
    detach_pipe(shell);
    teko_event_loop_timer_free(shell->ansi_parsing_timer);
    shell->ansi_parsing_timer = nullptr;
    teko_event_loop_free(shell->event_loop);
    shell->event_loop = nullptr;
    cli_ansi_parser_free(shell->ansi_parser);
    shell->ansi_parser = nullptr;
    cli_registry_free(shell->registries[CliShellRegistryIdBuiltinCommands]);
    shell->registries[CliShellRegistryIdBuiltinCommands] = nullptr;
}

void release_pipe(CliShell* shell) {
    // Without the flag the pipe side is left to the caller.
    if (shell->free_pipe_on_exit) {
        pipe_free(shell->pipe);
        shell->pipe = nullptr;
    }
}

int32_t shell_thread(void* context) {
    auto* shell = static_cast<CliShell*>(context);
    if (pipe_state(shell->pipe) == PipeStateBroken) {
        // Nobody is left to talk to; the pipe side is still ours to release.
        release_pipe(shell);
        return 0;
    }
    // The line is built before the completions that take it, and the loop before the timer and
    // pipe attached to it.
    shell->registries[CliShellRegistryIdBuiltinCommands] = alloc_builtin_registry(shell);
    shell->line = cli_shell_line_alloc(shell);
    shell->completions = cli_shell_completions_alloc(shell->registries, shell, shell->line);
    shell->ansi_parser = cli_ansi_parser_alloc();
    shell->event_loop = teko_event_loop_alloc();
    shell->ansi_parsing_timer = teko_event_loop_timer_alloc(shell->event_loop, on_ansi_timeout,
                                                            TekoEventLoopTimerTypeOnce, shell);
    teko_event_loop_subscribe_message_queue(shell->event_loop, shell->api_queue,
                                            TekoEventLoopEventIn, on_api_request, shell);
    install_pipe(shell);

    TEKO_LOG_D(kTag, "Started");
    shell->motd(shell->callback_context);
    // The motd is printed before the first prompt, both before the loop starts reading keys.
    cli_shell_line_prompt(shell->line);

    teko_event_loop_run(shell->event_loop);

    TEKO_LOG_D(kTag, "Stopped");
    tear_down(shell);
    release_pipe(shell);
    return 0;
}

void on_thread_state(TekoThread* /*thread*/, TekoThreadState state, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    if (state == TekoThreadStateStopped) {
        // Only installed when a callback was set, so a null callback is never called.
        shell->stopped_callback(shell->stopped_context);
    }
}

void check_stopped(CliShell* shell) {
    teko_check(shell != nullptr);
    // The setters require the thread to be stopped, so fields read by the shell thread never
    // change while it runs.
    teko_check(teko_thread_get_state(shell->thread) == TekoThreadStateStopped);
}

}  // namespace

CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliShellExtCommandConfig* ext_config) {
    teko_check(motd != nullptr);
    teko_check(pipe != nullptr);
    teko_check(registry != nullptr);
    // calloc leaves the prompt null, free_pipe_on_exit false, the other registries and the stopped
    // callback unset.
    auto* shell = static_cast<CliShell*>(calloc(1, sizeof(CliShell)));
    shell->motd = motd;
    shell->callback_context = context;
    shell->pipe = pipe;
    shell->registries[CliShellRegistryIdGlobal] = registry;
    shell->ext_config = ext_config;
    shell->api_queue = teko_message_queue_alloc(kApiQueueLength, sizeof(CliShellApiRequest));
    shell->thread = teko_thread_alloc_ex("CliShell", kShellStackSize, shell_thread, shell);
    return shell;
}

void cli_shell_free(CliShell* shell) {
    check_stopped(shell);
    teko_message_queue_free(shell->api_queue);
    teko_thread_free(shell->thread);
    free(shell->prompt);
    free(shell);
}

void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
    check_stopped(shell);
    free(shell->prompt);
    // A null prompt clears it, and notifications then use the "notification" label.
    shell->prompt = prompt != nullptr ? strdup(prompt) : nullptr;
}

void cli_shell_free_pipe_on_exit(CliShell* shell) {
    check_stopped(shell);
    shell->free_pipe_on_exit = true;
}

void cli_shell_set_stopped_callback(CliShell* shell, CliShellStoppedCallback callback,
                                    void* context) {
    check_stopped(shell);
    shell->stopped_callback = callback;
    shell->stopped_context = context;
    teko_thread_set_state_callback(shell->thread, callback != nullptr ? on_thread_state : nullptr,
                                   shell);
}

void cli_shell_start(CliShell* shell) {
    teko_check(shell != nullptr);
    teko_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
    teko_check(shell != nullptr);
    teko_thread_join(shell->thread);
}

bool cli_shell_is_stopped(CliShell* shell) {
    teko_check(shell != nullptr);
    return teko_thread_get_state(shell->thread) == TekoThreadStateStopped;
}

const char* cli_shell_get_prompt(CliShell* shell) {
    teko_check(shell != nullptr);
    return shell->prompt;
}

void cli_shell_execute_command(CliShell* shell, TekoString* line) {
    teko_check(shell != nullptr);
    teko_check(line != nullptr);
    // The line splits at its first space: "say a b" gives name "say" and args "a b"; with no space
    // the whole line is the name and args stay empty.
    const size_t space = teko_string_search_char(line, ' ', 0);
    TekoString* name = teko_string_alloc();
    TekoString* args = teko_string_alloc();
    if (space == kTekoStringNotFound) {
        teko_string_set(name, line);
    } else {
        teko_string_set_n(name, line, 0, space);
        teko_string_set_n(args, line, space + 1, teko_string_size(line));
    }

    CliRegistryCommand command{};
    if (!find_command(shell, name, &command)) {
        printf("\033[31mcould not find command `%s`, try `help`\033[0m",
               teko_string_get_cstr(name));
    } else if (command.run_semaphore != nullptr &&
               teko_semaphore_acquire(command.run_semaphore, 0) != TekoStatusOk) {
        printf(
            "\033[31mcommand `%s` can only be run once, try closing other instances of the CLI "
            "shell\033[0m",
            teko_string_get_cstr(name));
    } else {
        // Shell-thread commands keep the pipe installed; the others run through run_in_own_thread,
        // which blocks until they finish.
        if ((command.flags & CliCommandFlagUseShellThread) != 0) {
            command.execute_callback(shell->pipe, args, command.context);
        } else {
            run_in_own_thread(shell, teko_string_get_cstr(name), command, args);
        }
        if (command.run_semaphore != nullptr) {
            teko_semaphore_release(command.run_semaphore);
        }
    }
    teko_string_free(args);
    teko_string_free(name);
}
