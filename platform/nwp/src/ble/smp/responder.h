// The device's side of a pairing: LE Secure Connections as responder with no input and no output
// (Just Works), over the toolbox of common/crypto_toolbox.h. The host (the NWP) decides whether to
// pair at all; the responder runs the exchange, derives the LTK, and after encryption distributes
// the device's identity and takes the central's.
//
// Received PDUs go through a table of code, size and handler, each allowed only in its state; a
// PDU out of order or of the wrong size fails the pairing with the protocol's reason.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/crypto_toolbox.h"
#include "smp.h"

namespace nwp::ble::smp {

class ResponderHost {
  public:
    virtual ~ResponderHost() = default;
    virtual void smp_send(std::vector<uint8_t> pdu) = 0;
    // A central asks to pair: answer with Responder::accept() or reject().
    virtual void pairing_requested(bool secure_connections) = 0;
    // The central's identity arrived (or none was offered): the pairing is complete.
    virtual void peer_identity(const Key128& irk, const TypedAddress& identity) = 0;
    virtual void pairing_failed(uint8_t reason, bool from_peer) = 0;
};

struct ResponderIdentity {
    TypedAddress initiator;  // the central's address on this connection
    TypedAddress responder;  // the device's address on this connection
    TypedAddress identity;   // the device's identity address
    Key128 irk{};            // the device's IRK
};

class Responder {
  public:
    Responder(ResponderHost& host, P256::Random random, ResponderIdentity identity);

    void receive(std::span<const uint8_t> pdu);
    void accept();
    void reject(uint8_t reason);
    // The LTK once the DHKey checks have passed.
    const std::optional<Key128>& ltk() const { return ltk_; }
    // The link is encrypted with the LTK: keys are distributed now.
    void encrypted();
    bool busy() const { return state_ != State::kIdle && state_ != State::kDone; }

    enum class State : uint8_t {
        kIdle,
        kAwaitingHost,
        kAwaitingPublicKey,
        kAwaitingRandom,
        kAwaitingCheck,
        kAwaitingEncryption,
        kAwaitingIdentity,
        kAwaitingIdentityAddress,
        kDone,
    };
    State state() const { return state_; }

    using Handler = void (Responder::*)(std::span<const uint8_t>);
    struct Entry {
        uint8_t code;
        size_t size;  // code included
        State state;
        Handler handler;
    };

  private:
    void pairing_request(std::span<const uint8_t> pdu);
    void public_key(std::span<const uint8_t> pdu);
    void random(std::span<const uint8_t> pdu);
    void dhkey_check(std::span<const uint8_t> pdu);
    void identity_information(std::span<const uint8_t> pdu);
    void identity_address(std::span<const uint8_t> pdu);
    void peer_failed(std::span<const uint8_t> pdu);
    void fail(uint8_t reason);
    void finish();

    ResponderHost& host_;
    P256::Random random_;
    ResponderIdentity identity_;
    State state_ = State::kIdle;
    std::vector<uint8_t> request_;   // the Pairing Request, code included
    std::vector<uint8_t> response_;  // the Pairing Response
    std::optional<P256> key_;
    Coordinate peer_x_{};
    Coordinate peer_y_{};
    Coordinate dhkey_{};
    Key128 nb_{};
    Key128 na_{};
    Key128 mac_key_{};
    std::optional<Key128> ltk_;
    Key128 peer_irk_{};
};

}  // namespace nwp::ble::smp
