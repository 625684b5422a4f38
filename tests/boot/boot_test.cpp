// Boots the firmware's main on the simulated device and reads what start-up logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/device.h"
#include "kernel/sim.h"
#include "teko/applications.h"
#include "teko/core/log.h"
#include "teko/core/memmgr.h"
#include "version/version.h"

// Every byte the log handlers see, from teko_init on (the link wraps teko_log_init).
namespace {
// Points at the string of the boot_log call in progress and is null outside it, so anything logged
// between boots is dropped.
std::string* log_tap = nullptr;
// Appends each chunk as raw bytes, so the captured text keeps its colour escapes and CRLFs exactly
// as the handlers received them.
void tap(const uint8_t* data, size_t size, void* /*context*/) {
    if (log_tap != nullptr) {
        log_tap->append(reinterpret_cast<const char*>(data), size);
    }
}
}  // namespace

extern "C" void __real__Z13teko_log_initv();
extern "C" void __wrap__Z13teko_log_initv() {
    // The real init runs first, then the tap is added as one more handler, so it receives every
    // line logged after that point.
    __real__Z13teko_log_initv();
    teko_log_add_handler({tap, nullptr});
}

namespace {

// This is simulated time, not wall-clock time.
constexpr sim::Nanoseconds kBootDeadline = 10 * sim::kNsPerSecond;

std::string boot_log() {
    std::string log;
    log_tap = &log;
    // Resetting the heap before each simulation lets two boots in one process start from the same
    // state, which BootIsDeterministic relies on.
    memmgr_heap_reset();
    sim::Simulation simulation;
    device::Device device(simulation, {});
    device.boot();
    // Stops as soon as the last start-up line reaches the tap, or at the deadline; callers check
    // for that line themselves.
    simulation.run_until([&] { return log.find("Startup complete\r\n") != std::string::npos; },
                         kBootDeadline);
    // Detaches before the local string is destroyed, so the handler never writes through a stale
    // pointer.
    log_tap = nullptr;
    return log;
}

// The log line prefix after the tick stamp.
std::string prefix(const char* colour, char letter, const char* tag) {
    // For example, prefix(info, 'I', "Ostrel") yields " \x1b[0;32m[I][Ostrel] \x1b[0m"; the
    // leading space separates it from the tick.
    return std::string(" ") + colour + "[" + letter + "][" + tag + "] \x1b[0m";
}

bool is_tick(const std::string& text) {
    // Empty text is rejected, so a line that directly follows a CRLF, or starts the log, has no
    // tick stamp.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Finds each line (the text after its tick stamp) in this order, each starting a line with a
// tick stamp no earlier than the previous one's.
void expect_lines_in_order(const std::string& log, const std::vector<std::string>& lines) {
    size_t at = 0;
    unsigned long previous_tick = 0;
    for (const auto& line : lines) {
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        // The CRLF before the match ends the previous line; for "\r\n1234 \x1b..." the text
        // between it and the match is "1234".
        const size_t line_start = log.rfind("\r\n", found);
        const size_t begin = line_start == std::string::npos ? 0 : line_start + 2;
        const std::string tick = log.substr(begin, found - begin);
        ASSERT_TRUE(is_tick(tick)) << "no tick stamp before: " << line;
        EXPECT_GE(std::stoul(tick), previous_tick) << line;
        previous_tick = std::stoul(tick);
        // The next search starts after this match, which enforces the order.
        at = found + line.size();
    }
}

TEST(BootTest, MainPrintsTheBannerAndStartsEveryServiceAndHook) {
    const std::string log = boot_log();
    ASSERT_THAT(log, ::testing::HasSubstr("Startup complete\r\n"));

    const char* info = "\x1b[0;32m";
    const char* debug = "\x1b[0;34m";
    const Version* own = version_get();
    std::vector<std::string> lines = {
        prefix(info, 'I', "Ostrel") + "\r\n\tFirmware version:\t" + own->version +
            "\r\n\tBuild date:\t\t" + own->build_date + "\r\n\tGit Commit:\t\t" + own->git_hash +
            " (0)" + (own->build_is_dirty ? " (dirty)" : "") + "\r\n\tGit Branch:\t\t" +
            own->git_branch + "\r\n",
        prefix(info, 'I', "Ostrel") + "Boot mode 0\r\n",
        prefix(info, 'I', "SvcStartup") + "Starting " + std::to_string(OSTREL_SERVICES_COUNT) +
            " services\r\n",
    };
    // Expects one debug line per OSTREL_SERVICES entry, in table order.
    for (size_t i = 0; i < OSTREL_SERVICES_COUNT; ++i) {
        lines.push_back(prefix(debug, 'D', "SvcStartup") + "Starting service " +
                        OSTREL_SERVICES[i].name + "\r\n");
    }
    lines.push_back(prefix(info, 'I', "SvcStartup") + "Running " +
                    std::to_string(OSTREL_ON_SYSTEM_START_COUNT) + " startup hooks\r\n");
    lines.push_back(prefix(info, 'I', "Ostrel") + "Startup complete\r\n");
    expect_lines_in_order(log, lines);
}

TEST(BootTest, BootIsDeterministic) {
    const std::string first = boot_log();
    const std::string second = boot_log();
    ASSERT_THAT(first, ::testing::HasSubstr("Startup complete\r\n"));
    // The two logs must be byte-for-byte equal, tick stamps included.
    EXPECT_EQ(first, second);
}

}  // namespace
