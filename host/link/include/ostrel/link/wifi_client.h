// The Wi-Fi channels from the main processor's side: WifiControl (1) with its 100-byte requests
// and 1016-byte responses and link reports, and WifiData (2), which carries one Ethernet frame per
// message. Written apart from the firmware's structures on purpose, so that each side checks the
// other.
//
// A message on the link is at most 1019 bytes, so a WifiData frame is too: the main processor's
// interface MTU on this channel is at most 1005 (1019 less the 14-byte Ethernet header).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ostrel/link/link.h"

namespace ostrel::wifi {

inline constexpr uint8_t kControlChannel = 1;
inline constexpr uint8_t kDataChannel = 2;
inline constexpr size_t kRequestSize = 100;
inline constexpr size_t kResponseSize = 1016;
inline constexpr size_t kMaxSsidLength = 32;
inline constexpr size_t kMaxPassphraseLength = 63;
inline constexpr size_t kMaxScanResults = 28;
inline constexpr size_t kMaxFrameLength = 1019;
inline constexpr size_t kEthernetHeaderLength = 14;
inline constexpr size_t kMaxMtu = kMaxFrameLength - kEthernetHeaderLength;

enum class RequestType : uint8_t {
    kInit = 0,
    kScan = 1,
    kConnect = 2,
    kDisconnect = 3,
    kBackendInfo = 4,  // the firmware's unsolicited link reports
    kForget = 5,
    kDeinit = 6,
};

enum class Status : uint8_t {
    kOk = 0,
    kError = 1,
    kTimeout = 2,
    kAlreadyConnected = 3,
    kAlreadyDisconnected = 4,
    kScanNotPossible = 5,
    kAccessPointNotFound = 6,
    kAuthenticationFailed = 7,
    kConfigurationFailed = 8,
};

enum class Security : uint8_t {
    kOpen = 0,
    kWpa = 1,
    kWpa2 = 2,
    kWep = 3,
    kWpaWpa2Mixed = 4,
    kWpa3 = 5,
    kWpa3Transition = 6,
    kUnsupported = 7,
};

enum class BackendState : uint8_t {
    kDisconnected = 0,
    kConnected = 1,
    kReconnecting = 2,
};

std::string request_name(RequestType type);
std::string status_name(Status status);
std::string security_name(Security security);
std::string state_name(BackendState state);
// "open", "wpa", "wpa2", "wep", "wpa-wpa2", "wpa3", "wpa3-transition" (any case).
std::optional<Security> security_from_name(std::string_view name);
std::string format_mac(const std::array<uint8_t, 6>& mac);

struct Network {
    std::string ssid;
    Security security = Security::kOpen;
    uint8_t rssi = 0;  // the NWP's byte: the signal's magnitude in dBm
};

struct LinkInfo {
    BackendState state = BackendState::kDisconnected;
    std::array<uint8_t, 6> bssid{};
    int32_t rssi = 0;  // dBm
    uint16_t channel = 0;
};

// One message of the WifiControl channel from the firmware.
struct Response {
    RequestType type = RequestType::kInit;
    Status status = Status::kOk;
    std::array<uint8_t, 6> hw_address{};  // Init
    std::vector<Network> networks;        // Scan
    LinkInfo link;                        // BackendInfo
    std::vector<uint8_t> raw;             // the whole message
};

// Null when `bytes` is not a 1016-byte response or holds values outside the protocol.
std::optional<Response> decode_response(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode_request(RequestType type);
// Null when the SSID is empty or longer than 32 bytes or the passphrase longer than 63.
std::optional<std::vector<uint8_t>> encode_connect(std::string_view ssid,
                                                   std::string_view passphrase, Security security);

// Requests and what the firmware sends back. Messages are kept in arrival order until taken.
class WifiClient {
  public:
    explicit WifiClient(link::Link& link) : link_(link) {}
    // The link stops calling back into a client that has gone.
    ~WifiClient();

    // Announces the channel to the firmware and starts collecting its messages.
    void open();
    bool firmware_ready() const;

    void request(RequestType type);
    // False (nothing sent) when encode_connect refuses the arguments.
    bool connect(std::string_view ssid, std::string_view passphrase, Security security);
    // Bytes as they are, for tests of the firmware's input checks.
    void send_raw(std::span<const uint8_t> bytes);

    std::optional<Response> take();
    size_t pending() const;
    uint64_t malformed() const;
    // Called on the link's context after every message (for waiters on other threads).
    void set_observer(std::function<void()> observer);

  private:
    void on_message(std::span<const uint8_t> bytes);

    link::Link& link_;
    bool opened_ = false;
    mutable std::mutex mutex_;
    std::deque<Response> messages_;
    uint64_t malformed_ = 0;
    std::function<void()> observer_;
};

// Ethernet frames over WifiData.
class WifiDataClient {
  public:
    using FrameCallback = std::function<void(std::span<const uint8_t> frame)>;

    explicit WifiDataClient(link::Link& link) : link_(link) {}
    ~WifiDataClient() { close(); }

    // Announces the channel; `on_frame` runs on the link's context for every frame.
    void open(FrameCallback on_frame);
    // `on_frame` is not called once this returns.
    void close();
    bool firmware_ready() const;
    // False (nothing sent) for a frame above 1019 bytes, which would cross as two messages, or
    // below an Ethernet header.
    bool send(std::span<const uint8_t> frame);

  private:
    link::Link& link_;
    bool opened_ = false;
};

// ---- a TAP interface on the WifiData channel ----

struct TapSettings {
    std::string name = "ostrel0";
    std::array<uint8_t, 6> mac{};  // the station's, from the Init response
    unsigned mtu = kMaxMtu;
    // The firmware's own IPv6 stack answers on the station's address; the host's must stay out.
    bool disable_ipv6 = true;
};

// Creates and configures the interface (address, MTU, IPv6 off, up); returns the descriptor or
// -1 with `error` set. Needs CAP_NET_ADMIN.
int open_configured_tap(const TapSettings& settings, std::string* error);

// Carries frames between a TAP interface and WifiData: the host's IP stack plays the main
// processor's.
class TapBridge {
  public:
    // Runs a function on the link's context (for an in-process link, a simulation event); empty:
    // call the link directly (a socket link may be used from any thread).
    using Post = std::function<void(std::function<void()>)>;

    TapBridge(link::Link& link, TapSettings settings, Post post = {});
    ~TapBridge();
    TapBridge(const TapBridge&) = delete;
    TapBridge& operator=(const TapBridge&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    bool firmware_ready() const { return data_.firmware_ready(); }

    uint64_t to_firmware() const { return to_firmware_; }
    uint64_t from_firmware() const { return from_firmware_; }
    // Frames the host sent above the channel's limit (its MTU was raised by hand).
    uint64_t too_large() const { return too_large_; }

  private:
    void io_loop();

    WifiDataClient data_;
    TapSettings settings_;
    Post post_;
    std::string error_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<uint64_t> to_firmware_{0};
    std::atomic<uint64_t> from_firmware_{0};
    std::atomic<uint64_t> too_large_{0};
    std::thread io_thread_;
};

}  // namespace ostrel::wifi
