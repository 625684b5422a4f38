// The simulator's control interface: a Unix socket with a line protocol through which people and
// tests drive the board and the world (press a button, turn the knob, read the LED...).
//
// Each request is one line of words; each reply is one line starting with "ok" or "error:".
// Commands run inside the simulation (as events), so they see and change the model consistently.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"

namespace control {

using Words = std::vector<std::string>;
// Runs in the simulation; returns the reply line ("ok ...", or "error: ...").
using Handler = std::function<std::string(const Words& arguments)>;

struct Command {
    std::string usage;
    std::string help;
    Handler handler;
};

// The commands, usable without a socket (tests call execute() directly between runs).
class CommandSet {
public:
    void add(const std::string& name, Command command);
    // Forgets every command (before a new boot's device adds its own).
    void clear() { commands_.clear(); }
    std::string execute(const std::string& line);
    std::string help() const;

private:
    std::map<std::string, Command> commands_;
};

// The board and simulator commands every device has.
void add_board_commands(CommandSet& commands, device::Device& device);
// The world's Wi-Fi: access points on and off the air, link losses, module states.
void add_wifi_commands(CommandSet& commands, nwp::WifiRadio& radio);
// The world's Bluetooth LE centrals: scan, connect, pair, read, write, subscribe, and their log.
void add_ble_commands(CommandSet& commands, nwp::BleController& controller);

class ControlServer {
public:
    // Listens on `path` (an existing socket file is replaced).
    ControlServer(sim::Simulation& simulation, CommandSet& commands, std::string path);
    // `post` carries each request into whichever simulation runs the firmware at the time.
    using Post = std::function<void(std::function<void()>)>;
    ControlServer(Post post, CommandSet& commands, std::string path);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;
    bool listening() const { return listen_fd_ >= 0; }
    const std::string& error() const { return error_; }

private:
    void accept_loop();
    void serve(int fd);

    Post post_;
    CommandSet& commands_;
    std::string path_;
    std::string error_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::thread acceptor_;
    std::vector<std::thread> clients_;
};

std::vector<std::string> split_words(const std::string& line);

}  // namespace control
