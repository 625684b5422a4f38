// The real `ostrel` commands against a real `ostrel-sim` in realtime mode: a recorded session
// (scan, connect, a shell on a pseudo-terminal, lights, a TLS signature, Wi-Fi data through
// `ostrel net`), read back by tshark with the Intercom dissector; the words the tool uses when
// things go wrong; and what the simulator leaves in its state directory. The processes run on the
// wall clock, so the waits here are theirs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kPassphrase[] = "correct horse battery";
constexpr char kPassphraseHex[] = "636f727265637420686f727365";  // "correct horse"
// An AES-256 key typed into `crypto write`: it must not show in any field of the capture.
constexpr char kTypedKey[] = "5ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7";

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, because the
// stream then supplies no characters.
std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs `command` through the shell with stderr merged into stdout, and appends "[exit N]" on its
// own line so tests can match the exit code in the same text as the output; N is -1 when the pipe
// could not open or the shell did not exit normally.
std::string capture_output(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    size_t n;
    // A null pipe skips the loop entirely; otherwise it reads until end of stream, which comes
    // when the command and everything holding its output have finished.
    while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    return output + "\n[exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "]";
}

// A process with its output in a file, stopped by a signal.
class Process {
  public:
    // Forks and execs `arguments` with stdout and stderr both going to `output_path`, which is
    // truncated first; the vector is taken by value so the emulator can be put in front of it. The
    // constructor returns at once, so the program may not have started yet.
    Process(std::vector<std::string> arguments, const std::string& output_path)
        : output_path_(output_path) {
        // Under user-mode emulation a foreign program starts through the emulator.
        if (!std::string(OSTREL_PROGRAM_EMULATOR).empty()) {
            arguments.insert(arguments.begin(), OSTREL_PROGRAM_EMULATOR);
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            std::vector<char*> argv;
            for (std::string& argument : arguments) {
                // The argv pointers point into `arguments`, which stays alive in the child until
                // execvp replaces the process image.
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            // Reached only when execvp fails; _Exit skips atexit handlers and the copied test
            // framework state, and 127 is the code the shell uses for a command it cannot run.
            std::_Exit(127);
        }
    }
    // Kills a child that is still running so a failing test leaves no tool or simulator behind;
    // after stop or wait has reaped it, pid_ is -1 and nothing is sent.
    ~Process() { stop(SIGKILL); }

    // The exit status (-1: killed by a signal).
    int stop(int signal = SIGTERM) {
        // A repeated call sends no signal and only returns the status saved by the first one.
        if (pid_ > 0) {
            ::kill(pid_, signal);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            // A process that catches the signal and exits reports its own exit code; one
            // terminated by the signal gives -1.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return status_;
    }
    // Waits for the process to end by itself, at most `timeout`.
    int wait(std::chrono::milliseconds timeout) {
        // Polls with WNOHANG every 20 ms; when the deadline passes the process is killed with
        // SIGKILL, so a timeout returns -1.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return status_;
            }
            std::this_thread::sleep_for(20ms);
        }
        return pid_ > 0 ? stop(SIGKILL) : status_;
    }
    // Read from disk on every call, so callers see the output as it grows.
    std::string output() const { return read_file(output_path_); }

  private:
    std::string output_path_;
    // -1 means there is no child left to signal or reap.
    pid_t pid_ = -1;
    // The last exit status, returned again by later calls to stop.
    int status_ = -1;
};

// Checks `condition` before looking at the clock, so an already-true condition returns true even
// with a zero timeout; otherwise it polls every 20 ms and returns false once the deadline is
// reached. Most callers here ignore the result and test the outcome themselves.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/ostrel_session_XXXXXX";
        // mkdtemp replaces the XXXXXX in place with a unique name and creates the directory with
        // mode 0700.
        path_ = ::mkdtemp(pattern);
    }
    // Removes everything a test wrote under it: state, sockets, captures and logs.
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

std::string tool(const std::string& arguments) {
    // When no emulator is configured the command simply begins with a space.
    return capture_output(std::string(OSTREL_PROGRAM_EMULATOR) + " " + OSTREL_TOOL + " " +
                          arguments);
}

// ---- the firmware's shell on a pseudo-terminal, as a terminal program uses it ----

class PtyShell {
  public:
    // Starts `ostrel shell --pty` and waits up to 10 s for it to print the pseudo-terminal path it
    // made; the path runs from "/dev/pts/" to the end of that line. If it never appears, path_
    // stays empty and attach fails.
    PtyShell(const std::string& socket, const std::string& output_path)
        : process_({OSTREL_TOOL, "--socket", socket, "shell", "--pty"}, output_path) {
        wait_for([&] { return process_.output().find("/dev/pts/") != std::string::npos; }, 10s);
        const std::string output = process_.output();
        const size_t start = output.find("/dev/pts/");
        if (start != std::string::npos) {
            path_ = output.substr(start, output.find('\n', start) - start);
        }
    }
    bool attach() {
        // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
        fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
        if (fd_ < 0) {
            return false;
        }
        // Terminal programs drop whatever was waiting when they open the line.
        ::tcflush(fd_, TCIOFLUSH);
        return true;
    }
    ~PtyShell() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Everything that arrives until `text` has (true) or 10 s have passed.
    bool read_until(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The search starts at consumed_, so text matched by an earlier call cannot satisfy a
        // later one; each "917>: " prompt must arrive anew after a command.
        while (screen_.find(text, consumed_) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            pollfd readable{fd_, POLLIN, 0};
            char buffer[1024];
            // The 100 ms poll keeps the deadline checked while nothing arrives.
            if (::poll(&readable, 1, 100) == 1) {
                const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
                if (n > 0) {
                    screen_.append(buffer, static_cast<size_t>(n));
                }
            }
        }
        // Moves past this match so the next call waits for a new occurrence, while screen_ keeps
        // every byte for the assertions.
        consumed_ = screen_.find(text, consumed_) + text.size();
        return true;
    }
    // Keys are sent as typed; commands end in "\r", the byte a terminal sends for Enter.
    void type(const std::string& keys) { (void)!::write(fd_, keys.data(), keys.size()); }
    const std::string& screen() const { return screen_; }
    Process& process() { return process_; }

  private:
    Process process_;
    std::string path_;
    int fd_ = -1;
    std::string screen_;
    // Offset in screen_ just past the last text read_until matched.
    size_t consumed_ = 0;
};

// ---- a running simulator ----

class Simulator {
  public:
    // Starts ostrel-sim with its link socket, control socket, capture and firmware log all inside
    // `directory`, then waits up to 10 s for each socket file to appear. A timeout is not an error
    // here; callers check the socket themselves.
    explicit Simulator(const std::string& directory, const std::string& mode = "realtime")
        : directory_(directory),
          process_(
              {OSTREL_SIM, "--mode", mode, "--state-dir", directory + "/state", "--link-socket",
               directory + "/state/link.sock", "--link-pcap", directory + "/simulator.pcap",
               "--log", directory + "/firmware.log", "--wait-for-link", "20"},
              directory + "/simulator.out") {
        wait_for([&] { return std::filesystem::exists(socket()); }, 10s);
        wait_for([&] { return std::filesystem::exists(control_socket()); }, 10s);
    }
    std::string socket() const { return directory_ + "/state/link.sock"; }
    std::string control_socket() const { return directory_ + "/state/control.sock"; }
    std::string capture() const { return directory_ + "/simulator.pcap"; }
    int stop() { return process_.stop(SIGTERM); }
    std::string output() const { return process_.output(); }

    // One command on the control socket, its one-line answer.
    std::string control(const std::string& command) const {
        // Opens a new connection for each command, writes the command and a newline, then reads
        // one byte at a time until a newline, 5 s of silence or the end of the stream. The newline
        // is not part of the answer, and an empty answer means no connection or no reply.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf cuts off a path longer than sun_path instead of writing past it.
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", control_socket().c_str());
        std::string answer;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            const std::string line = command + "\n";
            (void)!::write(fd, line.data(), line.size());
            char c;
            pollfd readable{fd, POLLIN, 0};
            while (::poll(&readable, 1, 5000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') {
                answer += c;
            }
        }
        ::close(fd);
        return answer;
    }

  private:
    std::string directory_;
    Process process_;
};

// ---- Wi-Fi data through `ostrel net` ----

// The host's IPv4 stack says something on the interface: an ARP request for a neighbour, which
// reaches the firmware on WifiData and comes back from the access point (it repeats group frames).
bool speak_on(const std::string& interface) {
    if (std::system(("ip addr add 192.168.77.2/24 dev " + interface + " 2>/dev/null").c_str()) !=
        0) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Port 9 is the discard port; the datagram's content does not matter, only the ARP request it
    // causes.
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.168.77.9", &to.sin_addr);
    const char hello[] = "hello";
    ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                 static_cast<socklen_t>(interface.size()));
    const bool sent =
        ::sendto(fd, hello, sizeof(hello), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) >= 0;
    ::close(fd);
    // True only means sendto accepted the datagram; whether the ARP request really passed is
    // checked in the captures.
    return sent;
}

bool can_make_tap_interfaces() {
    // A tap interface needs /dev/net/tun to open and root privileges; both are checked, and the
    // result decides whether the net step and its assertions run.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return ::geteuid() == 0;
}

// ---- reading a capture back ----

bool have_tshark() {
    return std::system("tshark --version >/dev/null 2>&1") == 0;
}

std::string tshark(const std::string& capture, const std::string& arguments) {
    // -X lua_script loads the Intercom dissector into tshark and -n turns off name resolution; the
    // script path is joined to the literal by string concatenation.
    return capture_output("tshark -n -X lua_script:" OSTREL_INTERCOM_LUA " -r " + capture + " " +
                          arguments);
}

// Every value of `field` in the frames `filter` selects, one per line.
std::string values(const std::string& capture, const std::string& filter,
                   const std::string& field) {
    // -E occurrence=a prints every occurrence of the field in a frame, not only the first; the
    // filter is put in single quotes for the shell.
    return tshark(capture, "-Y '" + filter + "' -T fields -E occurrence=a -e " + field);
}

// The session as a person would run it, one command after the other, with a monitor beside it.
struct Session {
    // Each string is one command's whole output, ending in its "[exit N]" line.
    std::string scan, status_before, connect, status_after, lights, sign, net;
    // Stays -1 when tap interfaces cannot be made and the net step is skipped.
    int net_exit = -1;
    std::string shell_screen;
    // True only when speak_on sent its datagram; the ARP assertions depend on it.
    bool wifi_data = false;
    // Wall time taken by the first `wifi status`, issued while the station is disconnected.
    std::chrono::milliseconds status_time{};
};

// Runs the commands in order against one simulator: scan, a timed status while disconnected,
// connect to Home, status again, lights, an interactive shell, a TLS signature and, where tap
// interfaces can be made, 12 s of `ostrel net`. The order matters: the second status is expected
// to report the association made by connect.
Session run_session(Simulator& simulator, const std::string& directory) {
    Session session;
    const std::string socket = "--socket " + simulator.socket();
    session.scan = tool(socket + " wifi scan");
    const auto before = std::chrono::steady_clock::now();
    session.status_before = tool(socket + " wifi status");
    session.status_time = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - before);
    session.connect = tool(socket + " wifi connect Home -p '" + std::string(kPassphrase) + "'");
    session.status_after = tool(socket + " wifi status");
    session.lights = tool(socket + " lights preset blink red");

    PtyShell shell(simulator.socket(), directory + "/shell.out");
    // Each command waits for the prompt before the next one; a read_until that times out still
    // lets the next keys go out, so a slow step shows up only in the shell_screen assertions.
    if (shell.attach() && shell.read_until("917>: ")) {
        shell.type("echo capture\r");
        shell.read_until("917>: ");
        // This key must appear neither on the monitor's screen nor in any field of either capture.
        shell.type(std::string("crypto write 0 2 5 0 32 ") + kTypedKey + "\r");
        shell.read_until("917>: ");
        shell.type("crypto gen 0 8 11 0\r");  // the device's TLS key (TlsCrypto's "device")
        shell.read_until("917>: ");
        // `exit` ends the shell session so the tool can finish on its own within the 5 s wait
        // below; otherwise wait kills it.
        shell.type("exit\r");
    }
    session.shell_screen = shell.screen();
    shell.process().wait(5s);

    // The temporary stream is flushed and closed at the end of this statement, before `tls sign`
    // reads the file.
    std::ofstream(directory + "/message.bin") << "to be signed";
    session.sign = tool(socket + " tls sign " + directory + "/message.bin");

    if (can_make_tap_interfaces()) {
        // The PID keeps the name apart between parallel runs; modulo 100000 limits it to 5 digits,
        // so "ostrelT" plus digits is at most 12 characters, within the kernel's 15-character
        // interface name limit.
        const std::string tap = "ostrelT" + std::to_string(::getpid() % 100000);
        Process net(
            {OSTREL_TOOL, "--socket", simulator.socket(), "net", "--tap", tap, "--duration", "12"},
            directory + "/net.out");
        // The interface appears under /sys/class/net once `ostrel net` has created it.
        wait_for([&] { return std::filesystem::exists("/sys/class/net/" + tap); }, 5s);
        std::this_thread::sleep_for(300ms);
        session.wifi_data = speak_on(tap);
        std::this_thread::sleep_for(1s);  // the access point repeats it to the station
        // Link reports while it runs: the station loses its access point, finds it again, and
        // loses it once more.
        simulator.control("wifi deauth");
        // Waits for the station to associate again, so the second deauth is a separate loss of
        // link while net is still running.
        wait_for([&] { return simulator.control("wifi status") == "ok associated Home"; }, 9s);
        simulator.control("wifi deauth");
        // net was started with --duration 12, so 20 s leaves it room to finish by itself; a
        // timeout kills it and gives -1.
        session.net_exit = net.wait(20s);
        session.net = net.output();
    }
    return session;
}

TEST(OstrelSession, ARealSessionIsRecordedAndDecodedWithoutItsSecrets) {
    TempDir directory;
    Simulator simulator(directory.path());
    // The simulator's constructor does not fail when its socket never appears, so this check stops
    // the test early with the simulator's output.
    ASSERT_TRUE(std::filesystem::exists(simulator.socket())) << simulator.output();
    // The monitor only watches, beside every command of the session.
    Process monitor({OSTREL_TOOL, "--socket", simulator.socket(), "link", "monitor", "--pcap",
                     directory.path() + "/monitor.pcap"},
                    directory.path() + "/monitor.out");
    // Gives the monitor time to connect before the session's first command.
    std::this_thread::sleep_for(300ms);

    const Session session = run_session(simulator, directory.path());
    // SIGINT is how a person stops the monitor; it must write its capture and exit with 0.
    EXPECT_EQ(monitor.stop(SIGINT), 0) << monitor.output();
    EXPECT_EQ(simulator.stop(), 0) << simulator.output();

    // What the commands said.
    EXPECT_THAT(session.scan, ContainsRegex("^SSID +SECURITY +RSSI\n")) << "nothing above it";
    EXPECT_THAT(session.scan, HasSubstr("Home"));
    EXPECT_THAT(session.scan, HasSubstr("[exit 0]"));
    EXPECT_THAT(session.status_before, HasSubstr("disconnected"));
    EXPECT_LT(session.status_time, 5s) << "a disconnected station is reported at once";
    EXPECT_THAT(session.connect, HasSubstr("connect Home: Ok"));
    EXPECT_THAT(session.status_after, HasSubstr("connected bssid 0a:00:00:00:00:01"));
    EXPECT_THAT(session.lights, HasSubstr("[exit 0]"));
    EXPECT_THAT(session.shell_screen, HasSubstr("Firmware version")) << "the welcome banner";
    EXPECT_THAT(session.shell_screen, HasSubstr("capture\r\n"));
    EXPECT_THAT(session.sign, HasSubstr("[exit 0]"));
    if (can_make_tap_interfaces()) {
        // Link reports came while it ran: it survived them and ran to its end.
        EXPECT_EQ(session.net_exit, 0) << session.net;
        EXPECT_THAT(session.net, HasSubstr("frames to the firmware"));
    }
    EXPECT_THAT(monitor.output(), ContainsRegex("[0-9]+ frames captured"));
    // The shell's typed key and the passphrase never reach the monitor's screen.
    EXPECT_THAT(monitor.output(), ContainsRegex("Cli\\(4\\) +[0-9]+  \\(not shown\\)"));
    EXPECT_THAT(monitor.output(),
                Not(ContainsRegex("(Cli\\(4\\)|Wifi\\(1\\)) +[0-9]+  [0-9a-f]{2}")));

    // The command assertions above still count when the decoding part is skipped.
    if (!have_tshark()) {
        GTEST_SKIP() << "tshark is not installed (scripts/bootstrap installs it)";
    }
    // The simulator's own capture and the monitor's capture must decode the same way.
    for (const std::string& capture : {simulator.capture(), directory.path() + "/monitor.pcap"}) {
        SCOPED_TRACE(capture);
        EXPECT_THAT(values(capture, "intercom.direction == 1", "intercom.wifi.scan.ssid"),
                    HasSubstr("Home"));
        // 21 is the length of kPassphrase ("correct horse battery"): the capture may carry the
        // length but not the text.
        EXPECT_THAT(values(capture, "intercom.wifi.type == 2 && intercom.direction == 0",
                           "intercom.wifi.passphrase_length"),
                    HasSubstr("21"));
        EXPECT_THAT(values(capture, "intercom.direction == 0", "intercom.cli.text"),
                    HasSubstr("echo capture"));
        EXPECT_THAT(values(capture, "intercom.direction == 1", "intercom.cli.text"),
                    HasSubstr("capture"));
        EXPECT_THAT(values(capture, "intercom.lights.command", "intercom.lights.preset"),
                    HasSubstr("4"));
        EXPECT_THAT(values(capture, "intercom.tls.type == 1 && intercom.direction == 1",
                           "intercom.tls.status"),
                    HasSubstr("0"));
        // The ARP request goes from host to firmware (direction 0) and, as the access point
        // repeats it, back again (direction 1), both on channel 2; opcode 1 is an ARP request.
        if (session.wifi_data) {
            EXPECT_THAT(
                values(capture, "intercom.channel == 2 && intercom.direction == 0", "arp.opcode"),
                HasSubstr("1"));
            EXPECT_THAT(
                values(capture, "intercom.channel == 2 && intercom.direction == 1", "arp.opcode"),
                HasSubstr("1"));
        }
        // No secret in any field, the raw ones included.
        const std::string details = tshark(capture, "-V");
        EXPECT_THAT(details, Not(HasSubstr("correct horse")));
        EXPECT_THAT(details, Not(HasSubstr(kPassphraseHex)));
        EXPECT_THAT(details, Not(HasSubstr(std::string(kTypedKey).substr(0, 24))));
        // These raw byte fields print as hex, so only the hex forms of the secrets are searched
        // for.
        const std::string raw = tshark(capture, "-T fields -e intercom.payload -e intercom.unused");
        EXPECT_THAT(raw, Not(HasSubstr(kPassphraseHex)));
        EXPECT_THAT(raw, Not(HasSubstr(std::string(kTypedKey).substr(0, 24))));
    }
}

// ---- the tool's words ----

TEST(OstrelWords, UsageErrorsAreNamedAndExitWithTwo) {
    const std::string unknown = tool("frobnicate");
    EXPECT_THAT(unknown, HasSubstr("unknown command 'frobnicate'"));
    EXPECT_THAT(unknown, HasSubstr("[exit 2]"));
    const std::string unknown_below = tool("wifi frob");
    EXPECT_THAT(unknown_below, HasSubstr("ostrel wifi: unknown command 'frob'"));
    // The error for an unknown subcommand also lists the valid ones, such as "scan".
    EXPECT_THAT(unknown_below, HasSubstr("scan"));
    EXPECT_THAT(unknown_below, HasSubstr("[exit 2]"));
    const std::string watch = tool("link status --watch 0");
    // A zero watch interval is a usage error that names the option.
    EXPECT_THAT(watch, HasSubstr("--watch"));
    EXPECT_THAT(watch, HasSubstr("must be a number of seconds above 0"));
    EXPECT_THAT(watch, HasSubstr("[exit 2]"));
    EXPECT_THAT(tool("--help"), HasSubstr("[exit 0]"));
}

TEST(OstrelWords, AMissingSimulatorIsNamedOnceWithTheWayOut) {
    // A path that cannot exist, so every command finds no simulator.
    const std::string path = "/nonexistent-ostrel/link.sock";
    for (const char* command : {"wifi scan", "link monitor", "shell"}) {
        const std::string output = tool("--socket " + path + " " + command);
        SCOPED_TRACE(command);
        EXPECT_THAT(output, HasSubstr("no simulator at " + path));
        // find and rfind agree only when the path appears exactly once, since HasSubstr above
        // already requires it at least once.
        EXPECT_EQ(output.find(path), output.rfind(path)) << output;
        EXPECT_THAT(output, HasSubstr("OSTREL_STATE_DIR"));
        EXPECT_THAT(output, HasSubstr("[exit 1]"));
    }
}

// ---- the state directory ----

mode_t permissions(const std::string& path) {
    // If stat fails, the zeroed struct gives 0; the 07777 mask drops the file-type bits and keeps
    // the permission, setuid, setgid and sticky bits.
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// In fast mode the tools answer in wall time while the firmware's clock would jump ahead: the
// link's two-second handshake budget was gone before the tool's answer, and a control client
// that left before its answer took the simulator down with it (SIGPIPE).
TEST(OstrelSimFastMode, ToolsOnTheSocketsWorkAsInRealtime) {
    TempDir directory;
    Simulator simulator(directory.path(), "fast");
    const std::string socket = "--socket " + simulator.socket();
    // Even in fast mode the link handshake must complete before the tool reports.
    EXPECT_THAT(tool(socket + " link status"), HasSubstr("ready (handshake done)"));
    // Twenty clients send "time" and close without reading the answer; the control query below
    // checks that the simulator is still alive and answering afterwards.
    for (int i = 0; i < 20; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s",
                      simulator.control_socket().c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            (void)!::write(fd, "time\n", 5);
        }
        ::close(fd);
    }
    EXPECT_THAT(simulator.control("time"), StartsWith("ok "));
    EXPECT_THAT(tool(socket + " wifi connect Home -p '" + std::string(kPassphrase) + "'"),
                HasSubstr("connect Home: Ok"));
    EXPECT_THAT(tool(socket + " wifi status"), HasSubstr("connected"));
    EXPECT_EQ(simulator.stop(), 0) << simulator.output();
}

TEST(OstrelSimState, TheStateIsPrivateAndTheLogGrowsByBoot) {
    TempDir directory;
    const std::string state = directory.path() + "/nested/state";
    const std::string log = directory.path() + "/firmware.log";
    // --run-for 1 makes each boot end by itself instead of waiting for a signal.
    const std::string command = std::string(OSTREL_PROGRAM_EMULATOR) + " " + OSTREL_SIM +
                                " --run-for 1 --state-dir " + state + " --log " + log;
    for (int boot = 0; boot < 2; ++boot) {
        // umask 000 takes away any masking, so the 0700 and 0600 modes checked below must come
        // from the simulator itself.
        EXPECT_THAT(capture_output("umask 000; " + command), HasSubstr("[exit 0]"));
    }
    // The nested parent directories did not exist beforehand, so the simulator must also create
    // them.
    EXPECT_EQ(permissions(state), 0700u);
    for (const auto& entry : std::filesystem::directory_iterator(state)) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(permissions(entry.path()), 0600u) << entry.path();
        }
    }
    // Two boots on the same state directory must leave a count of 2.
    EXPECT_EQ(read_file(state + "/boot_count"), "2\n");
    const std::string text = read_file(log);
    size_t boots = 0;
    // Counts the boot banners, each search resuming one character past the previous hit.
    for (size_t at = text.find("===== ostrel-sim boot"); at != std::string::npos;
         at = text.find("===== ostrel-sim boot", at + 1)) {
        ++boots;
    }
    EXPECT_EQ(boots, 2u) << "appended, one line per boot";
}

}  // namespace
