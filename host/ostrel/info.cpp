// `ostrel info`: the chip information report. The firmware sends it once per boot, as soon as a
// main processor listens on its channel; the tool keeps the last one it received next to the link
// socket and shows that copy when the firmware has nothing more to send.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "command_context.h"
#include "ostrel/link/sl_info_client.h"

namespace ostrel::tool {
namespace {

using namespace std::chrono_literals;

// Bounds only the connection and handshake; the separate --wait bounds how long the report itself
// is awaited once connected.
constexpr auto kHandshakeTimeout = 3s;
constexpr const char* kKeptReportName = "sl_info.bin";

// The kept copy sits beside the socket, so "x/link.sock" gives "x/sl_info.bin"; a bare "link.sock"
// has an empty parent and gives "sl_info.bin" in the current directory.
std::filesystem::path kept_report_path(const std::string& socket_path) {
    return std::filesystem::path(socket_path).parent_path() / kKeptReportName;
}

// A missing or unopenable file gives nullopt; otherwise the whole file is read and whatever
// decode_report makes of those bytes is returned as is.
std::optional<sl_info::Report> load_report(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    // The extra parentheses round the first iterator keep this from parsing as a function
    // declaration.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    return sl_info::decode_report(bytes);
}

// Written aside and renamed, so that a reader never sees half a report.
bool keep_report(const std::filesystem::path& path, const sl_info::Report& report) {
    // Errors go to error_code instead of throwing; a failure to create the directory is not
    // checked here because opening the temporary file then fails and the function returns false.
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    // For "x/sl_info.bin" the temporary file is "x/sl_info.bin.new".
    const std::filesystem::path temporary = path.string() + ".new";
    {
        // Truncating overwrites a leftover temporary file from an earlier attempt that failed.
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        const auto bytes = sl_info::encode_report(report);
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        // A failed open or write returns before the rename, so the previous kept copy stays as it
        // was.
        if (!file) {
            return false;
        }
    }
    // The rename replaces an existing kept copy in one step; its error, not an exception, decides
    // the result.
    std::filesystem::rename(temporary, path, error);
    return !error;
}

// Outcome of one listening session: report is set only for a complete report, partial counts the
// properties of one left unfinished, and malformed counts messages the client rejected.
struct Received {
    std::optional<sl_info::Report> report;
    size_t partial = 0;
    uint64_t malformed = 0;
};

// The linked flag tells run_info apart from "connected but nothing arrived", since both leave
// report empty.
Received receive_report(CommandContext& context, std::chrono::milliseconds wait, bool* linked) {
    Received received;
    auto connection = context.connect(kHandshakeTimeout);
    *linked = connection != nullptr;
    if (!connection) {
        return received;
    }
    sl_info::SlInfoClient client(connection->link());
    // The client is opened before polling starts so that the firmware sees a listener and sends
    // its report.
    client.open();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Stops at the first complete report, at the deadline, or when the socket closes; with --wait
    // 0 the deadline is already reached and no polling happens.
    while (!received.report && std::chrono::steady_clock::now() < deadline &&
           connection->transport().connected()) {
        // The predicate never holds, so this only runs the link for up to 50 ms before take_report
        // is checked again.
        connection->wait_until([](const link::LinkStatus&) { return false; }, 50ms);
        received.report = client.take_report();
    }
    // Both counters are read even after a complete report, so malformed messages are still
    // reported.
    received.partial = client.partial_properties();
    received.malformed = client.malformed();
    return received;
}

int run_info(CommandContext& context, double wait_seconds) {
    // Truncates to whole milliseconds: 2.5 s gives 2500 ms, 0.0004 s gives 0.
    const auto wait = std::chrono::milliseconds(static_cast<int64_t>(wait_seconds * 1000));
    const std::filesystem::path kept = kept_report_path(context.socket_path);
    bool linked = false;
    const Received received = receive_report(context, wait, &linked);
    // A failed connection ends with exit 1 and no message of its own here.
    if (!linked) {
        return 1;
    }
    // The warning goes out whether or not a report was also received.
    if (received.malformed > 0) {
        std::fprintf(stderr, "ostrel: %llu malformed SlInfo messages ignored\n",
                     static_cast<unsigned long long>(received.malformed));
    }
    if (received.report) {
        std::fputs(sl_info::format_report(*received.report).c_str(), stdout);
        // Only a freshly received report is kept; failing to keep it still leaves the exit code at
        // 0.
        if (!keep_report(kept, *received.report)) {
            std::fprintf(stderr, "ostrel: could not keep the report in %s\n", kept.c_str());
        }
        return 0;
    }
    // An unfinished report fails rather than falling back to the kept copy.
    if (received.partial > 0) {
        std::fprintf(stderr, "ostrel: the report stopped after %zu properties\n", received.partial);
        return 1;
    }
    // Reached only when nothing arrived at all: the kept copy stands in and the note goes to
    // stderr so stdout holds the report alone.
    const auto saved = load_report(kept);
    if (!saved) {
        std::fprintf(stderr,
                     "ostrel: no report from the firmware within %.1f s, and none kept in %s\n",
                     wait_seconds, kept.c_str());
        return 1;
    }
    std::fprintf(stderr,
                 "ostrel: the firmware sends its report once per boot; showing the one kept in "
                 "%s\n",
                 kept.c_str());
    std::fputs(sl_info::format_report(*saved).c_str(), stdout);
    return 0;
}

}  // namespace

void add_info_commands(CLI::App& app, CommandContext& context) {
    // Options live as long as the parsed command line, which is the whole run.
    static double wait_seconds = 3;

    // The static default of 3 is what capture_default_str shows in the help.
    CLI::App* info = app.add_subcommand(
        "info", "the chip information report (sent once per boot; later calls show the kept copy)");
    info->add_option("--wait", wait_seconds, "seconds to wait for the firmware's report")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    // The callback reads wait_seconds when it runs, after parsing has stored the --wait value.
    info->callback([&context] { context.exit_code = run_info(context, wait_seconds); });
}

}  // namespace ostrel::tool
