#include "booted_firmware.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ostrel/link/matter_client.h"

namespace fuzz {
namespace {

constexpr sim::Nanoseconds kMs = sim::kNsPerMs;
constexpr size_t kLogKept = 64 * 1024;
// Every channel the firmware opens; the fuzzer's side announces them all, so that nothing the
// firmware sends waits for an announcement.
constexpr uint8_t kChannels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
constexpr uint8_t kMatterChannel = 8;
// A firmware that takes no byte for this long has stopped reading the link: the next input
// would only pile up behind it.
constexpr sim::Nanoseconds kStallLimit = 30'000 * kMs;
// After the last input of a replay: long enough for the firmware's own timeouts to act on it.
constexpr sim::Nanoseconds kFinishTime = 40'000 * kMs;
// Heartbeats leave every 5 s while the link lives.
constexpr sim::Nanoseconds kHeartbeatLimit = 11'000 * kMs;
// Log lines that only a dead link writes.
constexpr const char* kFatalLines[] = {
    "Unrecoverable error encountered",
    "Corrupt frame received",
    "Other side is not responding",
    "Failed to sync with the other side",
};

device::DeviceOptions device_options(FILE* log_stream) {
    device::DeviceOptions options;
    options.world = OSTREL_FUZZ_WORLD;
    options.log_output = log_stream;
    options.keep_log = false;
    return options;
}

}  // namespace

BootedFirmware& BootedFirmware::get() {
    // Never destroyed: libFuzzer leaves through exit(), and the simulation's threads must not be
    // torn down under a running fuzzer.
    static BootedFirmware* firmware = [] {
        auto* created = new BootedFirmware();
        created->boot();
        return created;
    }();
    return *firmware;
}

BootedFirmware::BootedFirmware()
    : log_stream_(fopencookie(this, "w", {nullptr, &BootedFirmware::log_write, nullptr, nullptr})),
      device_(simulation_, device_options(log_stream_)),
      host_(simulation_, device_.chip().usart0()) {
    setvbuf(log_stream_, nullptr, _IOLBF, 0);
}

ssize_t BootedFirmware::log_write(void* cookie, const char* data, size_t size) {
    static_cast<BootedFirmware*>(cookie)->on_log(data, size);
    return static_cast<ssize_t>(size);
}

void BootedFirmware::on_log(const char* data, size_t size) {
    const size_t searched_from = log_.size() > 64 ? log_.size() - 64 : 0;
    log_.append(data, size);
    for (const char* line : kFatalLines) {
        if (log_.find(line, searched_from) != std::string::npos) {
            link_failed_ = true;
        }
    }
    if (log_.size() > 2 * kLogKept) {
        log_.erase(0, log_.size() - kLogKept);
    }
}

std::string BootedFirmware::log_tail() const {
    std::fflush(log_stream_);
    return log_.size() > 8192 ? log_.substr(log_.size() - 8192) : log_;
}

void BootedFirmware::boot() {
    if (!device_.ok()) {
        fail("the fuzzing world does not load: " + device_.error());
    }
    for (uint8_t channel : kChannels) {
        // What the firmware sends is read and forgotten; only its health matters here.
        host_.link.open_channel(channel, [](std::span<const uint8_t>) {});
    }
    host_.link.start();
    device_.boot();
    // The Matter device waits a few seconds for its start-up data once it has opened its channel.
    simulation_.run_until([&] { return host_.link.firmware_channel_ready(kMatterChannel); },
                          simulation_.now() + 20'000 * kMs);
    const auto initialization = ostrel::matter::encode_initialization(1, "Q2 rev 1", {});
    host_.link.send(kMatterChannel, *initialization);
    auto up = [&] {
        for (uint8_t channel : kChannels) {
            if (!host_.link.firmware_channel_ready(channel)) {
                return false;
            }
        }
        return host_.link.status().heartbeats_seen > 0;
    };
    simulation_.run_until(up, simulation_.now() + 20'000 * kMs);
    if (!up()) {
        fail("the firmware did not come up");
    }
    // Let the start-up settle (the storage service, the first link reports) before the inputs.
    simulation_.run_for(2000 * kMs);
    check_health("start-up");
}

void BootedFirmware::send(uint8_t channel, std::span<const uint8_t> message) {
    host_.link.send(channel, message);
    settle(2 * kMs);
}

void BootedFirmware::send_frame(uint8_t channel, std::span<const uint8_t> payload) {
    const ostrel::link::FrameBytes frame = ostrel::link::build_frame(channel, payload);
    host_.link.send_raw(frame);
    settle(2 * kMs);
}

void BootedFirmware::settle(sim::Nanoseconds extra) {
    chip::Uart& uart = device_.chip().usart0();
    const sim::Nanoseconds limit = simulation_.now() + kStallLimit;
    simulation_.run_until(
        [&] { return uart.peer_pending() == 0 || simulation_.halted() || link_failed_; }, limit);
    if (uart.peer_pending() != 0 && !simulation_.halted() && !link_failed_) {
        fail("the firmware stopped reading the link (" + std::to_string(uart.peer_pending()) +
             " bytes waiting)");
    }
    simulation_.run_for(extra);
    check_health("an input");
}

void BootedFirmware::check_health(const char* after) {
    if (simulation_.halted()) {
        fail(std::string("the firmware halted after ") + after + ": " + simulation_.halt_message());
    }
    if (link_failed_) {
        fail(std::string("the firmware's link failed after ") + after);
    }
    const ostrel::link::LinkStatus status = host_.link.status();
    if (status.state != ostrel::link::LinkState::kReady) {
        fail("the main processor's end of the link failed: " + status.failure);
    }
    if (status.heartbeats_seen != heartbeats_) {
        heartbeats_ = status.heartbeats_seen;
        last_heartbeat_at_ = simulation_.now();
    } else if (simulation_.now() - last_heartbeat_at_ > kHeartbeatLimit) {
        fail("the firmware stopped sending heartbeats");
    }
}

void BootedFirmware::finish() {
    settle(kFinishTime);
}

void BootedFirmware::fail(const std::string& reason) {
    std::fprintf(stderr, "==== firmware log (tail) ====\n%s\n==== fuzz: %s ====\n",
                 log_tail().c_str(), reason.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace fuzz

// A replay ends with the firmware still healthy some time after its last input: a halt a little
// later than the input would otherwise go unseen.
extern "C" void ostrel_fuzz_after_replay() {
    fuzz::BootedFirmware::get().finish();
}
