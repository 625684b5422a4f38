// End to end: the simulator runs the firmware in real time with its link on a socket, `ostrel
// shell --pty` opens a session and exposes it on a pseudo-terminal, and this test plays the
// terminal program on it: it types, uses arrows, Tab and Ctrl+C, and reads the screen.
//
// Real processes run on the wall clock here, so waits have generous deadlines and end as soon as
// what they wait for shows up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli_test/screen.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kAnswerTimeout = std::chrono::seconds(10);

const std::string kSimulator = OSTREL_SIM_PATH;
const std::string kTool = OSTREL_TOOL_PATH;
// Set in a cross build: the emulator that runs this test and the programs it would start.
const std::string kEmulator = OSTREL_PROGRAM_EMULATOR;

// A child process with its standard output on a pipe (or a file); killed when it goes.
class Process {
  public:
    Process(const std::vector<std::string>& arguments, const std::string& output_file = {}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int out[2] = {-1, -1};
        if (output_file.empty()) {
            if (pipe2(out, O_CLOEXEC) != 0) {
                throw std::runtime_error("pipe");
            }
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        }
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (out[1] >= 0) {
            close(out[1]);
            stdout_ = out[0];
        }
        if (failed != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + arguments[0]);
        }
    }
    ~Process() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGTERM);
            wait_for_exit(std::chrono::seconds(10));
            if (!exited_) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (stdout_ >= 0) {
            close(stdout_);
        }
    }

    // One line of standard output, or nothing by the deadline.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        std::string line;
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            pollfd in{stdout_, POLLIN, 0};
            if (poll(&in, 1, 100) <= 0) {
                continue;
            }
            char c;
            if (read(stdout_, &c, 1) != 1) {
                return std::nullopt;
            }
            if (c == '\n') {
                return line;
            }
            line += c;
        }
        return std::nullopt;
    }

    // The exit status, once the process has ended within the timeout.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!exited_) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (Clock::now() >= deadline) {
                return std::nullopt;
            }
            poll(nullptr, 0, 20);
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int stdout_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

// The terminal program's side of the pseudo-terminal.
class Terminal {
  public:
    explicit Terminal(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ >= 0) {
            termios raw{};
            tcgetattr(fd_, &raw);
            cfmakeraw(&raw);
            tcsetattr(fd_, TCSANOW, &raw);
        }
    }
    ~Terminal() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool is_open() const { return fd_ >= 0; }

    void type(const std::string& keys) {
        ASSERT_EQ(write(fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Reads until `done` holds for everything printed since the call, or the timeout.
    bool read_until(const std::function<bool(const std::string& printed)>& done,
                    std::chrono::milliseconds timeout = kAnswerTimeout) {
        std::string printed;
        const auto deadline = Clock::now() + timeout;
        while (!done(printed)) {
            if (Clock::now() >= deadline) {
                return false;
            }
            pollfd in{fd_, POLLIN, 0};
            if (poll(&in, 1, 100) <= 0) {
                continue;
            }
            char buffer[512];
            const ssize_t count = read(fd_, buffer, sizeof(buffer));
            if (count > 0) {
                printed.append(buffer, static_cast<size_t>(count));
                screen.feed({buffer, static_cast<size_t>(count)});
                all += std::string(buffer, static_cast<size_t>(count));
            }
        }
        return true;
    }

    // Types `keys` and waits until the prompt line reads `line` (the screen trims blanks).
    bool type_and_see(const std::string& keys, const std::string& line) {
        type(keys);
        return read_until([&](const std::string&) { return screen.cursor_line() == line; });
    }

    cli_test::Screen screen;
    std::string all;

  private:
    int fd_ = -1;
};

std::string run_for_output(const std::vector<std::string>& arguments,
                           const std::filesystem::path& file) {
    Process process(arguments, file.string());
    process.wait_for_exit(std::chrono::seconds(10));
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ShellPtyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!kEmulator.empty()) {
            GTEST_SKIP() << "a realtime session between emulated programs: under " << kEmulator
                         << " they are too slow for the link's wall-clock timeouts";
        }
        if (kSimulator.empty() || kTool.empty()) {
            GTEST_SKIP() << "needs the ostrel-sim and ostrel executables, which this build does "
                            "not have yet";
        }
        char pattern[] = "/tmp/ostrel-shell-pty-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const std::string simulator_help =
            run_for_output({kSimulator, "--help"}, dir_ / "sim-help.txt");
        if (simulator_help.find("--link-socket") == std::string::npos) {
            GTEST_SKIP() << "ostrel-sim has no --link-socket option yet";
        }
        // The firmware looks for the other side for two seconds only: boot once the tool is on.
        waits_for_link_ = simulator_help.find("--wait-for-link") != std::string::npos;
        if (run_for_output({kTool, "shell", "--help"}, dir_ / "tool-help.txt").find("--pty") ==
            std::string::npos) {
            GTEST_SKIP() << "the ostrel tool has no shell subcommand yet";
        }
    }
    void TearDown() override {
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    std::string simulator_log() const {
        std::ifstream in(dir_ / "sim.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path dir_;
    bool waits_for_link_ = false;
};

TEST_F(ShellPtyTest, ASessionOnAPseudoTerminal) {
    const std::string socket = (dir_ / "link.sock").string();
    std::vector<std::string> simulator_arguments = {
        kSimulator, "--mode", "realtime", "--link-socket", socket, "--state-dir", dir_.string()};
    if (waits_for_link_) {
        simulator_arguments.insert(simulator_arguments.end(), {"--wait-for-link", "60"});
    }
    Process simulator(simulator_arguments, (dir_ / "sim.log").string());
    const auto deadline = Clock::now() + kStartTimeout;
    while (!std::filesystem::exists(socket) && Clock::now() < deadline) {
        poll(nullptr, 0, 50);
    }
    ASSERT_TRUE(std::filesystem::exists(socket)) << simulator_log();

    Process shell({kTool, "shell", "--pty", "--socket", socket});
    const std::optional<std::string> pty_path =
        shell.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout));
    ASSERT_TRUE(pty_path.has_value()) << simulator_log();
    ASSERT_THAT(*pty_path, ::testing::StartsWith("/dev/"));

    Terminal terminal(*pty_path);
    ASSERT_TRUE(terminal.is_open()) << *pty_path;
    ASSERT_TRUE(terminal.read_until(
        [](const std::string& printed) { return printed.find("917>: ") != std::string::npos; },
        std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout)))
        << terminal.all << simulator_log();
    EXPECT_THAT(terminal.all, HasSubstr("Welcome to VORN Rir"));

    // Typing and running a command.
    terminal.type("echo over the pty\r");
    EXPECT_TRUE(terminal.read_until([](const std::string& printed) {
        return printed.find("over the pty\r\n\r\n917>: ") != std::string::npos;
    })) << terminal.screen.text();
    EXPECT_EQ(terminal.screen.line(terminal.screen.cursor_row() - 2), "over the pty");
    // Arrows: the history and the cursor.
    EXPECT_TRUE(terminal.type_and_see("\x1b[A", "917>: echo over the pty"))
        << terminal.screen.text();
    EXPECT_TRUE(terminal.type_and_see("\x1b[D\x1b[D\x1b[DX", "917>: echo over the Xpty"));
    // Ctrl+C drops the line.
    EXPECT_TRUE(terminal.type_and_see("\x1b[F\x03", "917>:")) << terminal.screen.text();
    EXPECT_EQ(terminal.screen.line(terminal.screen.cursor_row() - 1), "917>: echo over the Xpty^C");
    // Tab completes the one fitting command.
    EXPECT_TRUE(terminal.type_and_see("upt\t", "917>: uptime")) << terminal.screen.text();
    terminal.type("\r");
    EXPECT_TRUE(terminal.read_until(
        [](const std::string& printed) { return printed.find("Uptime: ") != std::string::npos; }));
    // Ctrl+C reaches a running command.
    terminal.type("log\r");
    EXPECT_TRUE(terminal.read_until([](const std::string& printed) {
        return printed.find("Press CTRL+C to stop...") != std::string::npos;
    }));
    EXPECT_TRUE(terminal.type_and_see("\x03", "917>:")) << terminal.screen.text();

    // exit ends the session, and with it the tool.
    terminal.type("exit\r");
    const std::optional<int> status = shell.wait_for_exit(kAnswerTimeout);
    ASSERT_TRUE(status.has_value()) << terminal.screen.text();
    EXPECT_EQ(*status, 0);
}

}  // namespace
