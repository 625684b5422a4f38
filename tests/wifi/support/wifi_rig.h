// A simulated device running the Intercom service, the TCP/IP stack and the Wi-Fi service on the
// simulated network processor, with the main processor's end of the link (the host library and
// its Wi-Fi clients) on USART0 and a recording peer on the radio.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "kernel/sim.h"
#include "ostrel/link/chip_transport.h"
#include "ostrel/link/wifi_client.h"
#include "wifi/wifi_protocol.h"
#include "wifi_radio.h"
#include "world.h"

namespace wifi_test {

inline constexpr sim::Nanoseconds kMs = sim::kNsPerMs;
inline constexpr sim::Nanoseconds kSecond = sim::kNsPerSecond;

// A world with `ssid` (WPA2, passphrase "passphrase-1") and `open_ssid` (open), quick timings.
std::string small_world(const std::string& extra_wifi_members = "");

// Frames the station put on the air, as the access point saw them.
class RecordingPeer : public nwp::RadioPeer {
  public:
    void on_radio_frame(std::span<const uint8_t> frame) override {
        frames.emplace_back(frame.begin(), frame.end());
    }
    std::vector<std::vector<uint8_t>> frames;
};

class WifiRig {
  public:
    // `world` is the text of a world file; empty: the default world.
    explicit WifiRig(const std::string& world = {}, sim::Options options = {});
    ~WifiRig();

    // Boots the device; the host's link is started first.
    void boot();
    // Runs until `condition` holds or `duration` has passed; true when it held.
    bool run_until(const std::function<bool()>& condition, sim::Nanoseconds duration);
    void run_for(sim::Nanoseconds duration);
    // Boots, and runs until the firmware has opened both Wi-Fi channels and the "wifi" record
    // exists.
    void boot_until_ready();

    // Runs `body` in a firmware thread "Test" and the simulation until it returns.
    bool run_firmware(const std::function<void()>& body, sim::Nanoseconds deadline = 60 * kSecond);

    // ---- the main processor's side ----
    // The next message of WifiControl, waiting at most `duration` of virtual time.
    std::optional<ostrel::wifi::Response> next_message(sim::Nanoseconds duration = 10 * kSecond);
    // Sends a request and returns the next message (normally its response).
    std::optional<ostrel::wifi::Response> request(ostrel::wifi::RequestType type,
                                                  sim::Nanoseconds duration = 10 * kSecond);
    std::optional<ostrel::wifi::Response> connect(const std::string& ssid,
                                                  const std::string& passphrase,
                                                  ostrel::wifi::Security security,
                                                  sim::Nanoseconds duration = 30 * kSecond);
    // Connects to the world's "Home" network and takes the response and the first link report.
    void connect_home();

    // ---- the log ----
    bool log_contains(const std::string& text) const { return log.find(text) != std::string::npos; }
    size_t log_count(const std::string& text) const;
    std::optional<sim::Nanoseconds> log_time(const std::string& text, size_t from = 0) const;

    sim::Simulation simulation;
    chip::Chip chip{simulation};
    nwp::WorldWifi world;
    std::optional<nwp::WifiRadio> radio;
    RecordingPeer peer;
    ostrel::link::ChipLink host;
    ostrel::wifi::WifiClient control{host.link};
    ostrel::wifi::WifiDataClient data{host.link};
    // Frames the firmware sent on WifiData.
    std::vector<std::vector<uint8_t>> frames_to_main_processor;
    // Every WifiBackendState published on the "wifi" record.
    std::vector<WifiBackendState> published;
    std::string log;
    bool wifi_ready = false;

  private:
    struct LogLine {
        sim::Nanoseconds at;
        size_t offset;
    };
    static void capture_log(const uint8_t* data, size_t size, void* context);
    static int32_t init_thread(void* context);
    static void record_state(const void* message, void* context);

    std::vector<LogLine> log_lines_;
};

// Ethernet frames for the radio side.
std::vector<uint8_t> ethernet_frame(const std::array<uint8_t, 6>& destination,
                                    const std::array<uint8_t, 6>& source, uint16_t ether_type,
                                    size_t payload_size, uint8_t fill = 0xA5);
inline constexpr std::array<uint8_t, 6> kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline constexpr std::array<uint8_t, 6> kPeerMac = {0x0a, 0x00, 0x00, 0x00, 0x00, 0xfe};

}  // namespace wifi_test
