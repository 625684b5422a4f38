// `ostrel ble init | enable | disable | status | forget | serve`: Bluetooth LE through the Ble
// channel. `serve` plays the main processor's part for the six GATT services: it initialises them
// with values from a file, shows every value the peer writes (and acknowledges it), and sets
// values typed on standard input.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "command_context.h"
#include "ostrel/link/ble_client.h"

namespace ostrel::tool {
namespace {

using namespace std::chrono_literals;

// The handshake timeout bounds connect(). The reply timeout bounds the wait for the Ble channel,
// for command answers and for the services' Init.
constexpr auto kHandshakeTimeout = 3s;
constexpr auto kReplyTimeout = 10s;

using Values = std::map<uint16_t, std::map<uint16_t, std::vector<uint8_t>>>;

// Strips spaces, tabs, CR and LF at both ends: "  a b \n" gives "a b", and an all-blank line gives
// "".
std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return "";
    }
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// "text" with \0 \n \\ \" escapes, hex:0a0b..., or a number 0..255 (one byte).
std::optional<std::vector<uint8_t>> parse_value(const std::string& text) {
    std::vector<uint8_t> value;
    // A quoted value keeps the bytes between the quotes: "ab\0" gives 61 62 00.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        for (size_t i = 1; i + 1 < text.size(); ++i) {
            char c = text[i];
            // \0 and \n are translated and any other escaped character stands for itself. A
            // backslash right before the closing quote is kept literally, so "a\" gives the two
            // bytes a and \.
            if (c == '\\' && i + 2 < text.size()) {
                c = text[++i];
                c = c == '0' ? '\0' : c == 'n' ? '\n' : c;
            }
            value.push_back(static_cast<uint8_t>(c));
        }
        return value;
    }
    // Two hex digits per byte: hex:8008 gives 80 08. An odd digit count is refused.
    if (text.rfind("hex:", 0) == 0) {
        const std::string digits = text.substr(4);
        if (digits.size() % 2 != 0) {
            return std::nullopt;
        }
        for (size_t i = 0; i < digits.size(); i += 2) {
            char* end = nullptr;
            const std::string pair = digits.substr(i, 2);
            const unsigned long byte = std::strtoul(pair.c_str(), &end, 16);
            // strtoul must consume both characters of the pair, so hex:0g is refused.
            if (end != pair.c_str() + 2) {
                return std::nullopt;
            }
            value.push_back(static_cast<uint8_t>(byte));
        }
        return value;
    }
    char* end = nullptr;
    const unsigned long number = std::strtoul(text.c_str(), &end, 10);
    // Decimal, one byte. The empty check is needed because strtoul on "" leaves end at the
    // terminator and would accept it. "256" and "12x" are refused.
    if (text.empty() || *end != '\0' || number > 255) {
        return std::nullopt;
    }
    return std::vector<uint8_t>{static_cast<uint8_t>(number)};
}

// One "Name = value" line; false with a message when it is not one.
bool parse_assignment(const std::string& line, Values* values, std::string* error) {
    // The split is at the first '=', so a quoted value may contain '=', as in Uart Tx = "a=b".
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
        *error = "expected 'Characteristic = value'";
        return false;
    }
    const std::string name = trim(line.substr(0, equals));
    auto where = ble::find_characteristic(name);
    if (!where) {
        *error = "no characteristic '" + name + "'";
        return false;
    }
    auto value = parse_value(trim(line.substr(equals + 1)));
    if (!value) {
        *error = "a value is \"text\", hex:0a0b... or a number up to 255";
        return false;
    }
    // A max_size of 0 means no length limit.
    const uint8_t max = ble::services()[where->first].characteristics[where->second].max_size;
    if (max != 0 && value->size() > max) {
        *error = name + " takes at most " + std::to_string(max) + " bytes";
        return false;
    }
    (*values)[where->first][where->second] = *value;
    return true;
}

Values default_values() {
    Values values;
    std::string error;
    // Errors are ignored here. The Device Name value includes a trailing NUL byte, and each Rx or
    // Tx value is empty.
    for (const char* line :
         {"Device Name = \"VORN Desk\\0\"", "Appearance = hex:8008",
          "Service Changed = hex:00000000", "Serial Number = \"SIM-0001\"",
          "Hardware Revision = \"Q2\"", "Software Revision = \"1.0\"", "Battery Level = 100",
          "Battery Status = hex:000000", "Uart Rx = \"\"", "Uart Tx = \"\"",
          "Uart Cnt = hex:00000000", "HM10 Rx = \"\"", "HM10 Tx = \"\""}) {
        parse_assignment(line, &values, &error);
    }
    return values;
}

bool read_values(const std::string& path, Values* values) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "ostrel: cannot read %s\n", path.c_str());
        return false;
    }
    std::string line;
    // The number counts every line, blank and comment lines included, so error messages give the
    // true file line.
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string content = trim(line);
        if (content.empty() || content[0] == '#') {
            continue;
        }
        std::string error;
        // Reading stops at the first bad line. Lines already read stay in *values, but the caller
        // then gives up.
        if (!parse_assignment(content, values, &error)) {
            std::fprintf(stderr, "ostrel: %s:%d: %s\n", path.c_str(), number, error.c_str());
            return false;
        }
    }
    return true;
}

std::string printable(const std::vector<uint8_t>& value) {
    std::string text = "\"";
    bool binary = false;
    for (uint8_t byte : value) {
        if (byte == 0 && &byte == &value.back()) {
            continue;
        }
        // One byte outside printable ASCII switches the whole value to hex: 41 0a gives hex:410a.
        if (byte < 0x20 || byte > 0x7E) {
            binary = true;
        }
        text.push_back(static_cast<char>(byte));
    }
    if (!binary) {
        return text + "\"";
    }
    std::string hex = "hex:";
    for (uint8_t byte : value) {
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        hex += digits;
    }
    return hex;
}

std::string_view characteristic_name(uint16_t service, uint16_t characteristic) {
    const auto& table = ble::services();
    // Indices that come from the firmware may be outside the table; they print as "?".
    if (service >= table.size() || characteristic >= table[service].characteristics.size()) {
        return "?";
    }
    return table[service].characteristics[characteristic].name;
}

void print_status_report(const ble::Frame& frame) {
    auto state = ble::decode_state(frame.data);
    if (!state) {
        std::printf("status report: malformed\n");
        return;
    }
    // The address follows the status after a space only when the firmware reported one.
    std::printf("status: %s%s%s\n", std::string(ble::to_string(state->status)).c_str(),
                state->address.empty() ? "" : " ", state->address.c_str());
}

class Session {
  public:
    explicit Session(CommandContext& context) : context_(context) {}

    // Call and succeed before command(), wait() or client(); each uses connection_ or client_,
    // which stay null after a failure. The BleClient is created on the live link and then waits
    // until the firmware has opened the Ble channel.
    bool open() {
        connection_ = context_.connect(kHandshakeTimeout);
        if (!connection_) {
            return false;
        }
        client_ = std::make_unique<ble::BleClient>(connection_->link());
        client_->open();
        if (!wait([&] { return client_->firmware_ready(); }, kReplyTimeout)) {
            std::fprintf(stderr, "ostrel: the firmware has not opened the Ble channel\n");
            return false;
        }
        return true;
    }

    bool wait(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
        // The link status passed to the predicate is ignored; only the caller's condition decides.
        // The result is false if the timeout passes first.
        return connection_->wait_until([&](const link::LinkStatus&) { return condition(); },
                                       timeout);
    }

    // The answer to `command`, skipping status reports (printed).
    std::optional<ble::Frame> command(ble::SystemCommand command) {
        client_->send_system(command);
        std::optional<ble::Frame> answer;
        // Drains every queued system frame. Only a response to this command ends the wait. Status
        // reports met on the way are printed, and other frames are discarded.
        auto answered = [&] {
            while (auto frame = client_->take_system()) {
                if (frame->command == static_cast<uint8_t>(command) &&
                    frame->type == ble::FrameType::kResponse) {
                    answer = std::move(frame);
                    return true;
                }
                if (frame->command == static_cast<uint8_t>(ble::SystemCommand::kSetStatus)) {
                    print_status_report(*frame);
                }
            }
            return false;
        };
        // On timeout the answer stays empty and the caller exits with 1.
        if (!wait(answered, kReplyTimeout)) {
            std::fprintf(stderr, "ostrel: no answer to %s\n",
                         std::string(ble::to_string(command)).c_str());
        }
        return answer;
    }

    ble::BleClient& client() { return *client_; }

  private:
    CommandContext& context_;
    std::unique_ptr<link::SocketLink> connection_;
    std::unique_ptr<ble::BleClient> client_;
};

int run_simple(CommandContext& context, ble::SystemCommand command) {
    Session session(context);
    if (!session.open()) {
        return 1;
    }
    auto answer = session.command(command);
    if (!answer) {
        return 1;
    }
    switch (command) {
        case ble::SystemCommand::kEnable:
            // A successful enable carries exactly one data byte, the new status.
            if (!answer->result || answer->data.size() != 1) {
                std::printf("enable: refused (send init first)\n");
                return 1;
            }
            std::printf(
                "status: %s\n",
                std::string(ble::to_string(static_cast<ble::Status>(answer->data[0]))).c_str());
            return 0;
        case ble::SystemCommand::kGetStatus:
            print_status_report(*answer);
            return 0;
        default:
            std::printf("%s: %s\n", std::string(ble::to_string(command)).c_str(),
                        answer->result ? "ok" : "failed");
            // Init, disable and forget report only the result flag, which also sets the exit
            // status.
            return answer->result ? 0 : 1;
    }
}

// A line of standard input in `serve`: "Name = value", or "status".
void serve_line(Session& session, const std::string& line) {
    const std::string content = trim(line);
    if (content.empty()) {
        return;
    }
    if (content == "status") {
        // Only the request is sent here; the status report is printed later by the serve loop as
        // it drains system frames.
        session.client().get_status();
        return;
    }
    Values values;
    std::string error;
    if (!parse_assignment(content, &values, &error)) {
        std::printf("? %s\n", error.c_str());
        return;
    }
    for (const auto& [service, by_index] : values) {
        for (const auto& [index, value] : by_index) {
            // The value is sent at once, and the "->" echo shows what was set.
            session.client().set_value(service, index, value);
            std::printf("-> %s = %s\n", std::string(characteristic_name(service, index)).c_str(),
                        printable(value).c_str());
        }
    }
}

int run_serve(CommandContext& context, const std::string& values_path, bool enable) {
    // Defaults first, then the file, so the file's lines override single defaults and leave the
    // rest.
    Values values = default_values();
    if (!values_path.empty() && !read_values(values_path, &values)) {
        return 1;
    }
    Session session(context);
    if (!session.open()) {
        return 1;
    }
    // Only the arrival of an Init answer is checked here, not its result.
    auto init = session.command(ble::SystemCommand::kInit);
    if (!init) {
        return 1;
    }
    // The map is ordered, so services are initialised in ascending index order, each with all its
    // values.
    for (const auto& [service, by_index] : values) {
        session.client().init_service(service, by_index);
    }
    // Ready means every service index below kServiceCount has answered its Init, not only those
    // given values.
    auto all_ready = [&] {
        for (uint16_t service = 0; service < ble::kServiceCount; ++service) {
            if (!session.client().service_ready(service)) {
                return false;
            }
        }
        return true;
    };
    if (!session.wait(all_ready, kReplyTimeout)) {
        std::fprintf(stderr, "ostrel: the services did not all answer their Init\n");
        return 1;
    }
    std::printf("services ready\n");
    if (enable) {
        auto answer = session.command(ble::SystemCommand::kEnable);
        if (answer && answer->data.size() == 1) {
            std::printf(
                "status: %s\n",
                std::string(ble::to_string(static_cast<ble::Status>(answer->data[0]))).c_str());
        }
    }
    std::printf("type 'Characteristic = value' to set a value, 'status', or end the input\n");
    std::fflush(stdout);
    std::string pending;
    for (;;) {
        // Each pass drains peer writes, then status frames, then discards other service frames,
        // before waiting up to 100 ms for input.
        while (auto change = session.client().take_change()) {
            std::printf(
                "<- %s = %s\n",
                std::string(characteristic_name(change->service, change->characteristic)).c_str(),
                printable(change->value).c_str());
        }
        while (auto frame = session.client().take_system()) {
            print_status_report(*frame);
        }
        while (session.client().take_service_frame()) {
        }
        std::fflush(stdout);
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, 100) > 0) {
            char buffer[512];
            const ssize_t got = read(STDIN_FILENO, buffer, sizeof(buffer));
            // End of input or a read error ends serve with status 0.
            if (got <= 0) {
                return 0;
            }
            pending.append(buffer, static_cast<size_t>(got));
            // Input is split at newlines. A partial line waits in pending until its newline
            // arrives, and text after the last newline is not served when input ends.
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                serve_line(session, pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    }
}

}  // namespace

void add_ble_commands(CLI::App& app, CommandContext& context) {
    // Static because the option and flag bind to these variables, and the callbacks read them
    // after this function has returned.
    static std::string values_path;
    static bool enable = false;
    CLI::App* group = app.add_subcommand("ble", "Bluetooth LE: the service, its status and values");
    group->require_subcommand(1);
    struct Simple {
        const char* name;
        const char* help;
        ble::SystemCommand command;
    };
    static const Simple simple[] = {
        {"init", "create the radio side (once, before the services)", ble::SystemCommand::kInit},
        {"enable", "start advertising; prints the new status", ble::SystemCommand::kEnable},
        {"disable", "stop advertising and disconnect", ble::SystemCommand::kDisable},
        {"status", "the status and the connected peer's address", ble::SystemCommand::kGetStatus},
        {"forget", "delete the bond (disconnects its peer first)",
         ble::SystemCommand::kForgetPairing},
    };
    for (const Simple& entry : simple) {
        CLI::App* command = group->add_subcommand(entry.name, entry.help);
        const ble::SystemCommand code = entry.command;
        // The command code is captured by value. The context is captured by reference and must
        // outlive the parsed app.
        command->callback([&context, code] { context.exit_code = run_simple(context, code); });
    }
    CLI::App* serve = group->add_subcommand(
        "serve",
        "initialise the six services and show value changes both ways; lines 'Name = value' on "
        "standard input set values");
    serve
        ->add_option("--values", values_path,
                     "file of 'Characteristic = value' lines (\"text\", hex:0a0b or 0..255)")
        ->check(CLI::ExistingFile);
    serve->add_flag("--enable", enable, "start advertising once the services are ready");
    serve->callback([&context] { context.exit_code = run_serve(context, values_path, enable); });
}

}  // namespace ostrel::tool
