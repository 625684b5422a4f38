// The device information on the simulated device, from the main processor's side: the chip
// information report on the SlInfo channel and the `device_info` command in a shell session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "kernel/sim.h"
#include "ostrel/link/chip_transport.h"
#include "ostrel/link/sl_info_client.h"
#include "shell_session.h"
#include "test_support/boot.h"
#include "test_support/temp_dir.h"

namespace {

using ostrel::sl_info::Report;
using ::testing::HasSubstr;
using ::testing::Not;

// One millisecond in simulation nanoseconds, so durations read as counts: 10'000 * kMs is ten
// seconds of virtual time.
constexpr sim::Nanoseconds kMs = sim::kNsPerMs;

// A world file in a directory of its own, removed with the object; none stands for the default
// world.
class WorldFile {
  public:
    // With no JSON nothing is created, and path_ stays empty; options_for() passes it through
    // unchanged.
    explicit WorldFile(const std::optional<nlohmann::json>& world) {
        if (!world) {
            return;
        }
        directory_.emplace("ostrel_info_world");
        path_ = directory_->path() + "/world.json";
        // The ofstream is a temporary, so it is flushed and closed at the end of this statement
        // and the file is complete before any Device reads it.
        std::ofstream(path_) << world->dump();
    }
    const std::string& path() const { return path_; }

  private:
    // Optional so that a rig on the default world makes no directory at all.
    std::optional<test_support::TempDir> directory_;
    std::string path_;
};

// Only the world is set; every other device option keeps its default.
device::DeviceOptions options_for(const WorldFile& world) {
    device::DeviceOptions options;
    options.world = world.path();
    return options;
}

// One simulated device with the main processor's end of the link: a shell session and an SlInfo
// client, both on the same host link.
class InfoRig {
  public:
    explicit InfoRig(const std::optional<nlohmann::json>& world = std::nullopt)
        : world_(world), device(simulation, options_for(world_)) {
        // Every byte the shell session receives is appended to output_, which shell() clears
        // before each command and then scans for the prompt.
        session.set_output_callback([this](std::string_view bytes) { output_.append(bytes); });
    }

    // Boots and runs until the firmware announced its channels. The SlInfo channel is opened
    // only when `listen` is set: the report waits for it.
    void boot(bool listen = true) {
        // An ASSERT in a void member returns only from boot(); the calling test keeps running
        // unless it checks for the failure.
        ASSERT_TRUE(device.ok()) << device.error();
        session.open();
        if (listen) {
            sl_info.open();
        }
        auto up = [&] {
            return host.link.firmware_channel_ready(ostrel::shell::kCliChannel) &&
                   sl_info.firmware_ready();
        };
        // The boot counts as done only when both the CLI channel and the SlInfo channel are ready
        // on the firmware side, within ten virtual seconds.
        ASSERT_TRUE(test_support::boot_and_wait(simulation, device, host.link, up, 10'000 * kMs))
            << test_support::stop_report(simulation, device);
    }

    // The lambda stores each take_report() result in report, so the value that stopped the run is
    // the one returned; if none comes within `wait`, it stays nullopt.
    std::optional<Report> report(sim::Nanoseconds wait = 5'000 * kMs) {
        std::optional<Report> report;
        simulation.run_until([&] { return (report = sl_info.take_report()).has_value(); },
                             simulation.now() + wait);
        // EXPECT rather than ASSERT, so a halt is reported and the report, possibly empty, is
        // still returned.
        EXPECT_FALSE(simulation.halted()) << simulation.halt_message();
        return report;
    }

    // Types `command` and returns what the firmware printed until the prompt came back.
    std::string shell(const std::string& command) {
        const std::string prompt = "917>: ";
        // The first call spawns the shell and waits up to two seconds for its first prompt; the
        // banner is then thrown away by the clear below.
        if (!spawned_) {
            session.spawn();
            simulation.run_until([&] { return output_.find(prompt) != std::string::npos; },
                                 simulation.now() + 2000 * kMs);
            spawned_ = true;
        }
        // Cleared before typing, so output_ holds only this command's echo, its output and the new
        // prompt.
        output_.clear();
        session.type(command + "\r");
        // Done only when the last prompt comes after the first CRLF and ends the output. For
        // example, "device_info\r\n" alone has no prompt and keeps the run going, while
        // "device_info\r\n...917>: " stops it.
        auto done = [&] {
            const size_t line_end = output_.find("\r\n");
            const size_t at = output_.rfind(prompt);
            return line_end != std::string::npos && at != std::string::npos && at > line_end &&
                   at + prompt.size() == output_.size();
        };
        simulation.run_until(done, simulation.now() + 30'000 * kMs);
        // done() is checked again after the run, because run_until also returns when the 30-second
        // limit passes.
        EXPECT_TRUE(done()) << "no prompt after '" << command << "':\n" << output_;
        return output_;
    }

    // The search restarts one byte after each hit, so overlapping matches are counted: "aa" in
    // "aaa" gives 2.
    size_t log_count(const std::string& text) const {
        size_t count = 0;
        for (size_t at = device.log().find(text); at != std::string::npos;
             at = device.log().find(text, at + 1)) {
            count++;
        }
        return count;
    }

  private:
    // Declared before simulation and device, so it is constructed first; the device's initializer
    // relies on this when it reads the file through options_for(world_).
    WorldFile world_;

  public:
    sim::Simulation simulation;
    device::Device device;
    // The host link sits on the chip's usart0. It is declared after device, so the chip exists,
    // and before session and sl_info, which share host.link.
    ostrel::link::ChipLink host{simulation, device.chip().usart0()};
    ostrel::shell::ShellSession session{host.link};
    ostrel::sl_info::SlInfoClient sl_info{host.link};

  private:
    std::string output_;
    bool spawned_ = false;
};

// Returns the first property with that key. A missing key yields "<missing key>", so a failed
// EXPECT_EQ names the key instead of comparing against an empty value.
std::string value_of(const Report& report, const std::string& key) {
    for (const auto& property : report) {
        if (property.key == key) {
            return property.value;
        }
    }
    return "<missing " + key + ">";
}

// The example version record, with a build number whose high byte the text leaves out.
const nlohmann::json kExampleIdentity = {{"nwp_firmware",
                                          {{"major", 1},
                                           {"minor", 2},
                                           {"patch", 3},
                                           {"build", 0x0104},
                                           {"security", 5},
                                           {"rom_id", 0x0b},
                                           {"chip_id", 0x1c},
                                           {"customer_id", 7}}},
                                         {"boot_record",
                                          {{"ta_secure_boot_enable", true},
                                           {"ta_encrypt_firmware", 1},
                                           {"m4_encrypt_firmware", true},
                                           {"m4_fw_encryption_mode", 3},
                                           {"disable_m4_jtag", true},
                                           {"mbr_variant", 0x2c}}}};

// The report is held back while the SlInfo channel is closed: the firmware logs "Sending info" but
// not "Info sent" until the client opens, and then exactly one report arrives.
TEST(InfoSystemTest, TheReportWaitsForTheMainProcessorAndComesOnce) {
    InfoRig rig(nlohmann::json{{"identity", kExampleIdentity},
                               {"wifi", {{"mac", "02:4f:53:00:00:0a"}}},
                               {"ble", {{"address", "02:4F:53:AA:BB:01"}}}});
    // boot() still waits for sl_info.firmware_ready(), so the firmware announces its channel even
    // though the host has not opened it yet.
    rig.boot(/*listen=*/false);
    // Whatever the main processor sends on the channel is ignored.
    rig.host.link.send(ostrel::sl_info::kSlInfoChannel, std::vector<uint8_t>(259, 0x41));
    rig.simulation.run_for(3000 * kMs);
    EXPECT_THAT(rig.device.log(), HasSubstr("[SlInfo] \x1b[0mSending info ..."));
    EXPECT_THAT(rig.device.log(), Not(HasSubstr("Info sent")));

    rig.sl_info.open();
    const auto report = rig.report();
    ASSERT_TRUE(report) << rig.device.log();
    // 27 properties. Every one but the last has is_last false; the list begins with
    // sl_firmware_commit and ends with sl_mbr_variant.
    ASSERT_EQ(report->size(), 27u);
    for (size_t i = 0; i + 1 < report->size(); i++) {
        EXPECT_FALSE((*report)[i].is_last) << (*report)[i].key;
    }
    EXPECT_EQ(report->back().key, "sl_mbr_variant");
    EXPECT_EQ(report->front().key, "sl_firmware_commit");
    EXPECT_EQ(rig.sl_info.malformed(), 0u);

    // In the expected text, chip_id 0x1c and rom_id 0x0b come first as "1cb". Then come major 1,
    // minor 2, security 5, patch 3 and customer_id 7, and last the low byte of build: 0x0104 gives
    // 4.
    EXPECT_EQ(value_of(*report, "sl_nwp_firmware"), "1cb.1.2.5.3.7.4");
    EXPECT_EQ(value_of(*report, "sl_wifi_mac"), "02:4f:53:00:00:0a");
    // The world gives the address in upper case; the report prints it in lower case.
    EXPECT_EQ(value_of(*report, "sl_ble_mac"), "02:4f:53:aa:bb:01");
    EXPECT_EQ(value_of(*report, "sl_nwp_secureboot"), "true");
    EXPECT_EQ(value_of(*report, "sl_nwp_encrypt"), "ctr");
    EXPECT_EQ(value_of(*report, "sl_m4_encrypt"), "true");
    // An m4_fw_encryption_mode of 3 prints as "unknown", while disable_m4_jtag true gives
    // sl_m4_debug "false".
    EXPECT_EQ(value_of(*report, "sl_m4_encryptionmode"), "unknown");
    EXPECT_EQ(value_of(*report, "sl_m4_debug"), "false");
    EXPECT_EQ(value_of(*report, "sl_nwp_debug"), "true");
    // mbr_variant 0x2c prints as two lower-case hex digits.
    EXPECT_EQ(value_of(*report, "sl_mbr_variant"), "2c");
    EXPECT_EQ(rig.log_count("Failed to get NWP info"), 0u);
    EXPECT_THAT(rig.device.log(), HasSubstr("[SlInfo] \x1b[0mInfo sent"));

    // One report per boot.
    rig.simulation.run_for(3000 * kMs);
    // Three more virtual seconds bring no second report, and partial_properties() of 0 shows that
    // no half-received report is pending either.
    EXPECT_FALSE(rig.sl_info.take_report());
    EXPECT_EQ(rig.sl_info.partial_properties(), 0u);
    EXPECT_FALSE(rig.simulation.halted()) << rig.simulation.halt_message();
}

// The firmware tries ten times in a row; a failed read starts again from the version.
TEST(InfoSystemTest, AnNwpThatDoesNotAnswerLeavesItsValuesUnknown) {
    // identity overrides the world's NWP section; known says whether the Wi-Fi, BLE and firmware
    // values should be read successfully.
    struct Case {
        nlohmann::json identity;
        bool known;
    };
    // Nine failed reads still leave a tenth attempt that succeeds; ten failed reads use up every
    // attempt, so the values stay unknown.
    const Case cases[] = {
        {{{"nwp_responds", false}}, false},
        {{{"failed_reads", 9}}, true},
        {{{"failed_reads", 10}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity.dump());
        InfoRig rig(nlohmann::json{{"identity", c.identity}});
        rig.boot();
        const auto report = rig.report();
        ASSERT_TRUE(report) << rig.device.log();
        ASSERT_EQ(report->size(), 27u);
        for (const char* key : {"sl_wifi_mac", "sl_ble_mac", "sl_nwp_firmware"}) {
            // Each of the three keys is "unknown" exactly when the case expects the NWP to stay
            // unreadable.
            EXPECT_EQ(value_of(*report, key) == "unknown", !c.known) << key;
        }
        // The failure is logged once, however many attempts came before it.
        EXPECT_EQ(rig.log_count("[E][TekoHalInfo] \x1b[0mFailed to get NWP info"),
                  c.known ? 0u : 1u);
    }
}

// The command prints the same list, one property a line, its key padded to 30 columns.
TEST(InfoSystemTest, TheCommandPrintsEveryProperty) {
    InfoRig rig;
    rig.boot();
    const auto report = rig.report();
    ASSERT_TRUE(report) << rig.device.log();

    // The extra arguments must not change the output: it has to match the report line for line.
    const std::string out = rig.shell("device_info ignored arguments");
    std::string expected;
    for (const auto& property : *report) {
        // snprintf truncates a line longer than 511 characters, so such a property would not match
        // the firmware's output.
        char line[512];
        std::snprintf(line, sizeof(line), "%-30s: %s\r\n", property.key.c_str(),
                      property.value.c_str());
        expected += line;
    }
    // The leading CRLF anchors the list right after the echoed command line rather than somewhere
    // mid-line.
    EXPECT_THAT(out, HasSubstr("\r\n" + expected)) << out;
    EXPECT_THAT(out, HasSubstr("\r\nsl_firmware_commit            : "));
    // The default world's boot record and NWP.
    EXPECT_THAT(out, HasSubstr("sl_nwp_firmware               : 1cb.2.10.0.3.0.7\r\n"));
    EXPECT_THAT(out, HasSubstr("sl_mbr_variant                : 01\r\n"));
    EXPECT_THAT(out, HasSubstr("sl_wifi_mac                   : 02:4f:53:00:00:01\r\n"));
    EXPECT_THAT(out, HasSubstr("sl_ble_mac                    : 02:4f:53:00:00:02\r\n"));
    EXPECT_THAT(out, HasSubstr("sl_enclave_valid              : false\r\n"));
}

}  // namespace
