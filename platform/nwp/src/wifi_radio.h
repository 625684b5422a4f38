// The network processor's Wi-Fi station over a simulated radio: the access points of the world,
// scans and associations that take virtual time, link losses and re-association with their
// module-state reports, and raw data frames to and from the air.
//
// The firmware reaches it through the SDK's operations (nwp/wifi.h, nwp/net.h). Events and
// received frames reach the firmware on the NWP's own kernel tasks ("NwpEvents", "NwpRx"), woken
// by the NWP's interrupt, as on the chip. Peers on the air (in-process test peers, a TAP
// interface) see the frames the station sends and put frames on the air for it.
//
// One radio per simulation; build it after the simulation and destroy it after the last run.
// Everything but the constructor and destructor runs in simulation context: simulation events,
// firmware threads, or the controller between runs.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kernel/sim.h"
#include "nwp/net.h"
#include "nwp/wifi.h"
#include "world_wifi.h"

struct sl_wifi_buffer_t {
    std::vector<uint8_t> bytes;  // at least 60; beyond `length`, stale bytes of earlier frames
    uint16_t length = 0;
};

namespace nwp {

// Something on the access point's side of the air.
class RadioPeer {
  public:
    virtual ~RadioPeer() = default;
    // A frame the station sent, as the access point received it.
    virtual void on_radio_frame(std::span<const uint8_t> frame) = 0;
};

struct WifiCredential {
    sl_net_credential_type_t type = SL_NET_INVALID_CREDENTIAL_TYPE;
    std::string bytes;
};

struct WifiRadioCounters {
    uint64_t frames_sent = 0;           // by the station, onto the air
    uint64_t frames_received = 0;       // handed to the firmware's frame hook
    uint64_t frames_refused = 0;        // sends the station refused
    uint64_t frames_not_delivered = 0;  // meant for the station but not taken
    uint64_t associations = 0;
    uint64_t scans = 0;
};

class WifiRadio {
  public:
    enum class Link : uint8_t {
        kIdle,  // not associated, not trying
        kAssociated,
        kLost,  // lost the access point; re-associating on its own
    };

    WifiRadio(sim::Simulation& simulation, WorldWifi world);
    ~WifiRadio();
    WifiRadio(const WifiRadio&) = delete;
    WifiRadio& operator=(const WifiRadio&) = delete;

    // The radio of the simulation being run, or null.
    static WifiRadio* current();

    // ---- the world ----
    // An empty SSID means the access point the station is (or was last) associated with. False
    // when there is no such access point.
    bool drop(const std::string& ssid = {});
    bool restore(const std::string& ssid = {});
    bool set_passphrase(const std::string& ssid, const std::string& passphrase);
    bool set_rssi(const std::string& ssid, int32_t rssi);
    // The associated access point sends a deauthentication; false when not associated.
    bool deauthenticate();
    void add_access_point(WorldAccessPoint access_point);
    // A module-state report as the NWP would send it.
    void report_module_state(uint8_t state, uint8_t reason);
    // The next scan ends with this failure.
    void fail_next_scan(sl_status_t status);
    const std::vector<WorldAccessPoint>& access_points() const { return world_.access_points; }
    const WorldWifi& world() const { return world_; }

    // ---- the air ----
    void attach(RadioPeer* peer);
    void detach(RadioPeer* peer);
    // A frame on the air from the access point's side; the station takes it when associated and
    // addressed to it or to a group.
    void send_to_station(std::vector<uint8_t> frame);

    // ---- observation ----
    Link link() const { return link_; }
    const WorldAccessPoint* associated_access_point() const;
    bool initialised() const { return initialised_; }
    const sl_wifi_device_configuration_t& device_configuration() const { return device_; }
    const sl_wifi_advanced_client_configuration_t& advanced_configuration() const {
        return advanced_;
    }
    std::optional<WifiCredential> credential(sl_net_credential_id_t id) const;
    uint32_t credential_writes() const { return credential_writes_; }
    // The configuration of the last association the firmware asked for.
    std::optional<sl_wifi_client_configuration_t> last_connect() const { return last_connect_; }
    const WifiRadioCounters& counters() const { return counters_; }
    const std::array<uint8_t, 6>& mac() const { return world_.mac; }

    // ---- the SDK's side (firmware context) ----
    sl_status_t sdk_init(const sl_wifi_device_configuration_t* configuration,
                         sl_wifi_event_handler_t handler);
    sl_status_t sdk_set_callback(sl_wifi_event_group_t group, sl_wifi_callback_function_t callback,
                                 void* argument);
    sl_status_t sdk_dispatch_event(sl_wifi_event_t event, sl_wifi_buffer_t* buffer);
    sl_status_t sdk_set_advanced(const sl_wifi_advanced_client_configuration_t* configuration);
    sl_status_t sdk_mac(sl_mac_address_t* mac) const;
    sl_status_t sdk_start_scan(const sl_wifi_ssid_t* ssid,
                               const sl_wifi_scan_configuration_t* configuration);
    sl_status_t sdk_stored_results(sl_wifi_extended_scan_result_parameters_t* parameters) const;
    sl_status_t sdk_flush_results();
    sl_status_t sdk_connect(const sl_wifi_client_configuration_t* configuration,
                            uint32_t timeout_ms);
    sl_status_t sdk_disconnect();
    sl_status_t sdk_interface_info(sl_wifi_interface_info_t* info) const;
    sl_status_t sdk_signal_strength(int32_t* rssi) const;
    sl_status_t sdk_send_frame(const void* data, uint16_t length);
    sl_status_t sdk_set_profile(sl_net_profile_id_t id,
                                const sl_net_wifi_client_profile_t* profile);
    sl_status_t sdk_get_profile(sl_net_profile_id_t id,
                                sl_net_wifi_client_profile_t* profile) const;
    sl_status_t sdk_set_credential(sl_net_credential_id_t id, sl_net_credential_type_t type,
                                   const void* credential, uint32_t length);

    // The NWP's tasks and interrupt (wifi_tasks.cpp).
    struct Event {
        sl_wifi_event_t event;
        sl_wifi_buffer_t buffer;
    };
    std::optional<Event> take_event();
    // Hands an event to the handler the firmware gave sl_wifi_init.
    void deliver_event(Event& event);
    std::optional<sl_wifi_buffer_t> take_frame();
    uint32_t take_interrupt_causes();

  private:
    struct Outcome {
        sl_status_t status;
        size_t access_point;
        uint32_t duration_ms;
    };

    // Runs `action` in simulation context `duration` from now and blocks the calling firmware
    // thread until it has; commands are serialised.
    template <typename Action>
    sl_status_t run_command(sim::Nanoseconds duration, Action action);
    void interrupt(uint32_t cause);

    void queue_event(sl_wifi_event_t event, std::vector<uint8_t> data);
    void queue_module_state(uint8_t state, uint8_t reason);
    Outcome evaluate(const sl_wifi_client_configuration_t& configuration) const;
    void associate(size_t access_point);
    void lose_link(uint8_t state, uint8_t reason);
    void schedule_retry();
    void retry();
    void watch_beacons();
    void become_idle();
    WorldAccessPoint* find(const std::string& ssid);
    sim::Nanoseconds air_time(size_t length) const;
    void transmit_next();
    void arrive(std::vector<uint8_t> frame);

    sim::Simulation& simulation_;
    WorldWifi world_;
    std::vector<RadioPeer*> peers_;

    bool initialised_ = false;
    sl_wifi_device_configuration_t device_{};
    sl_wifi_event_handler_t handler_ = nullptr;
    sl_wifi_callback_function_t callbacks_[SL_WIFI_EVENT_GROUP_COUNT] = {};
    void* callback_arguments_[SL_WIFI_EVENT_GROUP_COUNT] = {};
    sl_wifi_advanced_client_configuration_t advanced_{};

    std::map<uint32_t, sl_net_wifi_client_profile_t> profiles_;
    std::map<uint32_t, WifiCredential> credentials_;
    uint32_t credential_writes_ = 0;

    bool scanning_ = false;
    std::optional<sl_status_t> next_scan_failure_;
    std::vector<sl_wifi_extended_scan_result_t> scan_database_;

    Link link_ = Link::kIdle;
    std::optional<size_t> access_point_;  // associated, or being re-associated with
    std::optional<sl_wifi_client_configuration_t> last_connect_;
    std::optional<sl_wifi_client_configuration_t> target_;  // what re-association uses
    uint64_t link_generation_ = 0;  // scheduled link work of an older generation is void
    uint32_t retries_ = 0;

    std::deque<Event> events_;
    std::deque<sl_wifi_buffer_t> received_;
    std::deque<std::vector<uint8_t>> transmit_queue_;
    bool transmitting_ = false;
    sim::Nanoseconds air_free_at_ = 0;
    uint32_t interrupt_causes_ = 0;
    sl_status_t command_status_ = SL_STATUS_OK;

    WifiRadioCounters counters_;
};

class World;

// The radio of a device in `world`; null, with `error` saying what is wrong with the world's
// "wifi" section, when it cannot be built.
std::unique_ptr<WifiRadio> make_wifi_radio(sim::Simulation& simulation, const World& world,
                                           std::string* error);

}  // namespace nwp
