/*
 * Provides the simulator's line-based control interface. CommandSet maps a request's first word to
 * a handler that receives the remaining words and returns a reply beginning "ok" or "error:".
 * add_board_commands registers handlers that act on the simulated board and the simulation.
 * ControlServer listens on a Unix stream socket, with one thread accepting and one thread per
 * client reading newline-terminated lines. Each line is handed to post_ to be executed, and the
 * client thread waits for the reply and sends it back. A byte written to a pipe in the destructor
 * wakes all these threads so they can be joined.
 */
#include "control/control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <sstream>

namespace control {

// Runs of whitespace collapse, so "  ble   scan " gives {"ble", "scan"}, and a blank line gives no
// words.
std::vector<std::string> split_words(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    std::string word;
    while (stream >> word) {
        words.push_back(word);
    }
    return words;
}

// Adding a name that already exists replaces its command.
void CommandSet::add(const std::string& name, Command command) {
    commands_[name] = std::move(command);
}

std::string CommandSet::execute(const std::string& line) {
    Words words = split_words(line);
    if (words.empty()) {
        return "error: empty request";
    }
    // "help" is checked before the table, so a command registered under that name is never
    // reached.
    if (words[0] == "help") {
        return "ok " + help();
    }
    auto it = commands_.find(words[0]);
    if (it == commands_.end()) {
        return "error: unknown command '" + words[0] + "' (try 'help')";
    }
    Words arguments(words.begin() + 1, words.end());
    return it->second.handler(arguments);
}

// Uses each command's usage, or its name when the usage is empty, joined by " | ".
std::string CommandSet::help() const {
    std::string text;
    for (const auto& [name, command] : commands_) {
        if (!text.empty()) {
            text += " | ";
        }
        text += command.usage.empty() ? name : command.usage;
    }
    return text;
}

namespace {

std::optional<chip::Button> parse_button(const std::string& name) {
    if (name == "ok")
        return chip::Button::kOk;
    if (name == "back")
        return chip::Button::kBack;
    if (name == "start")
        return chip::Button::kStart;
    return std::nullopt;
}

std::optional<chip::SwitchPosition> parse_position(const std::string& name) {
    // Names must match exactly in lowercase.
    static const std::map<std::string, chip::SwitchPosition> positions = {
        {"vorn", chip::SwitchPosition::kVorn},
        {"status", chip::SwitchPosition::kStatus},
        {"off", chip::SwitchPosition::kOff},
        {"apps", chip::SwitchPosition::kApps},
        {"settings", chip::SwitchPosition::kSettings}};
    auto it = positions.find(name);
    if (it == positions.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Base 10 only. errno catches overflow, and end rejects trailing text, so "-3" passes but "3ms"
// and "" fail.
std::optional<long> parse_integer(const std::string& text, long low, long high) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// One factory serves both press and release. The lambda holds the device by reference, so the
// device must outlive the command set.
Handler button_handler(device::Device& device, bool press) {
    return [&device, press](const Words& args) -> std::string {
        if (args.size() != 1 || !parse_button(args[0])) {
            return "error: expected a button: ok, back or start";
        }
        press ? device.board().press(*parse_button(args[0]))
              : device.board().release(*parse_button(args[0]));
        return "ok";
    };
}

}  // namespace

void add_board_commands(CommandSet& commands, device::Device& device) {
    commands.add("press",
                 {"press ok|back|start", "hold a button down", button_handler(device, true)});
    commands.add("release",
                 {"release ok|back|start", "let a button go", button_handler(device, false)});
    commands.add("click", {"click ok|back|start", "press, and release 100 ms later",
                           [&device](const Words& args) -> std::string {
                               auto button =
                                   args.size() == 1 ? parse_button(args[0]) : std::nullopt;
                               if (!button) {
                                   return "error: expected a button: ok, back or start";
                               }
                               // The press happens now, and the release is scheduled 100 ms of
                               // virtual time later with the button captured by value.
                               device.board().press(*button);
                               device.simulation().schedule_after(
                                   100 * sim::kNsPerMs,
                                   [&device, b = *button] { device.board().release(b); });
                               return "ok";
                           }});
    commands.add("switch",
                 {"switch vorn|status|off|apps|settings", "move the mode switch",
                  [&device](const Words& args) -> std::string {
                      auto position = args.size() == 1 ? parse_position(args[0]) : std::nullopt;
                      if (!position) {
                          return "error: expected a position: vorn, status, off, apps or settings";
                      }
                      device.board().set_switch(*position);
                      return "ok";
                  }});
    commands.add("knob",
                 {"knob DETENTS [MS_PER_DETENT]", "turn the encoder (negative: anticlockwise)",
                  [&device](const Words& args) -> std::string {
                      if (args.empty() || args.size() > 2) {
                          return "error: expected DETENTS [MS_PER_DETENT]";
                      }
                      // MS_PER_DETENT defaults to 10; "knob -3" passes -3 detents and 10 ms
                      // converted to nanoseconds.
                      auto detents = parse_integer(args[0], -1000, 1000);
                      auto ms = args.size() == 2 ? parse_integer(args[1], 1, 10000)
                                                 : std::optional<long>(10);
                      if (!detents || !ms) {
                          return "error: DETENTS must be -1000..1000 and MS_PER_DETENT 1..10000";
                      }
                      device.board().turn_knob(static_cast<int>(*detents),
                                               static_cast<sim::Nanoseconds>(*ms) * sim::kNsPerMs);
                      return "ok";
                  }});
    commands.add("led", {"led", "the status LED's colour as red green blue (0..255)",
                         [&device](const Words&) -> std::string {
                             chip::Rgb rgb = device.board().led();
                             return "ok " + std::to_string(rgb.red) + " " +
                                    std::to_string(rgb.green) + " " + std::to_string(rgb.blue);
                         }});
    commands.add("time",
                 {"time", "virtual time in seconds", [&device](const Words&) -> std::string {
                      // Dividing by 1e9 gives seconds as a double, which to_string prints with six
                      // decimals, for example "1.500000".
                      return "ok " + std::to_string(device.simulation().now() / 1e9);
                  }});
    commands.add("stop", {"stop", "stop the simulator", [&device](const Words&) -> std::string {
                              // Only requests the stop; the reply is still sent.
                              device.simulation().request_stop();
                              return "ok";
                          }});
}

// Delegates to the Post constructor with a poster that hands each action to
// simulation.post_external.
ControlServer::ControlServer(sim::Simulation& simulation, CommandSet& commands, std::string path)
    : ControlServer(
          [&simulation](std::function<void()> action) {
              simulation.post_external(std::move(action));
          },
          commands, std::move(path)) {}

// On any setup failure error_ is set and the constructor returns without assigning listen_fd_ or
// starting a thread.
ControlServer::ControlServer(Post post, CommandSet& commands, std::string path)
    : post_(std::move(post)), commands_(commands), path_(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path also needs room for the terminator, so the path must be strictly shorter than it.
    if (path_.size() >= sizeof(address.sun_path)) {
        error_ = "socket path too long: " + path_;
        return;
    }
    // A leftover socket file at the path would make bind fail, so it is unlinked first.
    std::strcpy(address.sun_path, path_.c_str());
    ::unlink(path_.c_str());
    // The listen backlog is 4, and the wake pipe is created in the same chain. If any step fails,
    // an opened socket is closed before returning.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 4) != 0 || ::pipe(wake_pipe_) != 0) {
        error_ = path_ + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    listen_fd_ = fd;
    // The acceptor starts only after listen_fd_ is set, because accept_loop polls it.
    acceptor_ = std::thread([this] { accept_loop(); });
}

ControlServer::~ControlServer() {
    if (listen_fd_ < 0) {
        return;
    }
    // The byte is never read, so the pipe stays readable and every poll on it, in the acceptor and
    // in each client, sees the wake. The acceptor is joined first so that clients_ stops growing
    // before the client threads are joined.
    char byte = 0;
    (void)!::write(wake_pipe_[1], &byte, 1);
    acceptor_.join();
    for (auto& client : clients_) {
        client.join();
    }
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
    ::unlink(path_.c_str());
}

void ControlServer::accept_loop() {
    for (;;) {
        // Waits on both the listening socket and the wake pipe; an EINTR falls through and the
        // loop polls again.
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        // A wake wins over a pending connection.
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                // Each connection gets its own thread, and the threads are joined only in the
                // destructor.
                clients_.emplace_back([this, client] { serve(client); });
            }
        }
    }
}

// pending keeps partial input, since a line may arrive in pieces or several lines in one read.
// Lines ending in "\r\n" are accepted. An empty line is still executed and gets "error: empty
// request".
void ControlServer::serve(int fd) {
    std::string pending;
    char buffer[512];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            break;
        }
        if (fds[1].revents != 0) {
            break;
        }
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            // The promise is shared with the posted action, which can still run after this thread
            // has returned on a wake.
            auto reply = std::make_shared<std::promise<std::string>>();
            auto future = reply->get_future();
            post_([this, line, reply] { reply->set_value(commands_.execute(line)); });
            // The simulation may stop before it takes the request; do not wait for ever then.
            while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
                pollfd wake = {wake_pipe_[0], POLLIN, 0};
                // A zero timeout only checks for the wake byte; it is never consumed, so the other
                // threads still see it.
                if (::poll(&wake, 1, 0) > 0) {
                    ::close(fd);
                    return;
                }
            }
            // Replies go out one line each, in the order of the requests.
            std::string text = future.get() + "\n";
            // A client may leave before its answer: that ends its connection, not the simulator.
            if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
                break;
            }
        }
    }
    ::close(fd);
}

}  // namespace control
