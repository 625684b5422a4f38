// A central's side of a pairing: LE Secure Connections as initiator with no input and no output
// (Just Works), the mirror of the responder over the same toolbox. The host (a simulated phone)
// starts it, encrypts the link with the LTK it hands over, and receives the device's identity.
//
// Received PDUs go through a table of code, size and state, as in the responder; a PDU out of
// order or of the wrong size fails the pairing with the protocol's reason.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/crypto_toolbox.h"
#include "smp.h"

namespace nwp::ble::smp {

class InitiatorHost {
  public:
    virtual ~InitiatorHost() = default;
    virtual void smp_send(std::vector<uint8_t> pdu) = 0;
    // Both DHKey checks passed: encrypt the link with `ltk`, then call Initiator::encrypted().
    virtual void start_encryption(const Key128& ltk) = 0;
    // Keys exchanged: the device's IRK (zero when it gave none) and identity address.
    virtual void paired(const Key128& ltk, const Key128& peer_irk,
                        const TypedAddress& peer_identity) = 0;
    virtual void pairing_failed(uint8_t reason, bool from_peer) = 0;
};

struct InitiatorIdentity {
    TypedAddress initiator;  // the central's address on this connection
    TypedAddress responder;  // the device's address on this connection
    TypedAddress identity;   // the central's identity address
    Key128 irk{};            // the central's IRK
};

class Initiator {
  public:
    Initiator(InitiatorHost& host, P256::Random random, InitiatorIdentity identity);

    // Sends the Pairing Request; without Secure Connections it asks for what the device refuses.
    void start(bool secure_connections);
    void receive(std::span<const uint8_t> pdu);
    // The link is encrypted with the LTK: keys are exchanged now.
    void encrypted();
    // Gives up with Pairing Failed (the central's user, or its timeout when `send` is false).
    void abort(uint8_t reason, bool send = true);
    bool busy() const { return state_ != State::kIdle; }

    enum class State : uint8_t {
        kIdle,
        kAwaitingResponse,
        kAwaitingPublicKey,
        kAwaitingConfirm,
        kAwaitingRandom,
        kAwaitingCheck,
        kAwaitingEncryption,
        kAwaitingIdentity,
        kAwaitingIdentityAddress,
    };
    State state() const { return state_; }

    using Handler = void (Initiator::*)(std::span<const uint8_t>);
    struct Entry {
        uint8_t code;
        size_t size;  // code included
        State state;
        Handler handler;
    };

  private:
    void pairing_response(std::span<const uint8_t> pdu);
    void public_key(std::span<const uint8_t> pdu);
    void confirm(std::span<const uint8_t> pdu);
    void random(std::span<const uint8_t> pdu);
    void dhkey_check(std::span<const uint8_t> pdu);
    void identity_information(std::span<const uint8_t> pdu);
    void identity_address(std::span<const uint8_t> pdu);
    void distribute_and_finish();
    void fail(uint8_t reason);

    InitiatorHost& host_;
    P256::Random random_;
    InitiatorIdentity identity_;
    State state_ = State::kIdle;
    std::vector<uint8_t> request_;
    std::vector<uint8_t> response_;
    std::optional<P256> key_;
    Coordinate peer_x_{};
    Coordinate dhkey_{};
    Key128 confirm_{};
    Key128 na_{};
    Key128 nb_{};
    Key128 mac_key_{};
    Key128 ltk_{};
    Key128 peer_irk_{};
    TypedAddress peer_identity_;
};

}  // namespace nwp::ble::smp
