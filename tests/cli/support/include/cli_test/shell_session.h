// A shell on Bob's side of a pipe, driven from Alice's side as a person types, for the shell's
// unit tests. Test commands print through the firmware's standard output.
#pragma once

#include <string>

#include "cli/shell/shell.h"
#include "cli_test/support.h"
#include "containers/pipe.h"
#include "print/libc.h"
#include "teko/core/string.h"

namespace cli_test {

inline void quiet_motd(void* /*context*/) {}

// echo-like: prints "<args>|" so that empty arguments show.
inline void print_args_command(PipeSide* /*pipe*/, TekoString* args, void* /*context*/) {
    teko_libc_printf("%s|", teko_string_get_cstr(args));
}

inline void nothing_command(PipeSide*, TekoString*, void*) {}

class ShellSession {
  public:
    explicit ShellSession(CliRegistry* registry, CliShellMotd motd = quiet_motd,
                          const char* prompt = "917")
        : pipe_(pipe_alloc(1024, 1)), terminal_(pipe_.alices_side) {
        shell_ = cli_shell_alloc(motd, nullptr, pipe_.bobs_side, registry, nullptr);
        if (prompt != nullptr) {
            cli_shell_set_prompt(shell_, prompt);
        }
        cli_shell_free_pipe_on_exit(shell_);
        cli_shell_start(shell_);
        greeting_ = terminal_.drain();
    }
    ~ShellSession() { end(); }

    // Hangs up and waits for the shell to finish.
    void end() {
        if (shell_ == nullptr) {
            return;
        }
        if (pipe_.alices_side != nullptr) {
            pipe_free(pipe_.alices_side);
            pipe_.alices_side = nullptr;
        }
        cli_shell_join(shell_);
        cli_shell_free(shell_);
        shell_ = nullptr;
    }

    // The shell ends on its own (exit, Ctrl+D).
    void wait_for_exit() {
        cli_shell_join(shell_);
        EXPECT_EQ(pipe_state(pipe_.alices_side), PipeStateBroken);
        end();
    }

    std::string press(const std::string& keys) { return terminal_.press(keys); }
    const std::string& greeting() const { return greeting_; }
    Terminal& terminal() { return terminal_; }
    CliShell* shell() { return shell_; }

  private:
    PipeSideBundle pipe_;
    Terminal terminal_;
    CliShell* shell_ = nullptr;
    std::string greeting_;
};

inline constexpr const char* kPrompt = "\r\n917>: ";

}  // namespace cli_test
