/*
 * Simulates the network processor's Wi-Fi radio. It works against access points and timed events
 * from the world description, and answers the firmware's SDK calls. Slow SDK calls go through
 * run_command: the work is scheduled on the simulation clock, and the caller blocks until that
 * work stores its status and raises the command-done interrupt. Module-state reports, scan results
 * and received frames wait in queues and raise interrupt causes; the firmware side drains them
 * with take_interrupt_causes, take_event and take_frame. The link moves between idle, associated
 * and lost. Every transition increments link_generation_, so any beacon or retry callback
 * scheduled under an earlier generation does nothing.
 */
#include "wifi_radio.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/cpu.h"
#include "wifi_tasks.h"
#include "world.h"

namespace nwp {
namespace {

// Set by the constructor and cleared by the destructor. Only one radio may exist at a time.
WifiRadio* current_radio = nullptr;

// At most this many entries are kept from a scan; they are the strongest ones, because the list is
// sorted before truncating.
constexpr size_t kScanDatabaseSize = 64;
// Above this many pending frames, sdk_send_frame refuses with SL_STATUS_NO_MORE_RESOURCE.
constexpr size_t kTransmitQueueLength = 16;
// Frames that arrive while this many are waiting for take_frame are counted as not delivered.
constexpr size_t kReceiveQueueLength = 32;
// Shortest frame accepted in either direction: two 6-byte addresses plus a 2-byte type.
constexpr size_t kHeaderLength = 14;
constexpr size_t kMaxFrameLength = 1514;
// Received buffers shorter than this are padded up to it; length keeps the real frame size.
constexpr size_t kMinimumBufferLength = 60;
constexpr uint8_t kStaleBufferByte = 0xEE;
constexpr size_t kAirOverheadBytes = 40;  // preamble, MAC header and check sequence, roughly
// 200 µs in nanoseconds; used for commands that have no world-configured duration.
constexpr sim::Nanoseconds kCommandLatency = 200'000;
// network_type value reported in every scan entry.
constexpr uint8_t kInfrastructure = 1;
// Used when the advanced configuration's beacon_missed_count is 0.
constexpr uint32_t kDefaultMissedBeacons = 40;

sim::Nanoseconds ms(uint64_t milliseconds) {
    return milliseconds * sim::kNsPerMs;
}

// The low bit of the first destination byte marks a group (broadcast or multicast) address.
bool is_group(const uint8_t* mac) {
    return (mac[0] & 1) != 0;
}

bool is_enterprise(sl_wifi_security_t security) {
    return security == SL_WIFI_WPA_ENTERPRISE || security == SL_WIFI_WPA2_ENTERPRISE ||
           security == SL_WIFI_WPA3_ENTERPRISE || security == SL_WIFI_WPA3_TRANSITION_ENTERPRISE;
}

// Whether a station configured for `wanted` can join an access point that offers `offered`.
bool security_compatible(sl_wifi_security_t wanted, sl_wifi_security_t offered) {
    // Enterprise access points are never joinable, whatever the station asks for.
    if (is_enterprise(offered)) {
        return false;
    }
    switch (wanted) {
        case SL_WIFI_OPEN:
            return offered == SL_WIFI_OPEN;
        case SL_WIFI_WEP:
            return offered == SL_WIFI_WEP;
        case SL_WIFI_WPA:
            return offered == SL_WIFI_WPA || offered == SL_WIFI_WPA_WPA2_MIXED;
        case SL_WIFI_WPA2:
            return offered == SL_WIFI_WPA2 || offered == SL_WIFI_WPA_WPA2_MIXED ||
                   offered == SL_WIFI_WPA3_TRANSITION;
        case SL_WIFI_WPA_WPA2_MIXED:
            return offered == SL_WIFI_WPA || offered == SL_WIFI_WPA2 ||
                   offered == SL_WIFI_WPA_WPA2_MIXED;
        case SL_WIFI_WPA3:
            return offered == SL_WIFI_WPA3 || offered == SL_WIFI_WPA3_TRANSITION;
        case SL_WIFI_WPA3_TRANSITION:
            return offered == SL_WIFI_WPA2 || offered == SL_WIFI_WPA3 ||
                   offered == SL_WIFI_WPA3_TRANSITION;
        default:
            return false;
    }
}

// For 2.4 GHz channels 1 to 14, channel n is bit n - 1, so channel 1 is bit 0. Any higher channel
// passes as soon as any 5 GHz bitmap word is non-zero.
bool channel_wanted(uint8_t channel, const sl_wifi_scan_configuration_t& configuration) {
    if (channel <= 14) {
        return (configuration.channel_bitmap_2g4 & (1u << (channel - 1))) != 0;
    }
    return std::any_of(std::begin(configuration.channel_bitmap_5g),
                       std::end(configuration.channel_bitmap_5g),
                       [](uint32_t bits) { return bits != 0; });
}

// RSSI is stored as a positive magnitude, so -50 dBm becomes 50. The SSID is cut one byte short of
// the field, leaving the zero-filled last byte as a terminator.
sl_wifi_extended_scan_result_t scan_entry(const WorldAccessPoint& ap) {
    sl_wifi_extended_scan_result_t entry{};
    entry.rf_channel = ap.channel;
    entry.security_mode = ap.security;
    entry.rssi = static_cast<uint8_t>(-ap.rssi);
    entry.network_type = kInfrastructure;
    std::memcpy(entry.ssid, ap.ssid.data(), std::min(ap.ssid.size(), sizeof(entry.ssid) - 1));
    std::memcpy(entry.bssid, ap.bssid.data(), ap.bssid.size());
    return entry;
}

// A null filter matches everything. The RSSI filter compares magnitudes, so it keeps signals at
// least as strong as the limit: a filter of 60 keeps -55 dBm and drops -70 dBm.
bool passes_filters(const sl_wifi_extended_scan_result_t& entry,
                    const sl_wifi_extended_scan_result_parameters_t& parameters) {
    return (parameters.channel_filter == nullptr ||
            entry.rf_channel == *parameters.channel_filter) &&
           (parameters.security_mode_filter == nullptr ||
            entry.security_mode == *parameters.security_mode_filter) &&
           (parameters.rssi_filter == nullptr || entry.rssi <= *parameters.rssi_filter) &&
           (parameters.network_type_filter == nullptr ||
            entry.network_type == *parameters.network_type_filter);
}

}  // namespace

WifiRadio::WifiRadio(sim::Simulation& simulation, WorldWifi world)
    : simulation_(simulation), world_(std::move(world)) {
    // A second radio would overwrite current_radio, so the program aborts instead.
    if (current_radio != nullptr) {
        std::fprintf(stderr, "nwp: only one Wi-Fi radio may exist at a time\n");
        std::abort();
    }
    current_radio = this;
    // Each world event is scheduled at its absolute time in milliseconds and calls the same method
    // the simulator's controls use.
    for (const WorldWifiEvent& event : world_.events) {
        simulation_.schedule_at(ms(event.at_ms), [this, event] {
            switch (event.action) {
                case WorldWifiAction::kDrop:
                    drop(event.ssid);
                    break;
                case WorldWifiAction::kRestore:
                    restore(event.ssid);
                    break;
                case WorldWifiAction::kDeauthenticate:
                    deauthenticate();
                    break;
                case WorldWifiAction::kPassphrase:
                    set_passphrase(event.ssid, event.passphrase);
                    break;
                case WorldWifiAction::kRssi:
                    set_rssi(event.ssid, event.rssi);
                    break;
                case WorldWifiAction::kModuleState:
                    report_module_state(event.state, event.reason);
                    break;
            }
        });
    }
}

WifiRadio::~WifiRadio() {
    current_radio = nullptr;
    // Clears current_radio and calls wifi_tasks_forget.
    wifi_tasks_forget();
}

WifiRadio* WifiRadio::current() {
    return current_radio;
}

// ---- commands ----

template <typename Action>
sl_status_t WifiRadio::run_command(sim::Nanoseconds duration, Action action) {
    // command_status_ is shared, so the lock keeps commands one at a time. The action runs in
    // simulation time after the given duration and stores its status, and the interrupt it raises
    // wakes wifi_command_wait. Only then is the status read and the lock released.
    wifi_command_lock();
    simulation_.schedule_after(duration, [this, action]() mutable {
        command_status_ = action();
        interrupt(kNwpCauseCommandDone);
    });
    wifi_command_wait();
    const sl_status_t status = command_status_;
    wifi_command_unlock();
    return status;
}

void WifiRadio::interrupt(uint32_t cause) {
    // Causes raised before wifi_tasks_start are dropped. Afterwards they accumulate as bits until
    // take_interrupt_causes clears them.
    if (!wifi_tasks_started()) {
        return;
    }
    interrupt_causes_ |= cause;
    cpu_irq_set_pending(kNwpIrq);
}

uint32_t WifiRadio::take_interrupt_causes() {
    return std::exchange(interrupt_causes_, 0);
}

// ---- events to the firmware ----

void WifiRadio::queue_event(sl_wifi_event_t event, std::vector<uint8_t> data) {
    // Events are dropped until initialised_ is set, which happens only when sdk_init's command
    // completes.
    if (!initialised_) {
        return;
    }
    Event item{event, {}};
    item.buffer.length = static_cast<uint16_t>(data.size());
    item.buffer.bytes = std::move(data);
    events_.push_back(std::move(item));
    interrupt(kNwpCauseEvent);
}

void WifiRadio::queue_module_state(uint8_t state, uint8_t reason) {
    sl_wifi_module_state_stats_t report{};
    // The timestamp is simulated time in milliseconds. The access point fields come from
    // access_point_, which become_idle does not clear, so reports made after the link is lost
    // still name the last access point.
    report.timestamp = static_cast<uint32_t>(simulation_.now() / sim::kNsPerMs);
    report.state_code = state;
    report.reason_code = reason;
    if (access_point_) {
        const WorldAccessPoint& ap = world_.access_points[*access_point_];
        report.channel = ap.channel;
        report.rssi = static_cast<uint8_t>(-ap.rssi);
        std::memcpy(report.bssid, ap.bssid.data(), sizeof(report.bssid));
    }
    std::vector<uint8_t> data(sizeof(report));
    std::memcpy(data.data(), &report, sizeof(report));
    queue_event(SL_WIFI_STATS_MODULE_STATE_EVENT, std::move(data));
}

std::optional<WifiRadio::Event> WifiRadio::take_event() {
    if (events_.empty()) {
        return std::nullopt;
    }
    // Events come out in the order they were queued.
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
}

void WifiRadio::deliver_event(Event& event) {
    // Without a handler from sdk_init the event is simply dropped.
    if (handler_ != nullptr) {
        handler_(event.event, &event.buffer);
    }
}

std::optional<sl_wifi_buffer_t> WifiRadio::take_frame() {
    if (received_.empty()) {
        return std::nullopt;
    }
    sl_wifi_buffer_t frame = std::move(received_.front());
    received_.pop_front();
    // Counted when the firmware takes the frame, not when it arrives.
    counters_.frames_received++;
    return frame;
}

// ---- the world ----

WorldAccessPoint* WifiRadio::find(const std::string& ssid) {
    // An empty SSID means the radio's current or last access point, so world events may leave the
    // SSID empty.
    if (ssid.empty()) {
        return access_point_ ? &world_.access_points[*access_point_] : nullptr;
    }
    for (WorldAccessPoint& ap : world_.access_points) {
        if (ap.ssid == ssid) {
            return &ap;
        }
    }
    return nullptr;
}

const WorldAccessPoint* WifiRadio::associated_access_point() const {
    return link_ == Link::kAssociated && access_point_ ? &world_.access_points[*access_point_]
                                                       : nullptr;
}

bool WifiRadio::drop(const std::string& ssid) {
    WorldAccessPoint* ap = find(ssid);
    if (ap == nullptr) {
        return false;
    }
    ap->on_air = false;
    // Only the associated access point's disappearance starts the beacon-loss timer. Restoring it
    // before the timer fires keeps the link, because the timer checks on_air again.
    if (associated_access_point() == ap) {
        watch_beacons();
    }
    return true;
}

bool WifiRadio::restore(const std::string& ssid) {
    WorldAccessPoint* ap = find(ssid);
    if (ap == nullptr) {
        return false;
    }
    // The radio does not re-associate here; a pending retry finds the access point on its next
    // evaluate.
    ap->on_air = true;
    return true;
}

bool WifiRadio::set_passphrase(const std::string& ssid, const std::string& passphrase) {
    WorldAccessPoint* ap = find(ssid);
    if (ap == nullptr) {
        return false;
    }
    // Affects only later evaluate calls; an existing association stays up.
    ap->passphrase = passphrase;
    return true;
}

bool WifiRadio::set_rssi(const std::string& ssid, int32_t rssi) {
    WorldAccessPoint* ap = find(ssid);
    if (ap == nullptr) {
        return false;
    }
    ap->rssi = rssi;
    return true;
}

bool WifiRadio::deauthenticate() {
    if (link_ != Link::kAssociated) {
        return false;
    }
    // Reports RETRYING, and lose_link starts the retry cycle.
    lose_link(SL_WIFI_MODULE_STATE_RETRYING, SL_WIFI_MODULE_REASON_DEAUTHENTICATED);
    return true;
}

void WifiRadio::add_access_point(WorldAccessPoint access_point) {
    world_.access_points.push_back(std::move(access_point));
}

void WifiRadio::report_module_state(uint8_t state, uint8_t reason) {
    queue_module_state(state, reason);
}

void WifiRadio::fail_next_scan(sl_status_t status) {
    // Used once: the next scan completion reports this failure and clears it.
    next_scan_failure_ = status;
}

// ---- association and the link ----

WifiRadio::Outcome WifiRadio::evaluate(const sl_wifi_client_configuration_t& configuration) const {
    // The SSID is cut to 32 bytes. An all-zero BSSID or channel 0 matches any access point. Of the
    // matching access points on air, the strongest wins; ties keep the earlier one because the
    // comparison is strict. With the same SSID at -60 and -45 dBm, the -45 one is chosen.
    const std::string ssid(reinterpret_cast<const char*>(configuration.ssid.value),
                           std::min<size_t>(configuration.ssid.length, 32));
    static const uint8_t kAnyBssid[6] = {};
    std::optional<size_t> best;
    for (size_t i = 0; i < world_.access_points.size(); ++i) {
        const WorldAccessPoint& ap = world_.access_points[i];
        const bool bssid_matches = std::memcmp(configuration.bssid.octet, kAnyBssid, 6) == 0 ||
                                   std::memcmp(configuration.bssid.octet, ap.bssid.data(), 6) == 0;
        const bool channel_matches =
            configuration.channel == 0 || configuration.channel == ap.channel;
        if (ap.on_air && ap.ssid == ssid && bssid_matches && channel_matches &&
            (!best || ap.rssi > world_.access_points[*best].rssi)) {
            best = i;
        }
    }
    if (!best) {
        return {SL_STATUS_WIFI_NO_AP_FOUND, 0, world_.not_found_ms};
    }
    const WorldAccessPoint& ap = world_.access_points[*best];
    // A per-access-point association time overrides the world default. A failed search takes
    // not_found_ms instead.
    const uint32_t duration = ap.association_ms != 0 ? ap.association_ms : world_.association_ms;
    if (!security_compatible(configuration.security, ap.security)) {
        return {SL_STATUS_WIFI_SECURITY_MISMATCH, *best, duration};
    }
    // Security is checked before the passphrase. An open access point needs no credential; any
    // other compares the credential's bytes with the passphrase.
    if (ap.security != SL_WIFI_OPEN) {
        auto credential = credentials_.find(configuration.credential_id);
        if (credential == credentials_.end() || credential->second.bytes != ap.passphrase) {
            return {SL_STATUS_WIFI_WRONG_PASSPHRASE, *best, duration};
        }
    }
    return {SL_STATUS_OK, *best, duration};
}

void WifiRadio::associate(size_t access_point) {
    link_ = Link::kAssociated;
    access_point_ = access_point;
    retries_ = 0;
    // The new generation makes any beacon or retry timer from the previous link do nothing.
    link_generation_++;
    counters_.associations++;
    queue_module_state(SL_WIFI_MODULE_STATE_ASSOCIATED, SL_WIFI_MODULE_REASON_NONE);
    // evaluate ran when the command was scheduled, so the access point may have gone off air
    // before association completes; the beacon watch then starts at once.
    if (!world_.access_points[access_point].on_air) {
        watch_beacons();
    }
}

// The access point went quiet: after the configured number of missed beacons the link is lost.
void WifiRadio::watch_beacons() {
    // The delay is missed beacons × beacon interval: 40 beacons at 100 ms is 4 s. When it expires,
    // the link is lost only if the generation is unchanged, the radio is still associated and the
    // access point is still off air.
    const uint64_t generation = link_generation_;
    const uint32_t missed =
        advanced_.beacon_missed_count != 0 ? advanced_.beacon_missed_count : kDefaultMissedBeacons;
    simulation_.schedule_after(
        ms(uint64_t{missed} * world_.beacon_interval_ms), [this, generation] {
            if (generation != link_generation_ || link_ != Link::kAssociated || !access_point_ ||
                world_.access_points[*access_point_].on_air) {
                return;
            }
            lose_link(SL_WIFI_MODULE_STATE_UNASSOCIATED, SL_WIFI_MODULE_REASON_BEACON_LOSS);
        });
}

void WifiRadio::lose_link(uint8_t state, uint8_t reason) {
    link_ = Link::kLost;
    link_generation_++;
    queue_module_state(state, reason);
    schedule_retry();
}

void WifiRadio::schedule_retry() {
    const uint64_t generation = link_generation_;
    // scan_interval is in seconds; 0 means one second.
    const uint32_t interval_s = advanced_.scan_interval != 0 ? advanced_.scan_interval : 1;
    simulation_.schedule_after(ms(uint64_t{interval_s} * 1000), [this, generation] {
        if (generation == link_generation_ && link_ == Link::kLost) {
            retry();
        }
    });
}

void WifiRadio::retry() {
    // A limit of 0xFFFFFFFF means no limit. With a limit of 3, the fourth retry reports
    // AP_NOT_FOUND and goes idle; with a limit of 0, the first one does.
    retries_++;
    if (advanced_.max_retry_attempts != 0xFFFFFFFFu && retries_ > advanced_.max_retry_attempts) {
        queue_module_state(SL_WIFI_MODULE_STATE_UNASSOCIATED, SL_WIFI_MODULE_REASON_AP_NOT_FOUND);
        become_idle();
        return;
    }
    // target_ is always set here: the link can only be lost after an association, and sdk_connect
    // sets target_ before the first one. The outcome is computed now and applied after its
    // duration, unless the link changed in between.
    const Outcome outcome = evaluate(*target_);
    const uint64_t generation = link_generation_;
    simulation_.schedule_after(ms(outcome.duration_ms), [this, generation, outcome] {
        if (generation != link_generation_ || link_ != Link::kLost) {
            return;
        }
        if (outcome.status == SL_STATUS_OK) {
            associate(outcome.access_point);
        } else if (outcome.status == SL_STATUS_WIFI_NO_AP_FOUND) {
            queue_module_state(SL_WIFI_MODULE_STATE_RETRYING, SL_WIFI_MODULE_REASON_AP_NOT_FOUND);
            schedule_retry();
        } else {
            // The access point is there but turns the station away: re-association ends.
            queue_module_state(SL_WIFI_MODULE_STATE_UNASSOCIATED,
                               SL_WIFI_MODULE_REASON_WRONG_PASSPHRASE);
            become_idle();
        }
    });
}

void WifiRadio::become_idle() {
    link_ = Link::kIdle;
    // The generation change cancels pending beacon and retry timers. transmitting_ is left as it
    // is, and the pending transmit callback clears it when it finds the queue empty.
    link_generation_++;
    transmit_queue_.clear();
}

// ---- the air ----

sim::Nanoseconds WifiRadio::air_time(size_t length) const {
    // Air time in nanoseconds is (length + 40) × 8 × 1000 / rate in Mbit/s. A 1500-byte frame at
    // 54 Mbit/s gives 1540 × 8000 / 54 = 228148 ns.
    return (length + kAirOverheadBytes) * 8 * 1000 / world_.phy_rate_mbps;
}

void WifiRadio::attach(RadioPeer* peer) {
    // Attached peers receive every frame the station sends while associated.
    peers_.push_back(peer);
}

void WifiRadio::detach(RadioPeer* peer) {
    peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end());
}

void WifiRadio::transmit_next() {
    if (transmit_queue_.empty()) {
        transmitting_ = false;
        return;
    }
    transmitting_ = true;
    // Sending and receiving share air_free_at_, so every transmission waits for the air to be free
    // and then occupies it for its air time.
    const sim::Nanoseconds at =
        std::max(simulation_.now(), air_free_at_) + air_time(transmit_queue_.front().size());
    air_free_at_ = at;
    simulation_.schedule_at(at, [this] {
        if (transmit_queue_.empty()) {
            transmitting_ = false;
            return;
        }
        std::vector<uint8_t> frame = std::move(transmit_queue_.front());
        transmit_queue_.pop_front();
        // A frame taken from the queue after the link dropped is discarded without being counted.
        if (link_ == Link::kAssociated) {
            counters_.frames_sent++;
            // Iterates a copy of peers_, so a peer may attach or detach from inside
            // on_radio_frame.
            for (RadioPeer* peer : std::vector<RadioPeer*>(peers_)) {
                peer->on_radio_frame(frame);
            }
            // An access point repeats a group frame to every station of its network, the sender
            // included.
            if (world_.echo_group_frames && is_group(frame.data())) {
                send_to_station(frame);
            }
        }
        // Chains to the next queued frame. transmitting_ stays true until the queue runs dry.
        transmit_next();
    });
}

void WifiRadio::send_to_station(std::vector<uint8_t> frame) {
    // Only frames addressed to this station's MAC, or to a group, are accepted; every refusal is
    // counted.
    if (frame.size() < kHeaderLength || frame.size() > kMaxFrameLength ||
        link_ != Link::kAssociated ||
        (!is_group(frame.data()) && std::memcmp(frame.data(), mac().data(), 6) != 0)) {
        counters_.frames_not_delivered++;
        return;
    }
    const sim::Nanoseconds at = std::max(simulation_.now(), air_free_at_) + air_time(frame.size());
    air_free_at_ = at;
    simulation_.schedule_at(
        at, [this, frame = std::move(frame)]() mutable { arrive(std::move(frame)); });
}

void WifiRadio::arrive(std::vector<uint8_t> frame) {
    // The link is checked again on arrival, because it may have dropped while the frame was on the
    // air.
    if (link_ != Link::kAssociated || received_.size() >= kReceiveQueueLength) {
        counters_.frames_not_delivered++;
        return;
    }
    sl_wifi_buffer_t buffer;
    buffer.length = static_cast<uint16_t>(frame.size());
    buffer.bytes = std::move(frame);
    // The NWP's receive buffers are reused: past the frame lies what an earlier frame left.
    if (buffer.bytes.size() < kMinimumBufferLength) {
        buffer.bytes.resize(kMinimumBufferLength, kStaleBufferByte);
    }
    received_.push_back(std::move(buffer));
    interrupt(kNwpCauseFrame);
}

// ---- the SDK's side ----

sl_status_t WifiRadio::sdk_init(const sl_wifi_device_configuration_t* configuration,
                                sl_wifi_event_handler_t handler) {
    if (configuration == nullptr || handler == nullptr) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    if (initialised_) {
        return SL_STATUS_ALREADY_INITIALIZED;
    }
    // Only operating mode 0 is simulated.
    if (configuration->oper_mode != 0) {
        return SL_STATUS_NOT_SUPPORTED;
    }
    // Tasks must be running before the command, otherwise the command-done interrupt would be
    // dropped and wifi_command_wait would never be woken. Boot takes world_.boot_ms.
    wifi_tasks_start();
    const sl_wifi_device_configuration_t copy = *configuration;
    return run_command(ms(world_.boot_ms), [this, copy, handler] {
        device_ = copy;
        handler_ = handler;
        initialised_ = true;
        return SL_STATUS_OK;
    });
}

// Needs no initialisation. A null callback disables its group.
sl_status_t WifiRadio::sdk_set_callback(sl_wifi_event_group_t group,
                                        sl_wifi_callback_function_t callback, void* argument) {
    if (group >= SL_WIFI_EVENT_GROUP_COUNT) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    callbacks_[group] = callback;
    callback_arguments_[group] = argument;
    return SL_STATUS_OK;
}

sl_status_t WifiRadio::sdk_dispatch_event(sl_wifi_event_t event, sl_wifi_buffer_t* buffer) {
    // The fail flag is stripped before looking up the group, so failures reach the same callback
    // as successes.
    const sl_wifi_event_group_t group = sl_wifi_event_group(event & ~SL_WIFI_EVENT_FAIL_INDICATION);
    if (group >= SL_WIFI_EVENT_GROUP_COUNT || callbacks_[group] == nullptr) {
        return SL_STATUS_OK;
    }
    // An empty buffer reaches the callback as a null pointer with length 0.
    void* data = buffer != nullptr && !buffer->bytes.empty() ? buffer->bytes.data() : nullptr;
    const uint32_t length = buffer != nullptr ? buffer->length : 0;
    return callbacks_[group](event, data, length, callback_arguments_[group]);
}

sl_status_t WifiRadio::sdk_set_advanced(
    const sl_wifi_advanced_client_configuration_t* configuration) {
    if (!initialised_) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    if (configuration == nullptr) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    const sl_wifi_advanced_client_configuration_t copy = *configuration;
    return run_command(kCommandLatency, [this, copy] {
        advanced_ = copy;
        return SL_STATUS_OK;
    });
}

sl_status_t WifiRadio::sdk_mac(sl_mac_address_t* mac) const {
    if (!initialised_) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    if (mac == nullptr) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // A MAC in the device configuration given to sdk_init overrides the world's.
    if (device_.mac_address != nullptr) {
        *mac = *device_.mac_address;
    } else {
        std::memcpy(mac->octet, world_.mac.data(), sizeof(mac->octet));
    }
    return SL_STATUS_OK;
}

sl_status_t WifiRadio::sdk_start_scan(const sl_wifi_ssid_t* ssid,
                                      const sl_wifi_scan_configuration_t* configuration) {
    if (!initialised_) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    // The SSID length is checked before its bytes are copied. A null SSID scans for every network.
    if (configuration == nullptr || (ssid != nullptr && ssid->length > sizeof(ssid->value))) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    std::optional<std::string> wanted;
    if (ssid != nullptr) {
        wanted = std::string(reinterpret_cast<const char*>(ssid->value), ssid->length);
    }
    const sl_wifi_scan_configuration_t copy = *configuration;
    // The command itself returns SL_STATUS_IN_PROGRESS. The result arrives world_.scan_ms later as
    // a SCAN_RESULT event carrying the stored entry count. A second scan started before then is
    // refused.
    return run_command(kCommandLatency, [this, wanted, copy] {
        if (scanning_) {
            return SL_STATUS_WIFI_SCAN_NOT_POSSIBLE;
        }
        scanning_ = true;
        counters_.scans++;
        simulation_.schedule_after(ms(world_.scan_ms), [this, wanted, copy] {
            scanning_ = false;
            // An injected failure sends the event with the fail flag and the status as payload,
            // and leaves the previous results untouched.
            if (next_scan_failure_) {
                const sl_status_t failure = *next_scan_failure_;
                next_scan_failure_.reset();
                std::vector<uint8_t> data(sizeof(failure));
                std::memcpy(data.data(), &failure, sizeof(failure));
                queue_event(SL_WIFI_SCAN_RESULT_EVENT | SL_WIFI_EVENT_FAIL_INDICATION,
                            std::move(data));
                return;
            }
            scan_database_.clear();
            for (const WorldAccessPoint& ap : world_.access_points) {
                if (ap.on_air && channel_wanted(ap.channel, copy) &&
                    (!wanted || *wanted == ap.ssid)) {
                    scan_database_.push_back(scan_entry(ap));
                }
            }
            // Ascending magnitude puts the strongest first. The sort is stable, so equal signals
            // keep the world's order, and truncation drops the weakest.
            std::stable_sort(scan_database_.begin(), scan_database_.end(),
                             [](const auto& a, const auto& b) { return a.rssi < b.rssi; });
            if (scan_database_.size() > kScanDatabaseSize) {
                scan_database_.resize(kScanDatabaseSize);
            }
            const uint32_t count = static_cast<uint32_t>(scan_database_.size());
            std::vector<uint8_t> data(sizeof(count));
            std::memcpy(data.data(), &count, sizeof(count));
            queue_event(SL_WIFI_SCAN_RESULT_EVENT, std::move(data));
        });
        return SL_STATUS_IN_PROGRESS;
    });
}

sl_status_t WifiRadio::sdk_stored_results(
    sl_wifi_extended_scan_result_parameters_t* parameters) const {
    if (!initialised_) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    if (parameters == nullptr || parameters->scan_results == nullptr ||
        parameters->result_count == nullptr) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // At most array_length entries are copied, but result_count counts every match. With 5 matches
    // and room for 3, three are copied and the count is 5.
    uint16_t matched = 0;
    for (const sl_wifi_extended_scan_result_t& entry : scan_database_) {
        if (!passes_filters(entry, *parameters)) {
            continue;
        }
        if (matched < parameters->array_length) {
            parameters->scan_results[matched] = entry;
        }
        matched++;
    }
    *parameters->result_count = matched;
    return SL_STATUS_OK;
}

sl_status_t WifiRadio::sdk_flush_results() {
    if (!initialised_) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    scan_database_.clear();
    return SL_STATUS_OK;
}

sl_status_t WifiRadio::sdk_connect(const sl_wifi_client_configuration_t* configuration,
                                   uint32_t timeout_ms) {
    if (!initialised_) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    if (configuration == nullptr ||
        configuration->ssid.length > sizeof(configuration->ssid.value)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // Refused only while associated. A lost link that is retrying can be replaced by a new
    // connect.
    if (link_ == Link::kAssociated) {
        return SL_STATUS_BUSY;
    }
    const sl_wifi_client_configuration_t copy = *configuration;
    // Recorded even when the connect fails or times out; target_ changes only on success.
    last_connect_ = copy;
    // A new association replaces whatever re-association was going on.
    become_idle();
    const Outcome outcome = evaluate(copy);
    // The command lasts the association time capped at timeout_ms. With a 3000 ms association and
    // a 1000 ms timeout, the call returns SL_STATUS_TIMEOUT after 1 s and does not associate.
    const bool timed_out = outcome.duration_ms > timeout_ms;
    const uint32_t duration = timed_out ? timeout_ms : outcome.duration_ms;
    return run_command(ms(duration), [this, copy, outcome, timed_out] {
        if (timed_out) {
            return SL_STATUS_TIMEOUT;
        }
        if (outcome.status == SL_STATUS_OK) {
            target_ = copy;
            associate(outcome.access_point);
        }
        return outcome.status;
    });
}

sl_status_t WifiRadio::sdk_disconnect() {
    if (!initialised_) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    return run_command(kCommandLatency, [this] {
        // Reports USER_REQUEST only if a link was up or being retried, but always goes idle.
        if (link_ != Link::kIdle) {
            queue_module_state(SL_WIFI_MODULE_STATE_UNASSOCIATED,
                               SL_WIFI_MODULE_REASON_USER_REQUEST);
        }
        become_idle();
        return SL_STATUS_OK;
    });
}

sl_status_t WifiRadio::sdk_interface_info(sl_wifi_interface_info_t* info) const {
    if (!initialised_) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    if (info == nullptr) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    const WorldAccessPoint* ap = associated_access_point();
    if (ap == nullptr) {
        return SL_STATUS_WIFI_NOT_CONNECTED;
    }
    *info = {};
    info->ssid.length = static_cast<uint8_t>(ap->ssid.size());
    std::memcpy(info->ssid.value, ap->ssid.data(), ap->ssid.size());
    std::memcpy(info->bssid, ap->bssid.data(), sizeof(info->bssid));
    info->channel = ap->channel;
    info->security = ap->security;
    std::memcpy(info->mac_address, world_.mac.data(), sizeof(info->mac_address));
    return SL_STATUS_OK;
}

sl_status_t WifiRadio::sdk_signal_strength(int32_t* rssi) const {
    if (!initialised_) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    if (rssi == nullptr) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    const WorldAccessPoint* ap = associated_access_point();
    if (ap == nullptr) {
        return SL_STATUS_WIFI_NOT_CONNECTED;
    }
    *rssi = ap->rssi;
    return SL_STATUS_OK;
}

sl_status_t WifiRadio::sdk_send_frame(const void* data, uint16_t length) {
    if (!initialised_) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    // Every refusal is counted, checked in this order: bad frame, no link, full queue.
    if (data == nullptr || length < kHeaderLength || length > kMaxFrameLength) {
        counters_.frames_refused++;
        return SL_STATUS_INVALID_PARAMETER;
    }
    if (link_ != Link::kAssociated) {
        counters_.frames_refused++;
        return SL_STATUS_WIFI_NOT_CONNECTED;
    }
    if (transmit_queue_.size() >= kTransmitQueueLength) {
        counters_.frames_refused++;
        return SL_STATUS_NO_MORE_RESOURCE;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    transmit_queue_.emplace_back(bytes, bytes + length);
    // Starts transmitting only when nothing is in flight; otherwise transmit_next picks the frame
    // up from the queue.
    if (!transmitting_) {
        transmit_next();
    }
    return SL_STATUS_OK;
}

sl_status_t WifiRadio::sdk_set_profile(sl_net_profile_id_t id,
                                       const sl_net_wifi_client_profile_t* profile) {
    // Profiles need no initialisation and replace any earlier profile with the same id.
    if (id >= SL_NET_PROFILE_COUNT || profile == nullptr) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    profiles_[id] = *profile;
    return SL_STATUS_OK;
}

sl_status_t WifiRadio::sdk_get_profile(sl_net_profile_id_t id,
                                       sl_net_wifi_client_profile_t* profile) const {
    if (profile == nullptr) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    auto it = profiles_.find(id);
    // Ids that were never set report NOT_FOUND.
    if (it == profiles_.end()) {
        return SL_STATUS_NOT_FOUND;
    }
    *profile = it->second;
    return SL_STATUS_OK;
}

sl_status_t WifiRadio::sdk_set_credential(sl_net_credential_id_t id, sl_net_credential_type_t type,
                                          const void* credential, uint32_t length) {
    // Null is accepted only with length 0, which stores an empty credential. Each accepted call
    // replaces the id's credential and increments credential_writes_.
    if (length > SL_NET_CREDENTIAL_MAX_LENGTH || (credential == nullptr && length != 0) ||
        type == SL_NET_INVALID_CREDENTIAL_TYPE) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    credential_writes_++;
    credentials_[id] = {type, credential != nullptr
                                  ? std::string(static_cast<const char*>(credential), length)
                                  : std::string()};
    return SL_STATUS_OK;
}

std::unique_ptr<WifiRadio> make_wifi_radio(sim::Simulation& simulation, const World& world,
                                           std::string* error) {
    WorldWifi wifi;
    // On failure the world's origin is prefixed to the error and no radio is created.
    if (!read_world_wifi(world.section("wifi"), &wifi, error)) {
        *error = world.origin() + ": " + *error;
        return nullptr;
    }
    return std::make_unique<WifiRadio>(simulation, std::move(wifi));
}

std::optional<WifiCredential> WifiRadio::credential(sl_net_credential_id_t id) const {
    auto it = credentials_.find(id);
    if (it == credentials_.end()) {
        return std::nullopt;
    }
    // Returns a copy of the stored type and bytes.
    return it->second;
}

}  // namespace nwp
