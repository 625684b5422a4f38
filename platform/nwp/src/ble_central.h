// A simulated Bluetooth LE central (a phone) on the device's air: it scans, connects, exchanges
// the MTU, discovers the device's services, characteristics and descriptors, updates the PHY and
// data length, pairs (LE Secure Connections, Just Works), keeps its bond and encrypts with it on
// reconnection, reads, writes, subscribes, receives notifications and indications (confirming
// them or not) and disconnects. It records everything it sees, so that tests and people can check
// what the device did.
//
// It speaks ATT and SMP as PDUs in L2CAP frames, as any phone does: the ATT client side here, the
// SMP initiator of ble/smp. Actions return false when they cannot start now (not connected,
// nothing advertised...); their outcome arrives later, in virtual time, as records. ATT requests
// (MTU, discovery, reads, writes, subscriptions) are queued and go out one at a time, as on a real
// bearer; each waits at most the ATT timeout (30 s) for its answer.
//
// Runs in simulation context only: from simulation events, or from the controller between runs.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "att/discovery.h"
#include "ble_controller.h"
#include "kernel/sim.h"
#include "smp/initiator.h"
#include "world_ble.h"

namespace nwp {

enum class BleCentralEvent : uint8_t {
    kConnected,
    kConnectFailed,     // the device did not take the connection (filtered, gone)
    kDisconnected,      // status: the reason
    kMtu,               // value: the ATT MTU
    kDiscovered,        // value: the characteristics found; text when an answer cut it short
    kPhy,               // value: TX PHY, status: RX PHY
    kDataLength,        // value: the device's max TX octets
    kNotification,      // handle, data
    kIndication,        // handle, data
    kReadResult,        // handle, status (ATT error, 0 ok), data
    kWriteResult,       // handle, status (ATT error, 0 ok, 0xFF no answer in time)
    kSecurityRequest,   // the device asked for security
    kEncrypted,         // value: 1 with secure connections
    kEncryptionFailed,  // status: 0x06 key missing
    kPaired,            // keys exchanged, bond stored
    kPairingFailed,     // status: the reason (0xFF: no answer within 30 s)
    kUnexpected,        // something a well-behaved device would not send; text says what
    kScriptStopped,     // text says why
};

const char* to_string(BleCentralEvent event);

struct BleCentralRecord {
    BleCentralEvent event;
    sim::Nanoseconds at = 0;
    uint16_t handle = 0;
    uint16_t value = 0;
    uint8_t status = 0;
    std::vector<uint8_t> data;
    std::string text;
};

// ATT error codes a central sees.
inline constexpr uint8_t kAttInvalidHandle = 0x01;
inline constexpr uint8_t kAttReadNotPermitted = 0x02;
inline constexpr uint8_t kAttWriteNotPermitted = 0x03;
inline constexpr uint8_t kAttInvalidOffset = 0x07;
inline constexpr uint8_t kAttInvalidLength = 0x0D;
inline constexpr uint8_t kAttNoAnswer = 0xFF;  // not on the air: no answer within 30 s

// Disconnection reasons.
inline constexpr uint8_t kBleReasonSupervisionTimeout = 0x08;
inline constexpr uint8_t kBleReasonRemoteUser = 0x13;
inline constexpr uint8_t kBleReasonLocalHost = 0x16;
inline constexpr uint8_t kBleReasonMicFailure = 0x3D;

// What a central keeps about a device it paired with.
struct BleBond {
    BleAddress device_identity{};
    bool device_identity_random = false;
    BleKey device_irk{};
    BleKey ltk{};
    uint16_t ediv = 0;
    std::array<uint8_t, 8> rand{};
    bool secure_connections = false;
};

// One characteristic as a central discovers it.
struct BleDiscoveredCharacteristic {
    std::vector<uint8_t> uuid;  // 128-bit form, text order
    uint8_t properties = 0;
    uint16_t value_handle = 0;
    uint16_t cccd_handle = 0;  // 0: none
};

class BleCentral : private ble::smp::InitiatorHost {
  public:
    enum class State : uint8_t { kIdle, kConnecting, kConnected };

    BleCentral(BleController& controller, WorldBleCentral configuration);
    BleCentral(const BleCentral&) = delete;
    BleCentral& operator=(const BleCentral&) = delete;

    const std::string& name() const { return config_.name; }
    // Its manners may change at any time (confirm_indications, answer_phy_update...).
    WorldBleCentral& configuration() { return config_; }
    const BleAddress& identity_address() const { return config_.address; }
    const BleKey& irk() const { return config_.irk; }

    // ---- actions ----
    // What it hears from the device now (with the scan response when the device answers its
    // scan request); nullopt when the device does not advertise.
    std::optional<BleAdvertisement> scan();
    // Connects to the advertised address; keeps trying while the device advertises but does not
    // take it, for at most `give_up_ms`.
    bool connect(uint32_t give_up_ms = 5000);
    bool disconnect();
    // Goes out of range: the device notices after the supervision timeout.
    bool vanish();
    bool exchange_mtu(uint16_t mtu = 0);  // 0: its configured MTU
    // Discovers the device's attributes anew (it does so by itself on every connection).
    bool discover();
    bool update_phy(uint8_t tx_phy, uint8_t rx_phy);
    // What it sends from now on (27..251 octets); the device hears of it.
    bool update_data_length(uint16_t octets);
    // New connection parameters (interval 6..3200 x 1.25 ms, latency 0..499, timeout 10..3200 x
    // 10 ms, longer than the interval allows).
    bool update_connection(uint16_t interval, uint16_t latency, uint16_t timeout);
    bool pair();
    // Encrypts with its bond (a reconnection).
    bool encrypt();
    // Sends "pairing failed" while a pairing runs.
    bool abort_pairing(uint8_t reason = 0x08);
    bool read(uint16_t handle);
    bool write(uint16_t handle, std::vector<uint8_t> value);
    bool write_command(uint16_t handle, std::vector<uint8_t> value);
    // Writes the characteristic's CCCD: 1 notifications, 2 indications, 0 neither.
    bool subscribe(uint16_t value_handle, bool indications = false);
    bool unsubscribe(uint16_t value_handle);
    // Confirms the indication it has been holding back (confirm_indications false).
    bool confirm_indication();
    void forget_bond() {
        bond_.reset();
        bond_changed();
    }
    // Every record as it is made (a virtual controller turns them into its host's events).
    void set_record_observer(std::function<void(const BleCentralRecord&)> observer) {
        record_observer_ = std::move(observer);
    }
    // With a sink the central leaves L2CAP to someone else: every frame the device sends goes
    // there whole, and send_l2cap() puts frames on the air.
    using L2capSink = std::function<void(uint16_t channel, const std::vector<uint8_t>& payload)>;
    void set_l2cap_sink(L2capSink sink) { l2cap_sink_ = std::move(sink); }
    const L2capSink& l2cap_sink() const { return l2cap_sink_; }
    bool send_l2cap(uint16_t channel, std::vector<uint8_t> payload);
    // Called whenever the central pairs anew or forgets its bond (to keep it across restarts).
    void set_bond_observer(std::function<void()> observer) { bond_observer_ = std::move(observer); }

    // ---- discovery (what the last complete discovery found, kept across connections) ----
    bool discovered() const { return discovered_; }  // on this connection
    std::vector<BleDiscoveredCharacteristic> characteristics() const { return characteristics_; }
    std::optional<BleDiscoveredCharacteristic> find(const std::vector<uint8_t>& uuid) const;
    // The value handle a reference names (a handle is taken as it is).
    std::optional<uint16_t> value_handle(const BleCharacteristicRef& ref) const;

    // ---- state and what it saw ----
    State state() const { return state_; }
    bool connected() const { return state_ == State::kConnected; }
    bool encrypted() const { return encrypted_; }
    uint16_t mtu() const { return mtu_; }
    // The address it used for the current (or last) connection.
    const BleAddress& own_address() const { return own_address_; }
    const std::optional<BleBond>& bond() const { return bond_; }
    void set_bond(const BleBond& bond) { bond_ = bond; }
    bool indication_pending() const { return held_indication_; }
    const std::vector<BleCentralRecord>& records() const { return records_; }
    void clear_records() { records_.clear(); }
    size_t count(BleCentralEvent event) const;
    const BleCentralRecord* last(BleCentralEvent event) const;
    // The values received by notification or indication on `handle`, oldest first.
    std::vector<std::vector<uint8_t>> received(uint16_t handle) const;
    std::string describe(const BleCentralRecord& record) const;
    bool script_running() const { return script_index_ < config_.script.size(); }

    // ---- from the air (the controller) ----
    void on_advertising_changed();
    void on_disconnected(uint8_t reason);
    // A whole L2CAP frame from the device (a central without an L2CAP sink).
    void on_l2cap(uint16_t channel, const std::vector<uint8_t>& payload);
    void on_phy(uint8_t tx, uint8_t rx);
    void on_data_length(uint16_t octets);
    void on_encrypted(bool secure_connections);
    void on_encryption_failed(uint8_t reason);

  private:
    enum class Att : uint8_t { kNone, kMtu, kDiscover, kRead, kWrite };
    struct AttRequest {
        Att kind = Att::kMtu;
        uint16_t handle = 0;
        std::vector<uint8_t> value;
        uint16_t mtu = 0;
        bool cccd = false;
    };

    void record(BleCentralRecord record);
    void record(BleCentralEvent event, uint16_t handle = 0, uint16_t value = 0, uint8_t status = 0,
                std::vector<uint8_t> data = {}, std::string text = {});
    sim::Nanoseconds air_delay() const;
    void try_connect();
    void connected_now();
    void reset_link();
    void queue_att(AttRequest request);
    void send_next_att();
    void finish_att();
    void arm_att_timeout();
    void send_att(std::vector<uint8_t> pdu);
    void send_read(uint16_t handle, uint16_t offset);
    void on_att(const std::vector<uint8_t>& pdu);
    void on_att_error(uint8_t request, uint16_t handle, uint8_t code);
    void on_mtu_response(uint16_t server_mtu);
    void on_discovery_response(const std::vector<uint8_t>& pdu);
    void finish_discovery();
    void on_notification(uint16_t handle, const std::vector<uint8_t>& data);
    void on_indication(uint16_t handle, const std::vector<uint8_t>& data);
    void on_read_response(uint16_t handle, uint8_t status, const std::vector<uint8_t>& data);
    void on_write_response(uint16_t handle, uint8_t status);
    void on_security_request();
    void start_initiator();
    void arm_pairing_timeout();
    void on_keys(const BleBond& bond);
    void on_pairing_failed(uint8_t reason, const std::string& why);
    // ble::smp::InitiatorHost
    void smp_send(std::vector<uint8_t> pdu) override;
    void start_encryption(const ble::Key128& ltk) override;
    void paired(const ble::Key128& ltk, const ble::Key128& peer_irk,
                const ble::TypedAddress& peer_identity) override;
    void pairing_failed(uint8_t reason, bool from_peer) override;

    // script
    void script_start_step();
    void script_run_step();
    void script_done(BleScriptAction action);
    void script_stop(const std::string& why);

    BleController& controller_;
    sim::Simulation& simulation_;
    WorldBleCentral config_;

    State state_ = State::kIdle;
    uint64_t link_ = 0;  // scheduled work of an older link is void
    sim::Nanoseconds connect_until_ = 0;
    BleAddress own_address_{};
    bool own_random_ = false;
    uint16_t mtu_ = 23;
    bool mtu_exchanged_ = false;
    bool encrypted_ = false;
    bool pairing_ = false;
    bool tried_bond_ = false;  // this link already tried the bond
    uint64_t pairing_serial_ = 0;
    std::unique_ptr<ble::smp::Initiator> initiator_;
    std::optional<BleBond> bond_;
    std::function<void()> bond_observer_;
    std::function<void(const BleCentralRecord&)> record_observer_;
    L2capSink l2cap_sink_;
    void bond_changed() {
        if (bond_observer_) {
            bond_observer_();
        }
    }
    bool held_indication_ = false;

    std::deque<AttRequest> att_queue_;
    bool att_busy_ = false;
    uint64_t att_serial_ = 0;
    std::vector<uint8_t> read_buffer_;
    uint16_t read_offset_ = 0;
    ble::att::Discovery discovery_;
    bool discovered_ = false;
    std::vector<BleDiscoveredCharacteristic> characteristics_;

    size_t script_index_ = 0;
    bool script_waiting_ = false;           // the current step has started and awaits its outcome
    bool script_awaits_discovery_ = false;  // the current step names a UUID not yet discovered

    std::vector<BleCentralRecord> records_;
};

}  // namespace nwp
