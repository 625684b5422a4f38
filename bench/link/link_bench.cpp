// Payload throughput of the Intercom in virtual time, against what the wire allows: 11,250,000
// baud, 10 bits per byte, and a whole 1024-byte frame for every message of up to 1019 bytes.
#include <chrono>
#include <cstdio>
#include <vector>

#include "intercom/intercom.h"
#include "intercom_rig.h"
#include "ostrel/link/frame.h"
#include "teko/core/common.h"

namespace {

using link_test::IntercomRig;
using ostrel::link::kFrameSize;

constexpr sim::Nanoseconds kMs = sim::kNsPerMs;
constexpr double kWireBytesPerSecond = 11'250'000.0 / 10.0;
constexpr IntercomChannelId kChannel = IntercomChannelIdWifiData;
constexpr size_t kMessages = 3000;

struct Result {
    const char* direction;
    size_t message_size;
    double payload_per_second;  // from the first message's arrival to the last one's
    double wall_seconds;
};

// Every message costs a whole kFrameSize frame on the wire, so the payload limit is the byte rate
// scaled by message_size / kFrameSize: a 32-byte message in a 1024-byte frame allows 1,125,000 ×
// 32 / 1024 = 35,156 B/s.
double wire_limit(size_t message_size) {
    return kWireBytesPerSecond * static_cast<double>(message_size) / kFrameSize;
}

// Messages that arrived after the first, over the time since the first arrived.
double rate(const std::vector<sim::Nanoseconds>& arrivals, size_t message_size) {
    // The first arrival only starts the clock, so arrivals.size() - 1 messages count: 3000
    // arrivals of 32 bytes over 0.1 s give 2999 × 32 / 0.1 = 959,680 B/s.
    const double seconds = static_cast<double>(arrivals.back() - arrivals.front()) / 1e9;
    return static_cast<double>((arrivals.size() - 1) * message_size) / seconds;
}

Result firmware_to_host(size_t message_size) {
    const auto wall_start = std::chrono::steady_clock::now();
    // Static so that the capture-free boot lambda, run on the firmware side, can read the message
    // size; it is set before each rig is built.
    static size_t size;
    size = message_size;
    IntercomRig rig;
    std::vector<sim::Nanoseconds> arrivals;
    // The host stamps each whole message with virtual time as it arrives.
    rig.host.link.open_channel(kChannel, [&](std::span<const uint8_t> /*payload*/) {
        arrivals.push_back(rig.simulation.now());
    });
    rig.host.link.start();
    rig.boot([] {
        IntercomChannel* channel =
            intercom_channel_open(link_test::open_intercom(), kChannel, nullptr, nullptr);
        static uint8_t message[kIntercomFrameDataSize];
        for (size_t i = 0; i < kMessages; ++i) {
            // Waits without limit, so a sender that finds no room waits rather than giving up;
            // only the first size bytes of the zeroed buffer go out.
            intercom_tx(channel, message, size, TekoWaitForever);
        }
    });
    // Stops when all kMessages have arrived or after 60 s of virtual time, whichever comes first.
    rig.run_until([&] { return arrivals.size() == kMessages; }, 60'000 * kMs);
    return {"firmware -> host", message_size, rate(arrivals, message_size),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count()};
}

Result host_to_firmware(size_t message_size) {
    const auto wall_start = std::chrono::steady_clock::now();
    // Static for the capture-free firmware callback, and cleared because it outlives each call,
    // which runs once per message size.
    static std::vector<sim::Nanoseconds> arrivals;
    arrivals.clear();
    IntercomRig rig;
    rig.host.link.start();
    rig.boot([] {
        intercom_channel_open(
            link_test::open_intercom(), kChannel,
            [](const void*, size_t, void*) {
                arrivals.push_back(sim::Simulation::current()->now());
            },
            nullptr);
    });
    // Sending starts only once the host sees the firmware's end of the channel ready, waiting up
    // to 1 s of virtual time.
    rig.run_until([&] { return rig.host.link.firmware_channel_ready(kChannel); }, 1000 * kMs);
    const std::vector<uint8_t> message(message_size);
    for (size_t i = 0; i < kMessages; ++i) {
        rig.host.link.send(kChannel, message);
    }
    rig.run_until([&] { return arrivals.size() == kMessages; }, 60'000 * kMs);
    return {"host -> firmware", message_size, rate(arrivals, message_size),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count()};
}

}  // namespace

int main() {
    std::printf("Intercom payload throughput, %zu messages each, in virtual time\n", kMessages);
    std::printf(
        "(wire limit: 11,250,000 baud, 10 bits per byte, one 1024-byte frame per message)\n\n");
    std::printf("%-18s %8s %16s %16s %7s %9s\n", "direction", "message", "payload B/s",
                "wire limit B/s", "ratio", "wall s");
    // Each direction runs with a full-size message and with a 32-byte one; the ratio column is the
    // measured payload rate over wire_limit.
    for (auto run : {firmware_to_host, host_to_firmware}) {
        for (size_t size : {kIntercomFrameDataSize, size_t{32}}) {
            const Result result = run(size);
            std::printf("%-18s %8zu %16.0f %16.0f %7.4f %9.2f\n", result.direction,
                        result.message_size, result.payload_per_second, wire_limit(size),
                        result.payload_per_second / wire_limit(size), result.wall_seconds);
        }
    }
    return 0;
}
