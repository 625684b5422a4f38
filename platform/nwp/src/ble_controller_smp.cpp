// Pairing on the air: a central's SMP PDUs reach the device's responder (ble/smp), which asks the
// firmware through the NWP's usual pairing events and hands it the keys the way the NWP does.
#include <cstring>

#include "ble_central.h"
#include "ble_controller.h"

namespace nwp {
namespace {

// Copies the peer address into the `dev_addr` field of any event record that has one, using the
// full size of `BleAddress`, so `dev_addr` must hold at least that many bytes.
template <typename Record>
void copy_address(Record& record, const BleAddress& address) {
    std::memcpy(record.dev_addr, address.data(), address.size());
}

}  // namespace

// Builds what the responder needs for key checks and creates it. The initiator's type is 1 when
// the peer uses a random address. The responder's type is 1 when the link's local address differs
// from the public one. The identity is always the public address with type 0. The responder calls
// back into this controller as its host, draws its randomness from `random_bytes`, and is owned by
// the link.
void BleController::start_smp(Connection& link) {
    ble::smp::ResponderIdentity identity;
    identity.initiator = {static_cast<uint8_t>(link.peer_random ? 1 : 0), link.peer_address};
    identity.responder = {static_cast<uint8_t>(link.local_address != world_.address ? 1 : 0),
                          link.local_address};
    identity.identity = {0, world_.address};
    identity.irk = local_irk_;
    link.smp = std::make_unique<ble::smp::Responder>(
        *static_cast<ble::smp::ResponderHost*>(this),
        [this](uint8_t* out, size_t length) { random_bytes(out, length); }, identity);
}

// Each PDU the responder produces goes out on the fixed SMP L2CAP channel of the current link.
void BleController::smp_send(std::vector<uint8_t> pdu) {
    device_send(ble::l2cap::kSmpChannel, std::move(pdu));
}

// The responder's request is turned into the firmware's pairing-request event for the current
// connection.
void BleController::pairing_requested(bool secure_connections) {
    raise_pairing_request(*connection_, secure_connections);
}

// Reached when the peer distributes its IRK and identity address. Pairing is marked over, and the
// firmware gets one security-keys record holding both IRKs, the peer's identity address and type,
// and the address and type reported at connection.
void BleController::peer_identity(const ble::Key128& irk, const ble::TypedAddress& identity) {
    Connection& link = *connection_;
    link.pairing = Pairing::kNone;
    rsi_bt_event_le_security_keys_t keys{};
    copy_address(keys, link.reported);
    std::memcpy(keys.local_irk, local_irk_.data(), 16);
    std::memcpy(keys.remote_irk, irk.data(), 16);
    keys.Identity_addr_type = identity.type;
    std::memcpy(keys.Identity_addr, identity.address.data(), 6);
    keys.dev_addr_type = link.reported_type;
    // The record is captured by value, so the deferred event does not depend on this frame.
    // Whether a callback exists is checked at delivery, and a missing one counts as a dropped
    // event.
    raise([this, keys]() mutable {
        if (smp_.security_keys != nullptr) {
            smp_.security_keys(&keys);
        } else {
            counters_.events_dropped++;
        }
    });
}

// The same failed event reaches the firmware whichever side aborted. Only the reason and the
// peer's reported address are passed on.
void BleController::pairing_failed(uint8_t reason, bool /*from_peer*/) {
    Connection& link = *connection_;
    link.pairing = Pairing::kNone;
    rsi_bt_event_smp_failed_t record{};
    copy_address(record, link.reported);
    raise([this, record, reason]() mutable {
        if (smp_.failed != nullptr) {
            smp_.failed(reason, &record);
        } else {
            counters_.events_dropped++;
        }
    });
}

// Marks the link encrypted and notes Secure Connections before the event is queued, so link state
// is already updated when the firmware sees status 0 with the local LTK, EDIV and Rand.
void BleController::raise_encryption(Connection& link, const BleKey& ltk, bool secure_connections,
                                     uint16_t ediv, const std::array<uint8_t, 8>& rand) {
    link.encrypted = true;
    link.secure_connections = secure_connections;
    rsi_bt_event_encryption_enabled_t record{};
    copy_address(record, link.reported);
    record.enabled = 1;
    record.sc_enable = secure_connections ? 1 : 0;
    record.localediv = ediv;
    std::memcpy(record.localrand, rand.data(), rand.size());
    std::memcpy(record.localltk, ltk.data(), ltk.size());
    record.dev_addr_type = link.reported_type;
    raise([this, record]() mutable {
        if (smp_.encrypt_started != nullptr) {
            smp_.encrypt_started(0, &record);
        } else {
            counters_.events_dropped++;
        }
    });
}

// Starting encryption is ignored unless the calling central owns the current connection. The
// decision waits for the next connection event, as on the air.
void BleController::air_encrypt(BleCentral& central, const BleKey& ltk, uint16_t ediv,
                                const std::array<uint8_t, 8>& rand) {
    if (!connection_ || connection_->central != &central) {
        return;
    }
    after(connection_event(), [this, ltk, ediv, rand](Connection& link) {
        // A key is fresh only right after pairing, while the responder awaits encryption, and only
        // with EDIV 0 and an all-zero Rand. A central reconnecting with a stored EDIV of 0x1234
        // takes the bond path instead.
        const bool fresh = link.smp->state() == ble::smp::Responder::State::kAwaitingEncryption &&
                           ediv == 0 && rand == std::array<uint8_t, 8>{};
        if (!fresh) {
            request_ltk(link, ltk, ediv, rand);  // a bond: the firmware holds the key
            return;
        }
        // A key that differs from the one the responder derived ends the link with a MIC failure.
        // The central is told the same reason.
        if (ltk != *link.smp->ltk()) {
            // Both ends encrypt with different keys: the first packet fails its integrity check.
            BleCentral* peer = link.central;
            close_connection(kBleReasonMicFailure);
            peer->on_disconnected(kBleReasonMicFailure);
            return;
        }
        // The NWP paired: it knows the key and starts encryption without asking the firmware.
        link.pairing = Pairing::kRunning;
        raise_encryption(link, ltk, true, 0, rand);
        link.central->on_encrypted(true);
        link.smp->encrypted();
    });
}

}  // namespace nwp
