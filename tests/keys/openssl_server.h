// `openssl s_server` on a free loopback port, requiring a client certificate from the test CA
// (server.pem, server.key and ca.pem in `dir`), for one connection. An outside process: its port
// is awaited in wall time, briefly.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Declares the process environment so posix_spawnp can pass it unchanged to openssl.
extern char** environ;

namespace keys_test {

// Owns one s_server child process, its log file and the write end of its standard input; it cannot
// be copied, so only one destructor ever closes the pipe and reaps the child.
class OpenSslServer {
  public:
    OpenSslServer(const std::string& dir, const std::vector<std::string>& options)
        : log_(dir + "/s_server.log") {
        std::vector<std::string> arguments = {"openssl",
                                              "s_server",
                                              "-accept",
                                              "127.0.0.1:0",
                                              "-cert",
                                              "server.pem",
                                              "-key",
                                              "server.key",
                                              "-Verify",
                                              "1",
                                              "-CAfile",
                                              "ca.pem",
                                              "-verify_return_error",
                                              "-naccept",
                                              "1"};
        // Caller options go after the defaults, for example {"-tls1_3", "-ciphersuites", suite}.
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            // argv points into the strings of arguments, which stay alive until the spawn has run.
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        int input[2] = {-1, -1};
        if (::pipe(input) != 0) {
            return;
        }
        const int output = ::open(log_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child reads stdin from the pipe and writes stdout and stderr to the log, so port()
        // and log() see both streams.
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output, 1);
        posix_spawn_file_actions_adddup2(&actions, output, 2);
        // Without this close the child would hold the pipe's write end itself and would never see
        // its input end.
        posix_spawn_file_actions_addclose(&actions, input[1]);
        // Relative names such as server.pem and ca.pem then resolve inside dir.
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        // posix_spawnp looks up openssl on PATH; a failed spawn resets pid_ so the destructor
        // sends no signal.
        if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = 0;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output);
        // The parent closes its copies of the child's ends, so only this write end keeps the pipe
        // open.
        stdin_ = input[1];  // held open: s_server ends when its input does
    }
    // Closes the input first, then sends SIGTERM and waits, so no zombie remains whether or not
    // the connection was used.
    ~OpenSslServer() {
        ::close(stdin_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    OpenSslServer(const OpenSslServer&) = delete;
    OpenSslServer& operator=(const OpenSslServer&) = delete;

    // The port once the server listens; 0 when it did not within 5 s.
    int port() const {
        static const std::regex accept(R"(ACCEPT 127\.0\.0\.1:(\d+))");
        // 200 attempts at 25 ms each is the 5 s limit; a server that never spawned skips the loop.
        for (int attempt = 0; pid_ > 0 && attempt < 200; ++attempt) {
            std::smatch match;
            const std::string text = log();
            if (std::regex_search(text, match, accept)) {
                return std::stoi(match[1]);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return 0;
    }
    // Rereads the whole log on each call, so it shows what s_server has written so far.
    std::string log() const {
        std::ifstream file(log_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

  private:
    std::string log_;
    pid_t pid_ = 0;
    int stdin_ = -1;
};

}  // namespace keys_test
