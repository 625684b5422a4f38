// The network processor's Bluetooth LE controller over a simulated air: the attribute table the
// firmware registers, extended advertising with its accept list, one connection at a time with
// its tuning procedures, GATT server traffic with the NWP's limited transmit buffers, pairing,
// encryption and private addresses.
//
// The firmware reaches it through the SDK's operations (nwp/ble.h): each blocks its caller until
// the NWP has answered (a small fixed virtual delay). Events reach the firmware through the
// callbacks it registered, on the NWP's own kernel task "NwpBle", woken by the NWP's BLE
// interrupt. Centrals (ble_central.h) are the other end of the air; everything they do takes
// connection events of virtual time.
//
// Between the device and a central the air carries link-layer data PDUs: L2CAP frames on the fixed
// channels, cut to the connection's data length and joined again at the other end. The device's
// ATT server (ble/att) answers what the NWP keeps itself and hands values the firmware keeps to it
// as read and write events.
//
// One controller per simulation; build it after the simulation and destroy it after the last run.
// Everything but the constructor and destructor runs in simulation context (simulation events,
// firmware threads, or the controller between runs).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "att/server.h"
#include "kernel/sim.h"
#include "l2cap/l2cap.h"
#include "nwp/ble.h"
#include "smp/responder.h"
#include "world_ble.h"

namespace nwp {

class BleCentral;
class World;

// One attribute of the GATT server's table.
struct BleAttribute {
    uint16_t handle = 0;
    std::vector<uint8_t> uuid;  // 128-bit form, text order
    bool uuid16 = false;        // registered as a 16-bit UUID
    uint8_t property = 0;
    uint8_t config = 0;
    std::vector<uint8_t> value;  // the NWP's copy
    uint16_t service = 0;        // start handle of its service
};

struct BleService {
    uint16_t start_handle = 0;
    std::vector<uint8_t> uuid;  // 128-bit form, text order
    bool uuid16 = false;
};

// What the air carries from the device while it advertises.
struct BleAdvertisement {
    BleAddress address{};
    bool random_address = false;  // a resolvable private or static random address
    bool connectable = false;
    bool scannable = false;
    std::vector<uint8_t> data;
    std::vector<uint8_t> scan_response;
    uint8_t filter_policy = 0;
};

struct BleResolvingEntry {
    uint8_t identity_type = 0;
    BleAddress identity{};
    BleKey peer_irk{};
    BleKey local_irk{};
};

// The event records the NWP hands the firmware's registered callbacks, named by the callback that
// receives them.
enum class BleEventRecord : uint8_t {
    kDisconnect,
    kPhyUpdate,
    kDataLengthUpdate,
    kEnhanceConnect,
    kConnUpdateComplete,
    kRemoteFeatures,
    kMoreDataRequest,
    kWrite,
    kReadRequest,
    kMtu,
    kIndicationConfirmation,
    kSmpResponse,
    kSmpFailed,
    kEncryptStarted,
    kLtkRequest,
    kSecurityKeys,
    kCount,
};

struct BleControllerCounters {
    uint64_t notifications = 0;          // accepted by the NWP
    uint64_t notifications_refused = 0;  // answered "buffers full"
    uint64_t indications = 0;
    uint64_t indications_refused = 0;
    uint64_t more_data_events = 0;
    uint64_t connections = 0;
    uint64_t events_dropped = 0;  // events with no callback registered
    uint64_t att_refused = 0;     // notifications and indications a closed ATT bearer refused
};

class BleController : private ble::att::Database,
                      private ble::att::Clock,
                      private ble::att::ServerHost,
                      private ble::smp::ResponderHost {
  public:
    BleController(sim::Simulation& simulation, WorldBle world);
    ~BleController();
    BleController(const BleController&) = delete;
    BleController& operator=(const BleController&) = delete;

    // The controller of the simulation being run, or null.
    static BleController* current();
    sim::Simulation& simulation() { return simulation_; }

    // ---- the centrals ----
    size_t central_count() const { return centrals_.size(); }
    BleCentral& central(size_t index = 0) { return *centrals_.at(index); }
    BleCentral* find_central(const std::string& name);
    BleCentral& add_central(WorldBleCentral configuration);

    // ---- observation ----
    const BleAddress& public_address() const { return world_.address; }
    const BleAddress& random_address() const { return random_address_; }
    bool advertising() const { return advertising_; }
    // What a scanner hears now; nullopt when the device does not advertise.
    std::optional<BleAdvertisement> advertisement();
    const rsi_ble_ae_adv_params_t& advertising_parameters() const { return adv_params_; }
    const std::vector<std::pair<uint8_t, BleAddress>>& accept_list() const { return accept_list_; }
    const std::vector<BleResolvingEntry>& resolving_list() const { return resolving_list_; }
    bool address_resolution() const { return resolution_enabled_; }
    uint16_t rpa_timeout_s() const { return rpa_timeout_s_; }
    const BleKey& local_irk() const { return local_irk_; }
    const std::map<uint16_t, BleAttribute>& attributes() const { return attributes_; }
    const std::vector<BleService>& services() const { return services_; }
    const BleAttribute* attribute(uint16_t handle) const;
    bool connected() const { return connection_ != nullptr; }
    BleCentral* connected_central() const;
    // The connection's figures; zero when not connected.
    uint16_t mtu() const;
    uint8_t tx_phy() const;
    uint16_t max_tx_octets() const;
    bool encrypted() const;
    uint8_t notify_buffers() const;
    const BleControllerCounters& counters() const { return counters_; }
    bool callbacks_registered() const { return gap_registered_; }

    // ---- test hooks ----
    // The next `count` calls of the named SDK operation ("rsi_ble_indicate_value", ...) answer
    // `status` without doing anything.
    void fail_next(const std::string& operation, int32_t status, uint32_t count = 1);
    // A write event as the NWP would raise it for the connected peer, whatever the table says
    // (write commands, notifications and indications from a peer have no other way in).
    bool inject_write_event(uint8_t packet_type, uint16_t handle, std::vector<uint8_t> value);
    // Any record as the NWP would raise it, whatever the air and the connection say: `bytes` are
    // copied into the record's own type (zero-filled, or cut to its size), `status` goes to the
    // callbacks that take one, and the record reaches the registered callback on the NWP's task.
    // False for an unknown kind.
    bool inject_event_record(BleEventRecord kind, std::span<const uint8_t> bytes,
                             uint16_t status = 0);

    // ---- the SDK's side (firmware context; nwp/ble.h) ----
    int32_t sdk_command(const char* operation, std::function<int32_t()> action);
    int32_t do_get_local_address(uint8_t* address);
    int32_t do_set_random_address(const BleAddress& address);
    int32_t do_add_service(const uuid_t& uuid, rsi_ble_resp_add_serv_t* response);
    int32_t do_add_attribute(const rsi_ble_req_add_att_t& attribute);
    int32_t do_set_ae_params(const rsi_ble_ae_adv_params_t& params, int8_t* power);
    int32_t do_set_scan_params(const rsi_ble_ae_set_scan_params_t& params);
    int32_t do_set_ae_data(const rsi_ble_ae_data_t& data);
    int32_t do_advertising_enable(const rsi_ble_ae_adv_enable_t& enable);
    int32_t do_clear_accept_list();
    int32_t do_add_to_accept_list(const BleAddress& address, uint8_t type);
    int32_t do_disconnect(const BleAddress& address);
    int32_t do_set_phy(const BleAddress& address, uint8_t tx, uint8_t rx);
    int32_t do_set_data_length(const BleAddress& address, uint16_t octets, uint16_t time);
    int32_t do_set_buffers(const BleAddress& address, uint8_t mode, uint8_t count);
    int32_t do_read_response(const BleAddress& address, uint8_t type, uint16_t handle,
                             uint16_t offset, std::vector<uint8_t> data);
    int32_t check_server_send(const BleAddress& address, uint16_t handle, size_t size) const;
    int32_t do_notify(const BleAddress& address, uint16_t handle, std::vector<uint8_t> data);
    int32_t do_indicate(const BleAddress& address, uint16_t handle, std::vector<uint8_t> data);
    int32_t do_write_response(const BleAddress& address, uint8_t type);
    int32_t do_att_error_response(const BleAddress& address, uint16_t handle, uint8_t opcode,
                                  uint8_t error);
    int32_t do_indicate_confirm(const BleAddress& address);
    int32_t do_pair_request(const BleAddress& address);
    int32_t do_pair_response(const BleAddress& address);
    int32_t do_ltk_reply(const BleAddress& address, uint8_t type, const BleKey& key);
    int32_t do_set_local_irk(const BleKey& irk);
    int32_t do_resolving_list_size(uint8_t* size);
    int32_t do_resolving_list(uint8_t process, uint8_t type, const BleAddress& address,
                              const BleKey& peer_irk, const BleKey& local_irk);
    int32_t do_resolution_enable(uint8_t enable, uint16_t timeout);
    int32_t do_privacy_mode(uint8_t type, const BleAddress& address, uint8_t mode);

    // Callback tables the firmware registered.
    struct GapCallbacks {
        rsi_ble_on_adv_report_event_t adv_report;
        rsi_ble_on_connect_t connect;
        rsi_ble_on_disconnect_t disconnect;
        rsi_ble_on_le_ping_payload_timeout_t ping_timeout;
        rsi_ble_on_phy_update_complete_t phy_update;
        rsi_ble_on_data_length_update_t data_length_update;
        rsi_ble_on_enhance_connect_t enhance_connect;
        rsi_ble_on_directed_adv_report_event_t directed_adv_report;
        rsi_ble_on_conn_update_complete_t conn_update_complete;
        rsi_ble_on_remote_conn_params_request_t remote_conn_params_request;
        rsi_ble_on_remote_features_t remote_features;
        rsi_ble_on_le_more_data_req_t more_data_request;
    };
    struct GattCallbacks {
        rsi_ble_on_gatt_write_event_t write;
        rsi_ble_on_read_req_event_t read_request;
        rsi_ble_on_mtu_event_t mtu;
        rsi_ble_on_event_indication_confirmation_t indication_confirmation;
    };
    struct SmpCallbacks {
        rsi_bt_on_smp_request_t request;
        rsi_bt_on_smp_response_t response;
        rsi_bt_on_smp_failed_t failed;
        rsi_bt_on_encrypt_started_t encrypt_started;
        rsi_bt_on_le_ltk_req_event_t ltk_request;
        rsi_bt_on_le_security_keys_t security_keys;
    };
    int32_t do_register_gap(const GapCallbacks& callbacks);
    int32_t do_register_gap_extended(rsi_ble_on_remote_features_t features,
                                     rsi_ble_on_le_more_data_req_t more_data);
    int32_t do_register_gatt(const GattCallbacks& callbacks);
    int32_t do_register_smp(const SmpCallbacks& callbacks);

    // The NWP's task and interrupt (ble_tasks.cpp): events waiting for the firmware.
    bool deliver_next_event();
    uint32_t take_interrupt_causes();

    // ---- the air (simulation context; called by the centrals) ----
    // A central asks to connect to what the device advertises; false when the device does not
    // accept it now (not advertising, not connectable, filtered out, already connected).
    bool air_connect(BleCentral& central, const BleAddress& own_address, bool own_random);
    void air_disconnect(BleCentral& central, uint8_t reason);
    void air_update_phy(BleCentral& central, uint8_t tx, uint8_t rx);
    void air_update_data_length(BleCentral& central, uint16_t octets);
    void air_update_connection(BleCentral& central, uint16_t interval, uint16_t latency,
                               uint16_t timeout);
    // A central starts encryption with a key of its own choosing: the one its pairing on the air
    // gave, or a bond's (ediv and rand name it).
    void air_encrypt(BleCentral& central, const BleKey& ltk, uint16_t ediv,
                     const std::array<uint8_t, 8>& rand);
    // A whole L2CAP frame from a central (ATT, LE signalling, SMP).
    void air_send_l2cap(BleCentral& central, uint16_t channel, std::vector<uint8_t> payload);
    // The device's address on the current connection (what a pairing binds); false without one.
    bool link_address(BleAddress* address, bool* random) const;
    // Whether the accept list takes a device using `address` (resolved through the resolving
    // list when it is a resolvable private address and resolution is on).
    bool accepts(const BleAddress& address, bool random) const;
    // Time of one connection event of the current connection.
    sim::Nanoseconds connection_event() const;
    // Deterministic randomness of the air (keys, private addresses).
    void random_bytes(uint8_t* out, size_t length);

    // Resolvable private addresses: the standard address hash ah() over AES-128.
    static BleAddress make_rpa(const BleKey& irk, uint32_t prand);
    static bool rpa_resolves(const BleKey& irk, const BleAddress& address);
    static bool is_rpa(const BleAddress& address) { return (address[5] & 0xC0) == 0x40; }

  private:
    struct Event {
        std::function<void()> deliver;  // runs on the NWP task
    };
    struct Packet {
        uint16_t handle;
        std::vector<uint8_t> data;
        bool indication;
    };
    enum class Pairing : uint8_t {
        kNone,
        kAwaitingResponse,  // the peer's pairing request went to the firmware
        kRunning,
        kAwaitingLtk,  // the peer started encryption; the firmware's LTK reply is awaited
    };
    enum class Request : uint8_t { kNone, kRead, kWrite };
    struct Connection {
        BleCentral* central = nullptr;
        uint64_t generation = 0;
        BleAddress peer_address{};  // as it appeared on the air
        bool peer_random = false;
        BleAddress reported{};  // what the firmware was told: the identity when resolved
        uint8_t reported_type = 0;
        BleAddress local_address{};
        bool local_rpa = false;
        uint16_t interval = 24;
        uint16_t latency = 0;
        uint16_t timeout = 500;
        uint8_t tx_phy = 1;
        uint8_t rx_phy = 1;
        uint16_t max_tx_octets = 27;
        bool disconnecting = false;
        // security
        bool encrypted = false;
        bool secure_connections = false;
        Pairing pairing = Pairing::kNone;
        uint32_t pairing_serial = 0;  // which request a pairing timeout belongs to
        BleKey pending_ltk{};         // the key the peer wants to encrypt with
        uint16_t pending_ediv = 0;
        std::array<uint8_t, 8> pending_rand{};
        // flow
        uint8_t buffer_mode = 0;
        uint8_t buffer_count = 0;
        uint32_t buffers_used = 0;
        bool more_data_wanted = false;
        std::deque<Packet> transmit;
        bool event_scheduled = false;
        bool indication_outstanding = false;
        // the peer's one outstanding ATT request, as far as the firmware answers it
        Request request = Request::kNone;
        uint16_t request_handle = 0;
        // the air: the device's ATT server and SMP responder, each end's reassembly
        std::unique_ptr<ble::att::Server> att;
        ble::l2cap::Reassembler at_device{kMaxL2capFrame};
        ble::l2cap::Reassembler at_central{kMaxL2capFrame};
        std::unique_ptr<ble::smp::Responder> smp;
    };
    static constexpr size_t kMaxL2capFrame = 512;

    void interrupt();
    // Queues `deliver` for the NWP task; it runs when the firmware's task takes it.
    void raise(std::function<void()> deliver);
    void raise_connection(const Connection& connection);
    void raise_disconnect(const BleAddress& address, uint8_t type, uint8_t reason);
    void after(sim::Nanoseconds delay, std::function<void(Connection&)> action);
    bool matches(const Connection& connection, const BleAddress& address) const;
    bool take_failure(const char* operation, int32_t* status);

    std::optional<BleAddress> resolve(const BleAddress& address) const;
    BleAddress advertising_address(bool* random);
    void advertising_changed();
    void close_connection(uint8_t reason_to_firmware);
    void schedule_transmit();
    void connection_event_transmit();

    // The air (ble_controller_air.cpp).
    void start_att(Connection& connection);
    void central_send(uint16_t channel, std::vector<uint8_t> payload);
    void device_send(uint16_t channel, std::vector<uint8_t> payload);
    void carry(Connection& link, const std::vector<ble::ll::DataPdu>& pdus, bool to_device);
    void device_receive(Connection& link, const ble::l2cap::Frame& frame);
    void central_receive(Connection& link, const ble::l2cap::Frame& frame);
    bool at_connection_event_ = false;  // device PDUs go out in the event being run

    // ble::att::Database over the table
    bool at_or_after(uint16_t handle, ble::att::AttributeView* out) const override;
    void store(uint16_t handle, std::span<const uint8_t> value) override;
    // ble::att::Clock in virtual time
    uint64_t schedule(uint64_t delay_ns, std::function<void()> action) override;
    void cancel(uint64_t id) override;
    // ble::att::ServerHost: the firmware's side of the server
    void host_read(uint16_t handle, uint16_t offset) override;
    void host_write(uint16_t handle, std::span<const uint8_t> value, bool response_wanted) override;
    void mtu_exchanged(uint16_t mtu) override;
    void indication_confirmed() override;
    void transaction_timed_out() override;
    // ble::smp::ResponderHost (ble_controller_smp.cpp)
    void start_smp(Connection& connection);
    void smp_send(std::vector<uint8_t> pdu) override;
    void pairing_requested(bool secure_connections) override;
    void peer_identity(const ble::Key128& irk, const ble::TypedAddress& identity) override;
    void pairing_failed(uint8_t reason, bool from_peer) override;
    void raise_pairing_request(Connection& link, bool secure_connections);
    void raise_encryption(Connection& link, const BleKey& ltk, bool secure_connections,
                          uint16_t ediv, const std::array<uint8_t, 8>& rand);
    void request_ltk(Connection& link, const BleKey& central_key, uint16_t ediv,
                     const std::array<uint8_t, 8>& rand);

    sim::Simulation& simulation_;
    WorldBle world_;
    std::vector<std::unique_ptr<BleCentral>> centrals_;
    std::mt19937 random_{0x0B1E};

    // table
    std::map<uint16_t, BleAttribute> attributes_;
    std::vector<BleService> services_;
    uint16_t next_handle_ = 1;

    // addresses and privacy
    BleAddress random_address_{};
    BleKey local_irk_{};
    std::vector<BleResolvingEntry> resolving_list_;
    bool resolution_enabled_ = false;
    uint16_t rpa_timeout_s_ = 900;
    std::map<BleAddress, uint8_t> privacy_modes_;
    std::optional<BleAddress> current_rpa_;
    sim::Nanoseconds rpa_made_at_ = 0;

    // advertising
    bool params_set_ = false;
    rsi_ble_ae_adv_params_t adv_params_{};
    rsi_ble_ae_set_scan_params_t scan_params_{};
    std::vector<uint8_t> adv_data_;
    std::vector<uint8_t> scan_response_;
    std::vector<std::pair<uint8_t, BleAddress>> accept_list_;
    bool advertising_ = false;

    std::unique_ptr<Connection> connection_;
    uint64_t generation_ = 0;

    // firmware side
    GapCallbacks gap_{};
    GattCallbacks gatt_{};
    SmpCallbacks smp_{};
    bool gap_registered_ = false;
    std::deque<Event> events_;
    uint32_t interrupt_causes_ = 0;
    int32_t command_status_ = RSI_SUCCESS;
    std::map<std::string, std::pair<int32_t, uint32_t>> failures_;

    BleControllerCounters counters_;
};

// The controller of a device in `world`; null, with `error` saying what is wrong with the world's
// "ble" section, when it cannot be built.
std::unique_ptr<BleController> make_ble_controller(sim::Simulation& simulation, const World& world,
                                                   std::string* error);

// The largest ATT MTU the NWP's server offers.
inline constexpr uint16_t kBleNwpMtu = 240;

// The default address of a device without a controller (rsi_bt_get_local_device_address).
inline constexpr BleAddress kDefaultBleAddress = {0x02, 0x00, 0x00, 0x53, 0x4F, 0x02};

}  // namespace nwp
