// The link's corruption table on the booted firmware: each fault on the wire ends in the fatal
// link state made for it, with its log lines (and, for a corrupt frame, the dump of the frame as
// received) and nothing else: no halt, no write to flash or to the object store, and no frame
// from the firmware once the link has failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "flash_sim.h"
#include "ostrel/link/frame.h"
#include "robustness_rig.h"

namespace robustness {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A harmless message to carry the fault: RunPreset StaticColor on StatusLights.
ostrel::link::FrameBytes carrier() {
    const std::vector<uint8_t> command{0, 1, 10, 20, 30, 255};
    return ostrel::link::build_frame(3, command);
}

std::vector<uint8_t> bytes(const ostrel::link::FrameBytes& frame, size_t count = 1024) {
    return std::vector<uint8_t>(frame.begin(), frame.begin() + count);
}

struct Fault {
    const char* name;
    std::function<void(Rig&)> inject;
    const char* reason;  // the service's log line for the fatal state
    const char* dump;    // the head of the frame dump; null when none is written
};

void flip(Rig& rig, size_t offset, uint8_t mask) {
    auto frame = carrier();
    frame[offset] ^= mask;
    rig.link().send_raw(bytes(frame));
}

const Fault kFaults[] = {
    {"HeaderBitFlipped", [](Rig& rig) { flip(rig, 0, 0x04); }, "Corrupt frame received",
     "chan : 7\r\nsize : 6\r\ndata : \r\n00 01 0A 14 1E FF 00 "},
    {"PayloadBitFlipped", [](Rig& rig) { flip(rig, 4, 0x80); }, "Corrupt frame received",
     "chan : 3\r\nsize : 6\r\ndata : \r\n00 81 0A 14 1E FF 00 "},
    {"CheckBitFlipped", [](Rig& rig) { flip(rig, 1022, 0x01); }, "Corrupt frame received",
     "chan : 3\r\nsize : 6\r\ndata : \r\n00 01 0A 14 1E FF 00 "},
    // The rest of the frame never comes; the next frame fills it up.
    {"TruncatedFrame",
     [](Rig& rig) {
         rig.link().send_raw(bytes(carrier(), 600));
         rig.link().send_raw(bytes(carrier()));
     },
     "Corrupt frame received", "chan : 3\r\nsize : 6\r\ndata : \r\n00 01 0A 14 1E FF 00 "},
    // The frame before the stray byte is fine; the one after it is read one byte off.
    {"StrayByteBetweenFrames",
     [](Rig& rig) {
         rig.link().send_raw(bytes(carrier()));
         rig.link().send_raw(std::vector<uint8_t>{0x55});
         rig.link().send_raw(bytes(carrier()));
     },
     "Corrupt frame received", "chan : 85\r\nsize : 1539\r\ndata : \r\n00 00 01 0A 14 1E FF "},
    // Half a frame, then the main processor restarts and, synchronised again, sends from the start
    // of a frame.
    {"PeerRestartsMidFrame",
     [](Rig& rig) {
         rig.link().send_raw(bytes(carrier(), 512));
         rig.restart_host();
         rig.link().set_rts(false);
         rig.simulation.run_for(50 * kMs);
         rig.link().start_synchronised();
     },
     "Corrupt frame received", "chan : 3\r\nsize : 6\r\ndata : \r\n00 01 0A 14 1E FF 00 "},
    // The main processor stops reading: the next heartbeat cannot leave.
    {"CtsHeldOff", [](Rig& rig) { rig.link().set_rts(false); }, "Other side is not responding",
     nullptr},
};

class Corruption : public ::testing::TestWithParam<Fault> {};

TEST_P(Corruption, EndsInItsFatalStateAndNothingElse) {
    const Fault& fault = GetParam();
    TempDir state;
    Rig rig(state.path());
    ASSERT_TRUE(rig.boot()) << rig.device.log();
    rig.simulation.run_for(2 * kSecond);  // the start-up writes what it writes
    const auto stored_before = directory_contents(state.path());
    ASSERT_FALSE(stored_before.empty()) << "the device keeps its stores in the state directory";
    const uint32_t flash_writes = nwp::flash_command_count(nwp::FlashCommand::kWrite);
    const size_t log_start = rig.device.log().size();

    fault.inject(rig);
    ASSERT_TRUE(
        rig.device.run_until_log(fault.reason, rig.simulation.now() + 10 * kSecond, log_start))
        << rig.device.log().substr(log_start);
    ASSERT_TRUE(rig.device.run_until_log("Unrecoverable error encountered. Suspending service...",
                                         rig.simulation.now() + 100 * kMs, log_start));
    const sim::Nanoseconds failed_at = rig.simulation.now();
    rig.simulation.run_for(12 * kSecond);

    EXPECT_FALSE(rig.simulation.halted()) << rig.simulation.halt_message();
    const std::string log = rig.device.log().substr(log_start);
    if (fault.dump != nullptr) {
        EXPECT_THAT(log, HasSubstr(fault.dump));
        EXPECT_THAT(log, HasSubstr("\r\ncheck: 0x"));
    } else {
        EXPECT_THAT(log, Not(HasSubstr("chan : ")));
    }
    // The lost link is reported once, by the service that watches it, and no other error.
    EXPECT_THAT(log, HasSubstr("Intercom lost sync, signaling death"));
    for (const char* other : {"Corrupt frame received", "Other side is not responding",
                              "Failed to sync with the other side"}) {
        if (std::string(other) != fault.reason) {
            EXPECT_THAT(log, Not(HasSubstr(other)));
        }
    }
    EXPECT_FALSE(rig.firmware_sent_since(failed_at)) << "the link is parked: nothing leaves";
    EXPECT_EQ(nwp::flash_command_count(nwp::FlashCommand::kWrite), flash_writes);
    EXPECT_EQ(directory_contents(state.path()), stored_before);
}

INSTANTIATE_TEST_SUITE_P(Link, Corruption, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace robustness
