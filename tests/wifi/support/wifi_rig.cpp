/*
 * Runs the firmware's Wi-Fi and Intercom services inside a simulation against a simulated radio
 * built from a world description, and drives them from the main-processor side over control and
 * data channels. The constructor reads the world, resets the heap and attaches the radio; boot
 * starts the host link and the simulated kernel, whose init thread starts a test runner thread,
 * the Intercom and Wifi services and the network, then subscribes to Wi-Fi state and sets
 * wifi_ready. run_until and run_for advance simulated time, request, connect and next_message send
 * on the control channel and wait for its next response, and run_firmware runs a test body on the
 * firmware's own thread by raising a spare interrupt. Log output is stored with the simulated time
 * of each chunk, so log_time can turn a piece of text into a time.
 */
#include "wifi_rig.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "intercom/intercom.h"
#include "kernel/cpu.h"
#include "kernel/kernel.h"
#include "network/network.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/memmgr.h"
#include "teko/core/pubsub.h"
#include "teko/core/record.h"
#include "teko/core/thread.h"
#include "teko/teko.h"
#include "teko_hal/memory.h"
#include "teko_hal/platform.h"
#include "wifi/wifi.h"

namespace wifi_test {
namespace {

// A spare interrupt through which the controller wakes the firmware's test thread.
constexpr uint32_t kRunnerIrq = 75;

// Shared between the rig and the firmware's test thread: body points to the caller's function only
// for the length of run_firmware, and done is set by the thread after each wake.
struct Runner {
    KernelSemaphore block;
    KernelSemaphore* wake = nullptr;
    const std::function<void()>* body = nullptr;
    bool done = false;
};
// A single global, since the interrupt handler receives no context.
Runner runner;

void runner_irq() {
    bool woken = false;
    // Giving the semaphore from the interrupt wakes the test thread, and the yield switches to it
    // straight away when that woke a thread that should run now.
    kernel_semaphore_give_from_isr(runner.wake, &woken);
    kernel_yield_from_isr(woken);
}

int32_t runner_thread(void* /*context*/) {
    for (;;) {
        kernel_semaphore_take(runner.wake, kKernelWaitForever);
        // A wake with no body still sets done.
        if (runner.body != nullptr) {
            (*runner.body)();
        }
        runner.done = true;
    }
}

// Empty text loads the default world through World::load(""), otherwise the text is parsed under
// the name "test"; a failure to parse or to read the "wifi" section throws invalid_argument
// carrying the error.
nwp::WorldWifi read_world(const std::string& text) {
    std::string error;
    auto world =
        text.empty() ? nwp::World::load("", &error) : nwp::World::parse(text, "test", &error);
    nwp::WorldWifi wifi;
    if (!world || !nwp::read_world_wifi(world->section("wifi"), &wifi, &error)) {
        throw std::invalid_argument(error);
    }
    return wifi;
}

}  // namespace

// extra_wifi_members is pasted just after not_found_ms's comma and before "access_points", so a
// non-empty value must be members that each end in a comma, for example "\"x\": 1,".
std::string small_world(const std::string& extra_wifi_members) {
    return R"({"wifi": {"scan_ms": 1500, "association_ms": 400, "not_found_ms": 1000,)" +
           extra_wifi_members + R"(
        "access_points": [
          {"ssid": "Home", "bssid": "0a:00:00:00:00:01", "channel": 6, "security": "wpa2",
           "passphrase": "passphrase-1", "rssi": -45},
          {"ssid": "Cafe", "bssid": "0a:00:00:00:00:02", "channel": 1, "security": "open",
           "rssi": -70},
          {"ssid": "Corp", "bssid": "0a:00:00:00:00:03", "channel": 11,
           "security": "wpa2-enterprise", "rssi": -80}
        ]}})";
}

WifiRig::WifiRig(const std::string& world_text, sim::Options options)
    : simulation(options), world(read_world(world_text)), host(simulation, chip.usart0()) {
    // The heap is reset before the radio and the channels are created, so nothing left by an
    // earlier rig is still counted.
    memmgr_heap_reset();
    teko_hal_memory_set_heap_track_mode(TekoHalMemoryHeapTrackModeNone);
    radio.emplace(simulation, world);
    radio->attach(&peer);
    control.open();
    // Every frame the firmware sends to the main processor is copied, since the span is only valid
    // during the callback.
    data.open([this](std::span<const uint8_t> frame) {
        frames_to_main_processor.emplace_back(frame.begin(), frame.end());
    });
}

WifiRig::~WifiRig() {
    // Detaches the peer so the radio keeps no pointer to this rig's peer once it is destroyed.
    radio->detach(&peer);
}

void WifiRig::capture_log(const uint8_t* data, size_t size, void* context) {
    auto* rig = static_cast<WifiRig*>(context);
    // Each chunk records the simulated time and its starting offset in log, so log_lines_ stays
    // sorted by offset.
    rig->log_lines_.push_back({rig->simulation.now(), rig->log.size()});
    rig->log.append(reinterpret_cast<const char*>(data), size);
}

void WifiRig::record_state(const void* message, void* context) {
    auto* rig = static_cast<WifiRig*>(context);
    // Each published state is copied, since the message is only valid during the callback.
    rig->published.push_back(*static_cast<const WifiBackendState*>(message));
}

int32_t WifiRig::init_thread(void* context) {
    auto* rig = static_cast<WifiRig*>(context);
    teko_hal_init();
    runner.wake = kernel_semaphore_create_binary_static(&runner.block);
    cpu_irq_set_handler(kRunnerIrq, runner_irq);
    cpu_irq_set_priority(kRunnerIrq, 0xE0);
    cpu_irq_enable(kRunnerIrq);
    // The test thread starts before the services, so run_firmware can be used as soon as the
    // firmware is ready.
    teko_thread_start(teko_thread_alloc_ex("Test", 8192, runner_thread, nullptr));

    TekoThread* intercom = teko_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
    teko_thread_set_appid(intercom, "intercom");
    teko_thread_start(intercom);
    TekoThread* wifi = teko_thread_alloc_service("WifiSrv", 4096, wifi_srv, nullptr);
    teko_thread_set_appid(wifi, "wifi");
    teko_thread_start(wifi);
    network_on_system_start();
    auto* pubsub = static_cast<TekoPubSub*>(teko_record_open(kWifiRecordName));
    teko_pubsub_subscribe(pubsub, record_state, rig);
    // Set only after the subscription, so states published after the rig sees wifi_ready are
    // recorded.
    rig->wifi_ready = true;
    teko_background();
}

void WifiRig::boot() {
    host.link.start();
    simulation.boot([this] {
        teko_init();
        teko_log_set_level(TekoLogLevelTrace);
        teko_log_add_handler({capture_log, this});
        teko_hal_init_early();
        teko_thread_start(teko_thread_alloc_ex("Init", 1024, init_thread, this));
        teko_run();
        // Reached only if teko_run returns, which is treated as a fatal error.
        teko_crash("Kernel is Dead");
    });
}

void WifiRig::boot_until_ready() {
    boot();
    // Ready means the Wifi service has started and both channels report the firmware ready, within
    // 10 s of simulated time.
    run_until([this] { return wifi_ready && control.firmware_ready() && data.firmware_ready(); },
              10 * kSecond);
}

bool WifiRig::run_until(const std::function<bool()>& condition, sim::Nanoseconds duration) {
    // An already-true condition costs no simulated time; afterwards the condition is checked
    // again, as the simulation may have stopped at the deadline.
    if (condition()) {
        return true;
    }
    simulation.run_until(condition, simulation.now() + duration);
    return condition();
}

void WifiRig::run_for(sim::Nanoseconds duration) {
    simulation.run_for(duration);
}

bool WifiRig::run_firmware(const std::function<void()>& body, sim::Nanoseconds deadline) {
    runner.body = &body;
    runner.done = false;
    // The interrupt is raised from inside the simulation at the current time, so the body runs on
    // the firmware's test thread, not on the caller's.
    simulation.schedule_after(0, [] { cpu_irq_set_pending(kRunnerIrq); });
    const bool done = run_until([] { return runner.done; }, deadline);
    runner.body = nullptr;
    return done;
}

std::optional<ostrel::wifi::Response> WifiRig::next_message(sim::Nanoseconds duration) {
    // Also stops when the simulation halts, so a crashed firmware does not use up the whole
    // duration; take then returns whatever is queued, or nothing.
    run_until([this] { return control.pending() > 0 || simulation.halted(); }, duration);
    return control.take();
}

std::optional<ostrel::wifi::Response> WifiRig::request(ostrel::wifi::RequestType type,
                                                       sim::Nanoseconds duration) {
    control.request(type);
    return next_message(duration);
}

std::optional<ostrel::wifi::Response> WifiRig::connect(const std::string& ssid,
                                                       const std::string& passphrase,
                                                       ostrel::wifi::Security security,
                                                       sim::Nanoseconds duration) {
    // A connect the control channel refuses gives nullopt without running the simulation.
    if (!control.connect(ssid, passphrase, security)) {
        return std::nullopt;
    }
    return next_message(duration);
}

// A successful connect yields an Ok response followed by a BackendInfo link report; anything else
// throws with the firmware log attached.
void WifiRig::connect_home() {
    auto response = connect("Home", "passphrase-1", ostrel::wifi::Security::kWpa2);
    if (!response || response->type != ostrel::wifi::RequestType::kConnect ||
        response->status != ostrel::wifi::Status::kOk) {
        throw std::runtime_error("connecting to Home failed:\n" + log);
    }
    auto report = next_message();
    if (!report || report->type != ostrel::wifi::RequestType::kBackendInfo) {
        throw std::runtime_error("no link report after connecting:\n" + log);
    }
}

size_t WifiRig::log_count(const std::string& text) const {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        count++;
    }
    return count;
}

// Finds the first occurrence at or after `from` and returns the time of the last chunk starting at
// or before it, the chunk that holds it. Example: chunks at offsets 0 and 50 with text found at 60
// give the second chunk's time.
std::optional<sim::Nanoseconds> WifiRig::log_time(const std::string& text, size_t from) const {
    const size_t found = log.find(text, from);
    if (found == std::string::npos) {
        return std::nullopt;
    }
    std::optional<sim::Nanoseconds> at;
    for (const LogLine& line : log_lines_) {
        if (line.offset > found) {
            break;
        }
        at = line.at;
    }
    return at;
}

std::vector<uint8_t> ethernet_frame(const std::array<uint8_t, 6>& destination,
                                    const std::array<uint8_t, 6>& source, uint16_t ether_type,
                                    size_t payload_size, uint8_t fill) {
    // A 14-byte header (destination in bytes 0–5, source in 6–11, ether type in 12–13) followed by
    // payload_size bytes of `fill`.
    std::vector<uint8_t> frame(14 + payload_size, fill);
    std::copy(destination.begin(), destination.end(), frame.begin());
    std::copy(source.begin(), source.end(), frame.begin() + 6);
    // The ether type is big-endian: 0x0806 gives bytes 0x08, 0x06.
    frame[12] = static_cast<uint8_t>(ether_type >> 8);
    frame[13] = static_cast<uint8_t>(ether_type);
    return frame;
}

}  // namespace wifi_test
