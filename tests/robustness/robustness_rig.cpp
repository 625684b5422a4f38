/*
 * Builds a simulated device whose usart0 is wired to a host-side link, and records the firmware's
 * frames while record_frames is set. boot opens the served channels, takes the firmware through
 * the Matter start-up handshake, and waits until every served channel is ready and the object
 * store has opened. firmware_sent_since then answers from the recorded frames. directory_contents
 * snapshots a state directory so that stores can be compared before and after.
 */
#include "robustness_rig.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "flash_world.h"
#include "ostrel/link/matter_client.h"
#include "teko/core/log.h"
#include "test_support/boot.h"

namespace robustness {

// Maps each regular file's path to its full bytes and skips directories, so two snapshots are
// equal only when the same files hold the same bytes.
std::map<std::string, std::string> directory_contents(const std::string& path) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) {
            std::ifstream file(entry.path(), std::ios::binary);
            contents[entry.path().string()] = std::string((std::istreambuf_iterator<char>(file)),
                                                          std::istreambuf_iterator<char>());
        }
    }
    return contents;
}

namespace {

device::DeviceOptions options_for(const std::string& state_dir, const std::string& world) {
    device::DeviceOptions options;
    options.state_dir = state_dir;
    options.world = world;
    return options;
}

}  // namespace

Rig::Rig(const std::string& state_dir, const std::string& world)
    : device(simulation, options_for(state_dir, world)) {
    attach_host();
}

void Rig::attach_host() {
    // The old link is destroyed before the new one is built on the same usart0.
    host_.reset();
    host_ = std::make_unique<ostrel::link::ChipLink>(simulation, device.chip().usart0());
    host_->link.set_frame_observer([this](ostrel::link::Direction direction,
                                          const ostrel::link::FrameBytes& frame,
                                          sim::Nanoseconds at) {
        // Only frames from the firmware are kept, and only while record_frames is set; the host's
        // own frames never count.
        if (direction != ostrel::link::Direction::kFromFirmware || !record_frames) {
            return;
        }
        const ostrel::link::FrameView view = ostrel::link::view_frame(frame);
        frames_.push_back({at, view.channel, {view.payload.begin(), view.payload.end()}});
    });
}

void Rig::restart_host() {
    // A restart is a fresh host link; frames already recorded stay in frames_.
    attach_host();
}

bool Rig::boot() {
    if (!device.ok()) {
        return false;
    }
    for (uint8_t channel : kServedChannels) {
        host_->link.open_channel(channel, [this, channel](std::span<const uint8_t> payload) {
            if (on_message) {
                on_message(channel, payload);
            }
        });
    }
    // The firmware waits only 5 s for the Matter start-up data: it goes out as soon as it can.
    test_support::boot_and_wait(
        simulation, device, host_->link,
        [&] { return host_->link.firmware_channel_ready(kMatterChannel); }, 20 * kSecond);
    host_->link.send(kMatterChannel, *ostrel::matter::encode_initialization(1, "Q2 rev 1", {}));
    auto up = [&] {
        for (uint8_t channel : kServedChannels) {
            if (!host_->link.firmware_channel_ready(channel)) {
                return false;
            }
        }
        // Channels alone are not enough: the object store's open line must also appear in the log,
        // or boot reports failure.
        return device.log().find(test_support::kObjectStoreOpenLine) != std::string::npos;
    };
    const bool ready = test_support::run_until_ready(simulation, up, 20 * kSecond);
    if (quiet_log) {
        // The firmware's level is a plain setting; between runs the test owns the device.
        teko_log_set_level(TekoLogLevelWarn);
    }
    return ready;
}

// A frame stamped exactly at since counts, so a frame sent at the moment of failure makes this
// true.
bool Rig::firmware_sent_since(sim::Nanoseconds since) const {
    for (const FirmwareFrame& frame : frames_) {
        if (frame.at >= since) {
            return true;
        }
    }
    return false;
}

}  // namespace robustness
