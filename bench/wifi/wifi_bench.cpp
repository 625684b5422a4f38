// Throughput of the Wi-Fi data path in virtual time for 1000-byte frames, in both directions:
// from the radio through the firmware to the main processor, and back. The limit is the link's:
// 11,250,000 baud, 10 bits per byte, a whole 1024-byte Intercom frame per Ethernet frame. The
// radio is faster than that, so the link is what a perfect bridge would reach.
#include <chrono>
#include <cstdio>
#include <vector>

#include "wifi_rig.h"

namespace {

using wifi_test::kMs;
using wifi_test::kSecond;
using wifi_test::WifiRig;

constexpr size_t kFrameLength = 1000;
constexpr size_t kFrames = 2000;
constexpr size_t kIntercomFrameSize = 1024;
constexpr double kLinkFramesPerSecond = 11'250'000.0 / 10.0 / kIntercomFrameSize;
// Frames the radio side keeps waiting in the NWP at most, so that none is lost to a full queue.
constexpr size_t kInFlight = 8;

struct Result {
    const char* direction;
    size_t delivered;
    double seconds;
};

double frames_per_second(const Result& result) {
    return static_cast<double>(result.delivered - 1) / result.seconds;
}

std::vector<uint8_t> frame_for(const std::array<uint8_t, 6>& destination, size_t index) {
    auto frame = wifi_test::ethernet_frame(destination, wifi_test::kPeerMac, 0x0800,
                                           kFrameLength - 14, static_cast<uint8_t>(index));
    return frame;
}

Result radio_to_main_processor(WifiRig& rig) {
    rig.frames_to_main_processor.clear();
    std::vector<sim::Nanoseconds> arrivals;
    rig.data.open([&](std::span<const uint8_t>) { arrivals.push_back(rig.simulation.now()); });
    size_t offered = 0;
    // The radio side tops up its frames every 100 µs while fewer than kInFlight wait.
    std::function<void()> top_up = [&] {
        const auto& counters = rig.radio->counters();
        while (offered < kFrames &&
               offered - counters.frames_received - counters.frames_not_delivered < kInFlight) {
            rig.radio->send_to_station(frame_for(rig.radio->mac(), offered++));
        }
        if (offered < kFrames) {
            rig.simulation.schedule_after(100'000, top_up);
        }
    };
    top_up();
    rig.run_until([&] { return arrivals.size() == kFrames; }, 60 * kSecond);
    return {"radio -> main processor", arrivals.size(),
            static_cast<double>(arrivals.back() - arrivals.front()) / 1e9};
}

Result main_processor_to_radio(WifiRig& rig) {
    rig.peer.frames.clear();
    std::vector<sim::Nanoseconds> arrivals;
    struct Counter : nwp::RadioPeer {
        void on_radio_frame(std::span<const uint8_t>) override { arrivals->push_back(sim->now()); }
        std::vector<sim::Nanoseconds>* arrivals;
        sim::Simulation* sim;
    } counter;
    counter.arrivals = &arrivals;
    counter.sim = &rig.simulation;
    rig.radio->attach(&counter);
    for (size_t i = 0; i < kFrames; ++i) {
        rig.data.send(frame_for(wifi_test::kPeerMac, i));
    }
    rig.run_until([&] { return arrivals.size() == kFrames; }, 60 * kSecond);
    rig.radio->detach(&counter);
    return {"main processor -> radio", arrivals.size(),
            static_cast<double>(arrivals.back() - arrivals.front()) / 1e9};
}

void print(const Result& result) {
    const double fps = frames_per_second(result);
    std::printf(
        "%-24s %5zu of %zu frames of %zu bytes: %7.1f frames/s, %6.3f MB/s, %5.1f %% of "
        "the link's %.1f frames/s\n",
        result.direction, result.delivered, kFrames, kFrameLength, fps, fps * kFrameLength / 1e6,
        100.0 * fps / kLinkFramesPerSecond, kLinkFramesPerSecond);
}

}  // namespace

int main() {
    const auto wall_start = std::chrono::steady_clock::now();
    WifiRig rig(wifi_test::small_world(R"("echo_group_frames": false,)"));
    rig.boot_until_ready();
    rig.connect_home();
    print(radio_to_main_processor(rig));
    print(main_processor_to_radio(rig));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    std::printf("(virtual time; %.1f s of wall time)\n", wall);
    return 0;
}
