/*
 * Encodes and decodes the fixed-size messages of the Wi-Fi control channel, sends them over a
 * link::Link, and bridges the data channel to a Linux TAP interface. WifiClient opens the control
 * channel, and the channel callback decodes each incoming message into a Response queue guarded by
 * mutex_. A message that fails to decode only increments malformed_; in both cases the observer is
 * then called. WifiDataClient carries whole Ethernet frames on the data channel. TapBridge creates
 * and configures the TAP device, writes frames from the firmware into it, and runs an io thread
 * that reads frames from the interface and sends them to the firmware, either directly or through
 * the post callback.
 */
#include "ostrel/link/wifi_client.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace ostrel::wifi {
namespace {

// Offsets of the wire format.
constexpr size_t kTypeOffset = 0;
// A response is the type byte at 0, the status byte at 1, and a type-specific body from offset 4.
constexpr size_t kStatusOffset = 1;
constexpr size_t kUnionOffset = 4;
constexpr size_t kSsidSize = 34;
constexpr size_t kPassphraseSize = 64;
// Each scan entry is a 34-byte SSID field, then one security byte at entry offset 34 and one more
// byte at offset 35, 36 bytes in all.
constexpr size_t kScanEntrySize = 36;
// The scan result count sits after the body's room for kMaxScanResults entries, not after the
// entries actually filled.
constexpr size_t kScanCountOffset = kUnionOffset + kMaxScanResults * kScanEntrySize;

const char* const kRequestNames[] = {"Init",        "Scan",   "Connect", "Disconnect",
                                     "BackendInfo", "Forget", "Deinit"};
const char* const kStatusNames[] = {"Ok",
                                    "Error",
                                    "Timeout",
                                    "AlreadyConnected",
                                    "AlreadyDisconnected",
                                    "ScanNotPossible",
                                    "AccessPointNotFound",
                                    "AuthenticationFailed",
                                    "ConfigurationFailed"};
const char* const kSecurityNames[] = {
    "open", "wpa", "wpa2", "wep", "wpa-wpa2", "wpa3", "wpa3-transition", "unsupported"};
const char* const kStateNames[] = {"disconnected", "connected", "reconnecting"};

template <size_t N>
std::string name_or_number(const char* const (&names)[N], uint8_t value) {
    // Values past the table become text instead of indexing out of bounds: a status byte of 9
    // gives "unknown(9)".
    return value < N ? names[value] : "unknown(" + std::to_string(value) + ")";
}

uint32_t read_le32(const uint8_t* bytes) {
    // Little-endian: bytes c4 ff ff ff give 0xffffffc4, which the BackendInfo decoder casts to an
    // int32_t RSSI of -60. Only the top byte needs the cast; the others are promoted to int and
    // shifted at most 16 bits, which cannot overflow.
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

std::string bounded_text(const uint8_t* bytes, size_t size) {
    const auto* text = reinterpret_cast<const char*>(bytes);
    // strnlen stops at the first NUL or at size, so a full 34-byte SSID with no terminator is
    // still read without going past its field.
    return std::string(text, strnlen(text, size));
}

// Turns a failing ioctl into "what: strerror" in *error, leaving *error untouched on success.
bool ifreq_call(int socket_fd, unsigned long request, ifreq* data, const std::string& what,
                std::string* error) {
    if (::ioctl(socket_fd, request, data) != 0) {
        *error = what + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool write_text(const std::string& path, const std::string& text, std::string* error) {
    std::ofstream file(path);
    file << text;
    file.flush();
    // Checking after flush catches both a failed open and a rejected write, since either leaves
    // the stream in a failed state.
    if (!file) {
        *error = path + ": cannot be written";
        return false;
    }
    return true;
}

}  // namespace

std::string request_name(RequestType type) {
    return name_or_number(kRequestNames, static_cast<uint8_t>(type));
}

std::string status_name(Status status) {
    return name_or_number(kStatusNames, static_cast<uint8_t>(status));
}

std::string security_name(Security security) {
    return name_or_number(kSecurityNames, static_cast<uint8_t>(security));
}

std::string state_name(BackendState state) {
    return name_or_number(kStateNames, static_cast<uint8_t>(state));
}

std::optional<Security> security_from_name(std::string_view name) {
    std::string lower(name);
    // Matching ignores case, so "WPA2" and "wpa2" both give index 2.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Unsupported is what the firmware reports, not something to ask for.
    for (uint8_t i = 0; i < static_cast<uint8_t>(Security::kUnsupported); ++i) {
        // The loop stops before Security::kUnsupported, so "unsupported" and any unknown name
        // yield nullopt.
        if (lower == kSecurityNames[i]) {
            return static_cast<Security>(i);
        }
    }
    return std::nullopt;
}

std::string format_mac(const std::array<uint8_t, 6>& mac) {
    // Six two-digit fields and five colons take 17 characters, plus the NUL.
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

std::optional<Response> decode_response(std::span<const uint8_t> bytes) {
    // Decoding is all-or-nothing: a wrong length, or a type or status byte past the last known
    // enumerator, rejects the whole message.
    if (bytes.size() != kResponseSize ||
        bytes[kTypeOffset] > static_cast<uint8_t>(RequestType::kDeinit) ||
        bytes[kStatusOffset] > static_cast<uint8_t>(Status::kConfigurationFailed)) {
        return std::nullopt;
    }
    Response response;
    response.type = static_cast<RequestType>(bytes[kTypeOffset]);
    response.status = static_cast<Status>(bytes[kStatusOffset]);
    // The undecoded bytes are kept for every type, including those whose body is not parsed below.
    response.raw.assign(bytes.begin(), bytes.end());
    const uint8_t* body = bytes.data() + kUnionOffset;
    switch (response.type) {
        case RequestType::kInit:
            std::copy_n(body, 6, response.hw_address.begin());
            break;
        case RequestType::kScan: {
            // The count is checked before any entry is read, so a corrupt count cannot make the
            // loop read past the response.
            const uint8_t count = bytes[kScanCountOffset];
            if (count > kMaxScanResults) {
                return std::nullopt;
            }
            for (size_t i = 0; i < count; ++i) {
                const uint8_t* entry = body + i * kScanEntrySize;
                // One entry with an unknown security byte rejects the whole scan response, not
                // just that network.
                if (entry[kSsidSize] > static_cast<uint8_t>(Security::kUnsupported)) {
                    return std::nullopt;
                }
                response.networks.push_back({bounded_text(entry, kSsidSize),
                                             static_cast<Security>(entry[kSsidSize]),
                                             entry[kSsidSize + 1]});
            }
            break;
        }
        case RequestType::kBackendInfo:
            if (body[0] > static_cast<uint8_t>(BackendState::kReconnecting)) {
                return std::nullopt;
            }
            response.link.state = static_cast<BackendState>(body[0]);
            std::copy_n(body + 1, 6, response.link.bssid.begin());
            // The body holds the state at 0, the BSSID at 1..6, the RSSI at 8..11 and the channel
            // at 12..13, both little-endian; byte 7 is skipped.
            response.link.rssi = static_cast<int32_t>(read_le32(body + 8));
            response.link.channel = static_cast<uint16_t>(body[12] | (body[13] << 8));
            break;
        // Connect, Disconnect, Forget and Deinit responses carry only type and status; their other
        // fields keep default values.
        default:
            break;
    }
    return response;
}

std::vector<uint8_t> encode_request(RequestType type) {
    std::vector<uint8_t> request(kRequestSize, 0);
    request[kTypeOffset] = static_cast<uint8_t>(type);
    return request;
}

std::optional<std::vector<uint8_t>> encode_connect(std::string_view ssid,
                                                   std::string_view passphrase, Security security) {
    // An empty SSID is refused. The passphrase may be empty, which leaves its field all zeros.
    if (ssid.empty() || ssid.size() > kMaxSsidLength || passphrase.size() > kMaxPassphraseLength) {
        return std::nullopt;
    }
    std::vector<uint8_t> request = encode_request(RequestType::kConnect);
    // Both text fields start in a zero-filled request, so an SSID shorter than its 34-byte field
    // is NUL-terminated. The SSID starts at 1, the passphrase at 35 and the security byte at 99.
    std::copy(ssid.begin(), ssid.end(), request.begin() + 1);
    std::copy(passphrase.begin(), passphrase.end(), request.begin() + 1 + kSsidSize);
    request[1 + kSsidSize + kPassphraseSize] = static_cast<uint8_t>(security);
    return request;
}

// ---- WifiClient ----

WifiClient::~WifiClient() {
    // The channel is closed only if open() ran, so a client that was never opened does not touch
    // the link.
    if (opened_) {
        link_.close_channel(kControlChannel);
    }
}

void WifiClient::open() {
    opened_ = true;
    // The handler captures this, so the client must stay alive while the channel is open; the
    // destructor closes it.
    link_.open_channel(kControlChannel,
                       [this](std::span<const uint8_t> bytes) { on_message(bytes); });
}

bool WifiClient::firmware_ready() const {
    return link_.firmware_channel_ready(kControlChannel);
}

void WifiClient::request(RequestType type) {
    link_.send(kControlChannel, encode_request(type));
}

bool WifiClient::connect(std::string_view ssid, std::string_view passphrase, Security security) {
    auto request = encode_connect(ssid, passphrase, security);
    if (!request) {
        return false;
    }
    link_.send(kControlChannel, *request);
    return true;
}

void WifiClient::send_raw(std::span<const uint8_t> bytes) {
    link_.send(kControlChannel, bytes);
}

std::optional<Response> WifiClient::take() {
    std::lock_guard lock(mutex_);
    if (messages_.empty()) {
        return std::nullopt;
    }
    Response response = std::move(messages_.front());
    messages_.pop_front();
    return response;
}

// pending() and malformed() lock the same mutex as on_message, so their counts are consistent with
// the queue.
size_t WifiClient::pending() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

uint64_t WifiClient::malformed() const {
    std::lock_guard lock(mutex_);
    return malformed_;
}

void WifiClient::set_observer(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void WifiClient::on_message(std::span<const uint8_t> bytes) {
    std::function<void()> observer;
    {
        std::lock_guard lock(mutex_);
        auto response = decode_response(bytes);
        if (response) {
            messages_.push_back(std::move(*response));
        } else {
            malformed_++;
        }
        // The observer is copied while the lock is held and called after it is released. An
        // observer can then call take() or pending() without meeting a held mutex_. It is notified
        // for malformed messages too.
        observer = observer_;
    }
    if (observer) {
        observer();
    }
}

// ---- WifiDataClient ----

void WifiDataClient::open(FrameCallback on_frame) {
    link_.open_channel(kDataChannel, std::move(on_frame));
    opened_ = true;
}

void WifiDataClient::close() {
    if (opened_) {
        link_.close_channel(kDataChannel);
        opened_ = false;
    }
}

bool WifiDataClient::firmware_ready() const {
    return link_.firmware_channel_ready(kDataChannel);
}

bool WifiDataClient::send(std::span<const uint8_t> frame) {
    // Frames shorter than an Ethernet header or longer than kMaxFrameLength are refused without
    // being sent, and the caller gets false.
    if (frame.size() < kEthernetHeaderLength || frame.size() > kMaxFrameLength) {
        return false;
    }
    link_.send(kDataChannel, frame);
    return true;
}

// ---- TAP ----

int open_configured_tap(const TapSettings& settings, std::string* error) {
    // IFNAMSIZ counts the terminating NUL, so at most IFNAMSIZ - 1 characters fit in ifr_name.
    if (settings.name.empty() || settings.name.size() >= IFNAMSIZ) {
        *error =
            "the interface name must have 1 to " + std::to_string(IFNAMSIZ - 1) + " characters";
        return -1;
    }
    // 68 is the smallest MTU IPv4 allows.
    if (settings.mtu < 68 || settings.mtu > kMaxMtu) {
        *error = "the MTU must be 68.." + std::to_string(kMaxMtu) +
                 ": a larger frame would cross the link as two WifiData messages";
        return -1;
    }
    // Non-blocking, so the bridge's reads return immediately when empty and its writes do not
    // block when the interface queue is full.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = std::string("/dev/net/tun: ") + std::strerror(errno);
        return -1;
    }
    ifreq request{};
    // IFF_TAP gives Ethernet frames rather than IP packets, and IFF_NO_PI removes the
    // packet-information header, so each read or write is exactly one frame.
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    // The request was zero-initialised and at most IFNAMSIZ - 1 bytes are copied, so the name
    // stays NUL-terminated. The same holds for the ifreqs below.
    std::strncpy(request.ifr_name, settings.name.c_str(), IFNAMSIZ - 1);
    // The address, MTU and flag ioctls act on an interface by name and need a socket, not the TUN
    // descriptor; any AF_INET datagram socket serves.
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = control >= 0 && ifreq_call(fd, TUNSETIFF, &request, settings.name, error);
    // The per-interface proc file exists only once TUNSETIFF has created the interface, so this
    // must follow it.
    if (ok && settings.disable_ipv6) {
        ok = write_text("/proc/sys/net/ipv6/conf/" + settings.name + "/disable_ipv6", "1", error);
    }
    // Each step runs only if every earlier one succeeded, and the interface is brought up last,
    // after its address and MTU are set.
    if (ok) {
        ifreq address{};
        std::strncpy(address.ifr_name, settings.name.c_str(), IFNAMSIZ - 1);
        address.ifr_hwaddr.sa_family = ARPHRD_ETHER;
        std::copy(settings.mac.begin(), settings.mac.end(), address.ifr_hwaddr.sa_data);
        ok = ifreq_call(control, SIOCSIFHWADDR, &address, settings.name + ": address", error);
    }
    if (ok) {
        ifreq mtu{};
        std::strncpy(mtu.ifr_name, settings.name.c_str(), IFNAMSIZ - 1);
        mtu.ifr_mtu = static_cast<int>(settings.mtu);
        ok = ifreq_call(control, SIOCSIFMTU, &mtu, settings.name + ": MTU", error);
    }
    if (ok) {
        ifreq flags{};
        std::strncpy(flags.ifr_name, settings.name.c_str(), IFNAMSIZ - 1);
        ok = ifreq_call(control, SIOCGIFFLAGS, &flags, settings.name, error);
        // The current flags are read first and only IFF_UP is added, so flags the kernel already
        // set are kept.
        flags.ifr_flags = static_cast<short>(flags.ifr_flags | IFF_UP);
        ok = ok && ifreq_call(control, SIOCSIFFLAGS, &flags, settings.name + ": up", error);
    }
    if (control >= 0) {
        ::close(control);
    } else {
        *error = std::string("socket: ") + std::strerror(errno);
    }
    // On any failure the TUN descriptor is closed and the interface is not left to the caller;
    // *error holds the message.
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TapBridge::TapBridge(link::Link& link, TapSettings settings, Post post)
    : data_(link), settings_(std::move(settings)), post_(std::move(post)) {
    // On failure fd_ stays negative and error_ explains why; no pipe, channel or thread is
    // created, and the destructor does nothing.
    fd_ = open_configured_tap(settings_, &error_);
    if (fd_ < 0) {
        return;
    }
    // The pipe wakes io_loop from its poll when the bridge is destroyed.
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Called for each frame from the firmware; fd_ is non-blocking, so the write returns instead
    // of waiting.
    data_.open([this](std::span<const uint8_t> frame) {
        from_firmware_++;
        // A full interface queue loses the frame, as a busy wire would.
        (void)!::write(fd_, frame.data(), frame.size());
    });
    // The thread starts last, once fd_, the pipe and the data channel that io_loop uses are all
    // set up.
    io_thread_ = std::thread([this] { io_loop(); });
}

TapBridge::~TapBridge() {
    if (fd_ < 0) {
        return;
    }
    // The data channel is closed before fd_ so that no firmware frame is written to a closed
    // descriptor.
    data_.close();  // frames from the firmware write to fd_
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    io_thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(fd_);
}

void TapBridge::io_loop() {
    // A read larger than the buffer is cut to 2048 bytes; anything over kMaxFrameLength is dropped
    // below.
    std::vector<uint8_t> buffer(2048);
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // A wake byte, or an error or hangup on the TAP descriptor, ends the loop. Poll failing
        // with anything but EINTR also ends it.
        if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return;
        }
        const ssize_t length = ::read(fd_, buffer.data(), buffer.size());
        // With a non-blocking descriptor a spurious wakeup reads nothing; the loop simply polls
        // again.
        if (length <= 0) {
            continue;
        }
        // Oversized frames are counted in too_large_ and dropped instead of being sent.
        if (static_cast<size_t>(length) > kMaxFrameLength) {
            too_large_++;
            continue;
        }
        std::vector<uint8_t> frame(buffer.begin(), buffer.begin() + length);
        to_firmware_++;
        // With a post function the send runs wherever post_ runs it, carrying its own copy of the
        // frame; without one it runs on this io thread.
        if (post_) {
            post_([this, frame = std::move(frame)] { data_.send(frame); });
        } else {
            data_.send(frame);
        }
    }
}

}  // namespace ostrel::wifi
