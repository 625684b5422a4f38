/*
 * Builds the rig that the key tests share and supplies their firmware hooks. Each KeysRig starts
 * the NWP's stores from its state directory and a keyless world file before the Device is built,
 * then boot() opens the shell session and the backup and TLS clients and runs until all of them
 * and the object store are up. shell(), backup() and tls() each clear stale output, send one
 * request and advance the simulation until a reply arrives or time runs out. parse_hex_lines() and
 * to_hex() convert between key bytes and the text the crypto command reads and writes.
 */
#include "keys_rig.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "flash_world.h"
#include "teko/core/record.h"
#include "test_support/boot.h"

// ---- entries of system_applications.list that the test supplies ----

void keys_test_nwp_up() {
    // Static, so the pointer handed to teko_record_create stays valid after this function returns.
    static int nwp_up = 0;
    teko_record_create("wifi", &nwp_up);
}

namespace keys_test {

namespace {

// A world without a "keys" section: each test provisions exactly the keys it needs.
const std::string& keyless_world() {
    // Built once per process by the lambda. The process id in the name keeps concurrent test
    // processes apart, and every rig in one process reuses the same file.
    static const std::string path = [] {
        std::string file = std::filesystem::temp_directory_path() /
                           ("ostrel_keys_world_" + std::to_string(getpid()) + ".json");
        // The JSON has no "keys" section at all.
        std::ofstream(file) << R"({"description": "an empty key store"})";
        return file;
    }();
    return path;
}

// Called from KeysRig's initializer for device, so storage_start() runs before the Device
// constructor, whatever state_dir holds.
device::DeviceOptions device_options(const std::string& state_dir) {
    // The NWP's stores start before the device: a fresh one, or the one the directory keeps.
    nwp::storage_start(state_dir);
    device::DeviceOptions options;
    options.state_dir = state_dir;
    options.world = keyless_world();
    return options;
}

}  // namespace

// Members are initialized in declaration order: simulation, device, host, and then the session and
// both clients, all on host.link.
KeysRig::KeysRig(const std::string& state_dir, sim::Options options)
    : simulation(options),
      device(simulation, device_options(state_dir)),
      host(simulation, device.chip().usart0()) {
    session.set_output_callback([this](std::string_view bytes) { output_.append(bytes); });
}

// All three host-side clients are opened before the boot, so that their channels can become ready
// while the firmware starts.
void KeysRig::boot() {
    session.open();
    backup_client.open();
    tls_client.open();
    auto up = [&] {
        return host.link.firmware_channel_ready(ostrel::shell::kCliChannel) &&
               backup_client.firmware_ready() && tls_client.firmware_ready() &&
               device.log().find(test_support::kObjectStoreOpenLine) != std::string::npos;
    };
    ASSERT_TRUE(test_support::boot_and_wait(simulation, device, host.link, up, 10'000 * kMs))
        << test_support::stop_report(simulation, device);
}

void KeysRig::run_for(sim::Nanoseconds duration) {
    simulation.run_for(duration);
    // A halt stops only this helper through the ASSERT; the message carries the device log for
    // diagnosis.
    ASSERT_FALSE(simulation.halted()) << simulation.halt_message() << "\n" << device.log();
}

std::string KeysRig::shell(const std::string& command) {
    const std::string prompt = "917>: ";
    if (!spawned_) {
        session.spawn();
        simulation.run_until([&] { return output_.find(prompt) != std::string::npos; },
                             simulation.now() + 2000 * kMs);
        spawned_ = true;
    }
    // Discards the banner and any earlier output, so the prompt check below sees only this
    // command.
    output_.clear();
    session.type(command + "\r");
    // The command's output ends when the prompt comes back after the echoed line.
    auto done = [&] {
        size_t line_end = output_.find("\r\n");
        if (line_end == std::string::npos) {
            return false;
        }
        size_t at = output_.rfind(prompt);
        return at != std::string::npos && at > line_end && at + prompt.size() == output_.size();
    };
    simulation.run_until(done, simulation.now() + 30'000 * kMs);
    EXPECT_TRUE(done()) << "no prompt after '" << command << "':\n" << output_;
    return output_;
}

// Stale packets are drained first, so the result holds only replies to this request. The run then
// lasts the whole wait rather than stopping at the first packet, because a read reply spans many
// packets.
std::vector<ostrel::keys::Packet> KeysRig::backup(const std::vector<uint8_t>& request,
                                                  sim::Nanoseconds wait) {
    while (backup_client.take()) {
    }
    backup_client.send_raw(request);
    run_for(wait);
    std::vector<ostrel::keys::Packet> packets;
    while (auto packet = backup_client.take()) {
        packets.push_back(std::move(*packet));
    }
    return packets;
}

std::optional<ostrel::tls::Response> KeysRig::tls(const std::vector<uint8_t>& request,
                                                  sim::Nanoseconds wait) {
    while (tls_client.take()) {
    }
    tls_client.send_raw(request);
    // Unlike backup(), this stops at the first pending response; with none within `wait`, take()
    // yields nothing.
    simulation.run_until([&] { return tls_client.pending() > 0; }, simulation.now() + wait);
    return tls_client.take();
}

// Lines without an 8-digit offset, such as metadata, RET lines or upper-case hex, are skipped, and
// an optional trailing \r is allowed. Each matched group is "xx " triples: for "30 82 ", i = 0 and
// 3 give 0x30 and 0x82, and i = 6 fails the check 8 < 7.
std::vector<uint8_t> parse_hex_lines(const std::string& text) {
    std::vector<uint8_t> bytes;
    static const std::regex line(R"(^[0-9a-f]{8}: ((?:[0-9a-f]{2} )+)\r?$)");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string one = text.substr(start, end - start);
        std::smatch match;
        if (std::regex_match(one, match, line)) {
            std::string hex = match[1];
            for (size_t i = 0; i + 2 < hex.size() + 1; i += 3) {
                bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
            }
        }
        // After the last line, start passes text.size() and ends the loop; without a trailing
        // newline, the last line still runs to the end of the text.
        start = end + 1;
    }
    return bytes;
}

// Lower-case, high nibble first, two digits per byte: 0x1e gives "1e". An empty vector gives an
// empty string.
std::string to_hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

}  // namespace keys_test
