// ostrel-sim as its own process in realtime mode, the way a person runs it, for tests that drive
// the `ostrel` tool or the host library through its link and control sockets. The simulator
// boots once the first client is on its link socket. An outside process sets the pace here, so
// these helpers wait in wall time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#ifndef OSTREL_PROGRAM_EMULATOR
#define OSTREL_PROGRAM_EMULATOR ""
#endif

namespace sim_process {

// In a cross build the tests run under user-mode emulation, which cannot start another foreign
// program by itself: the programs a test spawns go through the emulator too.
inline const std::string kEmulator = OSTREL_PROGRAM_EMULATOR;

inline std::string program_command(const std::string& program) {
    return kEmulator.empty() ? program : kEmulator + " " + program;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls `condition` every 25 ms for at most `timeout`.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
}

struct ToolRun {
    std::string out;
    int exit_code = -1;
};

// `TOOL ARGUMENTS` with `input` (printf escapes) on its standard input; standard error joins
// the output.
inline ToolRun run_tool(const std::string& tool, const std::string& arguments,
                        const std::string& input = "") {
    const std::string command =
        "printf '" + input + "' | " + program_command(tool) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class SimProcess {
  public:
    SimProcess(const std::string& simulator, const std::string& directory,
               const std::string& world = "")
        : directory_(directory) {
        std::filesystem::create_directories(directory);
        std::vector<std::string> arguments = {
            simulator,     "--mode", "realtime", "--state-dir",     directory, "--link-socket",
            link_socket(), "--log",  log_path(), "--wait-for-link", "60"};
        if (!kEmulator.empty()) {
            arguments.insert(arguments.begin(), kEmulator);
        }
        if (!world.empty()) {
            arguments.insert(arguments.end(), {"--world", world});
        }
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = directory + "/sim.out";
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_CREAT | O_TRUNC | O_WRONLY,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        started_ =
            posix_spawnp(&pid_, arguments[0].c_str(), &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        started_ = started_ && eventually(
                                   [this] {
                                       return std::filesystem::exists(link_socket()) &&
                                              std::filesystem::exists(control_socket());
                                   },
                                   std::chrono::seconds(20));
    }
    ~SimProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool started() const { return started_; }
    std::string link_socket() const { return directory_ + "/link.sock"; }
    std::string control_socket() const { return directory_ + "/control.sock"; }
    std::string log_path() const { return directory_ + "/firmware.log"; }
    std::string log() const { return read_text(log_path()); }
    std::string output() const { return read_text(directory_ + "/sim.out"); }
    // Waits until the firmware's log holds `text` `count` times.
    bool log_shows(const std::string& text, size_t count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return eventually([&] { return occurrences(log(), text) >= count; }, timeout);
    }

    // One control command and its reply line.
    std::string control(const std::string& line) const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, control_socket().c_str(), sizeof(address.sun_path) - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::string reply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            const std::string request = line + "\n";
            (void)!::write(fd, request.data(), request.size());
            char c;
            while (::read(fd, &c, 1) == 1 && c != '\n') {
                reply.push_back(c);
            }
        }
        ::close(fd);
        return reply;
    }

    static size_t occurrences(const std::string& text, const std::string& what) {
        size_t count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++count;
        }
        return count;
    }

  private:
    std::string directory_;
    pid_t pid_ = -1;
    bool started_ = false;
};

// A fresh directory under /tmp, removed with everything in it.
class TempDirectory {
  public:
    TempDirectory() {
        char pattern[] = "/tmp/ostrel_sim_XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDirectory() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace sim_process
