#include "shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "command_context.h"
#include "ostrel/link/socket_link.h"
#include "shell_session.h"

namespace ostrel::tool {
namespace {

using shell::kCliChannel;
using shell::ShellSession;

constexpr auto kLinkTimeout = std::chrono::seconds(10);
constexpr auto kAbandonedSessionTimeout = std::chrono::milliseconds(500);
// Ctrl+]: leaves the session from this side, as telnet does; every other key goes to the firmware.
constexpr char kLocalEscape = 0x1d;

// A pipe that wakes the poll loop from the link's thread or a signal handler.
class Wakeup {
  public:
    Wakeup() {
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
    }
    ~Wakeup() {
        close(fds_[0]);
        close(fds_[1]);
    }
    void wake() const {
        const char byte = 0;
        [[maybe_unused]] ssize_t written = write(fds_[1], &byte, 1);
    }
    void clear() const {
        char buffer[64];
        while (read(fds_[0], buffer, sizeof(buffer)) > 0) {
        }
    }
    int fd() const { return fds_[0]; }

  private:
    int fds_[2] = {-1, -1};
};

Wakeup* signal_wakeup = nullptr;
volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int /*signal*/) {
    stop_requested = 1;
    if (signal_wakeup != nullptr) {
        signal_wakeup->wake();
    }
}

class StopSignals {
  public:
    explicit StopSignals(Wakeup& wakeup) {
        signal_wakeup = &wakeup;
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        for (int number : {SIGINT, SIGTERM, SIGHUP}) {
            sigaction(number, &action, nullptr);
        }
    }
    ~StopSignals() {
        for (int number : {SIGINT, SIGTERM, SIGHUP}) {
            ::signal(number, SIG_DFL);
        }
        signal_wakeup = nullptr;
    }
};

// Raw mode on a terminal for the life of the object: every key as it is typed, no echo, no
// signals from Ctrl+C, no translation of line endings.
class RawMode {
  public:
    explicit RawMode(int fd) : fd_(fd) {
        if (!isatty(fd_) || tcgetattr(fd_, &saved_) != 0) {
            return;
        }
        termios raw = saved_;
        cfmakeraw(&raw);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
    }
    ~RawMode() {
        if (active_) {
            tcsetattr(fd_, TCSANOW, &saved_);
        }
    }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                pollfd out{fd, POLLOUT, 0};
                poll(&out, 1, 100);
                continue;
            }
            return;  // the terminal went away; the session goes on until it ends
        }
        done += static_cast<size_t>(written);
    }
}

// The pseudo-terminal: the session on the master side, a terminal program on the slave side.
// Keeping the slave open ourselves lets terminal programs come and go during the session.
class PseudoTerminal {
  public:
    PseudoTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
        }
        path_ = ptsname(master_);
        slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) {
            throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(errno));
        }
        termios raw{};
        tcgetattr(slave_, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave_, TCSANOW, &raw);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~PseudoTerminal() {
        close(slave_);
        close(master_);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    int fd() const { return master_; }
    const std::string& path() const { return path_; }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

enum class Outcome { kEnded, kLeft, kLinkLost, kLinkDead, kInputClosed };

// Carries keys from `in` to the session and its output to `out` until one side ends it.
Outcome run_session(link::SocketLink& socket_link, ShellSession& session, int in, int out,
                    Wakeup& wakeup, bool local_escape) {
    // Shared with the callbacks, which run on the link's thread and may outlive this call.
    struct Inbox {
        std::mutex mutex;
        std::string output;
        bool ended = false;
    };
    auto inbox = std::make_shared<Inbox>();
    session.set_output_callback([inbox, &wakeup](std::string_view bytes) {
        std::lock_guard lock(inbox->mutex);
        inbox->output.append(bytes);
        wakeup.wake();
    });
    session.set_end_callback([inbox, &wakeup] {
        std::lock_guard lock(inbox->mutex);
        inbox->ended = true;
        wakeup.wake();
    });
    session.spawn();

    for (;;) {
        pollfd fds[2] = {{wakeup.fd(), POLLIN, 0}, {in, POLLIN, 0}};
        if (poll(fds, 2, 500) < 0 && errno != EINTR) {
            return Outcome::kLinkLost;
        }
        wakeup.clear();
        std::string pending;
        bool finished;
        {
            std::lock_guard lock(inbox->mutex);
            pending.swap(inbox->output);
            finished = inbox->ended;
        }
        write_all(out, pending);
        if (finished) {
            return Outcome::kEnded;
        }
        if (stop_requested || !socket_link.transport().connected()) {
            return stop_requested ? Outcome::kLeft : Outcome::kLinkLost;
        }
        if (link::is_dead(socket_link.link().status().state)) {
            return Outcome::kLinkDead;
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char keys[256];
        const ssize_t count = read(in, keys, sizeof(keys));
        if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR && errno != EIO)) {
            return Outcome::kInputClosed;
        }
        if (count <= 0) {
            continue;  // a pty with no terminal program attached
        }
        std::string_view typed(keys, static_cast<size_t>(count));
        if (local_escape) {
            const size_t escape = typed.find(kLocalEscape);
            if (escape != std::string_view::npos) {
                session.type(typed.substr(0, escape));
                return Outcome::kLeft;
            }
        }
        session.type(typed);
    }
}

// Terminal programs drop whatever waits on the line when they open it, the welcome banner among
// it: the session starts once one has opened the line and settled. False when interrupted, or
// when the simulator went away meanwhile.
bool wait_for_terminal(const std::string& path, Wakeup& wakeup, link::SocketLink& socket_link) {
    constexpr auto kSettle = std::chrono::milliseconds(150);
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, path.c_str(), IN_OPEN) < 0) {
        if (watch >= 0) {
            close(watch);
        }
        return true;  // cannot tell: start at once
    }
    bool opened = false;
    while (!opened && !stop_requested && socket_link.transport().connected()) {
        pollfd fds[2] = {{watch, POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
        poll(fds, 2, 500);
        wakeup.clear();
        opened = (fds[0].revents & POLLIN) != 0;
    }
    close(watch);
    if (opened) {
        std::this_thread::sleep_for(kSettle);
    }
    return opened;
}

// The firmware is told when the session ends from this side, and answers with its Disconnect.
// Without an answer, the next heartbeat (or its absence) tells whether the firmware is still
// there; false when its end of the link turned out dead.
bool leave(link::SocketLink& socket_link, ShellSession& session) {
    session.disconnect();
    if (socket_link.wait_until([&](const link::LinkStatus&) { return session.ended(); },
                               std::chrono::milliseconds(1000))) {
        return true;
    }
    const uint64_t heartbeats = socket_link.link().status().heartbeats_seen;
    const link::LinkOptions defaults;
    socket_link.wait_until(
        [heartbeats](const link::LinkStatus& status) {
            return link::is_dead(status.state) || status.heartbeats_seen > heartbeats;
        },
        std::chrono::milliseconds(defaults.heartbeat_timeout / link::kNsPerMs));
    return !link::is_dead(socket_link.link().status().state);
}

// The firmware runs one session at a time. One that an earlier client left running (it was
// killed, or lost its connection) is ended first: the firmware answers a Disconnect only when a
// session ran, after the last of its output, which is dropped here.
void end_abandoned_session(link::SocketLink& socket_link, ShellSession& session) {
    session.disconnect();
    socket_link.wait_until([&](const link::LinkStatus&) { return session.ended(); },
                           kAbandonedSessionTimeout);
    session.take_output();
}

int run_shell(CommandContext& context, bool on_pty) {
    // Declared first so that it outlives the link's thread, which wakes it.
    Wakeup wakeup;
    std::unique_ptr<link::SocketLink> socket_link = context.connect(kLinkTimeout);
    if (!socket_link) {
        return 1;
    }
    // After the link: the session closes its channel when it goes, so it must go first.
    auto session = std::make_unique<ShellSession>(socket_link->link());
    session->open();
    const bool up = socket_link->wait_until(
        [](const link::LinkStatus& status) {
            return link::is_dead(status.state) || (status.state == link::LinkState::kReady &&
                                                   status.firmware_channels.test(kCliChannel));
        },
        kLinkTimeout);
    if (link::is_dead(socket_link->link().status().state)) {
        report_dead_link(socket_link->link().status());
        return 1;
    }
    if (!up) {
        std::fprintf(stderr, "ostrel shell: the firmware has not opened its command line (Cli)\n");
        return 1;
    }

    end_abandoned_session(*socket_link, *session);
    StopSignals signals(wakeup);
    Outcome outcome;
    if (on_pty) {
        PseudoTerminal pty;
        std::printf("%s\n", pty.path().c_str());
        std::fflush(stdout);
        if (wait_for_terminal(pty.path(), wakeup, *socket_link)) {
            outcome = run_session(*socket_link, *session, pty.fd(), pty.fd(), wakeup, false);
        } else {
            outcome = stop_requested ? Outcome::kLeft : Outcome::kLinkLost;
        }
    } else {
        RawMode raw(STDIN_FILENO);
        outcome = run_session(*socket_link, *session, STDIN_FILENO, STDOUT_FILENO, wakeup, true);
    }

    switch (outcome) {
        case Outcome::kEnded:
            std::fprintf(stderr, "\r\n[session ended]\r\n");
            return 0;
        case Outcome::kLeft:
        case Outcome::kInputClosed:
            if (!leave(*socket_link, *session)) {
                std::fprintf(stderr, "\r\n");
                report_dead_link(socket_link->link().status());
                return 1;
            }
            std::fprintf(stderr, "\r\n[session closed]\r\n");
            return 0;
        case Outcome::kLinkDead:
            std::fprintf(stderr, "\r\n");
            report_dead_link(socket_link->link().status());
            return 1;
        case Outcome::kLinkLost:
        default:
            std::fprintf(stderr, "\r\nostrel shell: the simulator closed the link\r\n");
            return 1;
    }
}

}  // namespace

void add_shell_commands(CLI::App& app, CommandContext& context) {
    auto on_pty = std::make_shared<bool>(false);
    CLI::App* command = app.add_subcommand(
        "shell", "Command-line session on the firmware (exit or Ctrl+D ends it, Ctrl+] leaves it)");
    command->add_flag("--pty", *on_pty,
                      "expose the session on a pseudo-terminal and print its path, for any "
                      "terminal program");
    command->callback([&context, on_pty] {
        try {
            context.exit_code = run_shell(context, *on_pty);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "ostrel shell: %s\n", error.what());
            context.exit_code = 1;
        }
    });
}

}  // namespace ostrel::tool
