/*
 * Runs the device's side of a Secure Connections Just Works pairing as a state machine. receive()
 * checks each PDU against a table of code, length and state; the handlers send the next PDUs and
 * advance state_. The host decides on each request through accept() or reject() while in
 * kAwaitingHost. ltk() is filled only after the central's DHKey check passes, and encrypted() then
 * sends the device's identity and collects the central's. Every failure returns to kIdle and
 * clears the LTK; a completed pairing rests in kDone until a new request arrives.
 */
#include "responder.h"

#include <algorithm>
#include <array>

#include "common/bytes.h"

namespace nwp::ble::smp {
namespace {

// Copies the next N bytes; the exact-length check in receive() keeps both 32-byte coordinates of
// the 65-byte Public Key in range.
template <size_t N>
std::array<uint8_t, N> take(ByteReader& in) {
    std::array<uint8_t, N> out{};
    const auto bytes = in.bytes(N);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

}  // namespace

Responder::Responder(ResponderHost& host, P256::Random random, ResponderIdentity identity)
    : host_(host), random_(std::move(random)), identity_(identity) {}

void Responder::receive(std::span<const uint8_t> pdu) {
    using S = State;
    // There is no Confirm entry, since the device never waits for one, and the Pairing Request is
    // the only PDU admitted in kIdle.
    static constexpr Entry kTable[] = {
        {kPairingRequest, kPairingFeaturesSize, S::kIdle, &Responder::pairing_request},
        {kPairingPublicKey, 65, S::kAwaitingPublicKey, &Responder::public_key},
        {kPairingRandom, 17, S::kAwaitingRandom, &Responder::random},
        {kPairingDhKeyCheck, 17, S::kAwaitingCheck, &Responder::dhkey_check},
        {kIdentityInformation, 17, S::kAwaitingIdentity, &Responder::identity_information},
        {kIdentityAddressInformation, 8, S::kAwaitingIdentityAddress, &Responder::identity_address},
    };
    if (pdu.empty()) {
        return;
    }
    // Bypasses the table; peer_failed() ignores it unless a pairing runs.
    if (pdu[0] == kPairingFailed) {
        peer_failed(pdu);
        return;
    }
    // A new pairing may start over a finished one (the peer pairs again on this link).
    const State state = state_ == State::kDone ? State::kIdle : state_;
    for (const Entry& entry : kTable) {
        if (entry.code != pdu[0]) {
            continue;
        }
        // Unlike the initiator, a wrong-state PDU fails even when idle, and a Pairing Request
        // arriving during a pairing fails that pairing.
        if (entry.state != state) {
            fail(kUnspecified);
        } else if (pdu.size() != entry.size) {
            fail(kInvalidParameters);
        } else {
            (this->*entry.handler)(pdu);
        }
        return;
    }
    // Codes absent from the table fail with kCommandNotSupported in any state.
    fail(kCommandNotSupported);
}

void Responder::pairing_request(std::span<const uint8_t> pdu) {
    // Checked before the host is consulted, so the host never hears of a request with an unusable
    // maximum key size.
    const uint8_t max_key = pdu[4];
    if (max_key < kMinKeySize || max_key > kMaxKeySize) {
        fail(kEncryptionKeySize);
        return;
    }
    request_.assign(pdu.begin(), pdu.end());
    // Cleared so ltk() shows nothing from an earlier pairing while this one runs.
    ltk_.reset();
    state_ = State::kAwaitingHost;
    // Nothing is sent until the host calls accept() or reject().
    host_.pairing_requested((pdu[3] & kSecureConnections) != 0);
}

void Responder::accept() {
    // A late or repeated accept() sends nothing.
    if (state_ != State::kAwaitingHost) {
        return;
    }
    // Even a host that accepts a request without secure connections gets a refusal here.
    if ((request_[3] & kSecureConnections) == 0) {
        fail(kPairingNotSupported);  // legacy pairing is not offered on the air
        return;
    }
    // Only the identity travels in Secure Connections; the LTK comes from the pairing itself.
    response_ = {kPairingResponse,
                 kNoInputNoOutput,
                 0,
                 static_cast<uint8_t>(kBonding | kMitm | kSecureConnections),
                 kMaxKeySize,
                 static_cast<uint8_t>(request_[5] & kIdKey),
                 static_cast<uint8_t>(request_[6] & kIdKey)};
    // The response is kept for two later uses. Bytes 1 to 3 form IOcapB in dhkey_check(). Bytes 5
    // and 6, the central's fields masked to kIdKey, decide in encrypted() who distributes
    // identity.
    state_ = State::kAwaitingPublicKey;
    host_.smp_send(response_);
}

void Responder::reject(uint8_t reason) {
    // Only a request awaiting the host can be rejected; the reason is sent as the device's own.
    if (state_ == State::kAwaitingHost) {
        fail(reason);
    }
}

void Responder::public_key(std::span<const uint8_t> pdu) {
    ByteReader in(pdu.subspan(1));
    peer_x_ = take<32>(in);
    peer_y_ = take<32>(in);
    // The device's key pair is generated only once the central's key has arrived, once per
    // pairing.
    key_.emplace(random_);
    const std::optional<Coordinate> shared = key_->dhkey(peer_x_, peer_y_);
    // A central key that yields no DHKey fails with kInvalidParameters before anything is sent.
    if (!shared) {
        fail(kInvalidParameters);
        return;
    }
    dhkey_ = *shared;
    ByteWriter key;
    key.u8(kPairingPublicKey).bytes(key_->x()).bytes(key_->y());
    host_.smp_send(key.take());
    // Just Works: the responder commits to its nonce at once.
    random_(nb_.data(), nb_.size());
    ByteWriter confirm;
    // Cb = f4(PKbx, PKax, Nb, 0), with the device's X first. It is sent in the same turn as the
    // key, so the central's Random is expected next.
    confirm.u8(kPairingConfirm).bytes(f4(key_->x(), peer_x_, nb_, 0));
    state_ = State::kAwaitingRandom;
    host_.smp_send(confirm.take());
}

void Responder::random(std::span<const uint8_t> pdu) {
    // Na is stored unchecked; the central's Ea in dhkey_check() is computed over it.
    std::copy(pdu.begin() + 1, pdu.end(), na_.begin());
    ByteWriter out;
    out.u8(kPairingRandom).bytes(nb_);
    state_ = State::kAwaitingCheck;
    host_.smp_send(out.take());
}

void Responder::dhkey_check(std::span<const uint8_t> pdu) {
    Key128 ea{};
    std::copy(pdu.begin() + 1, pdu.end(), ea.begin());
    // MacKey and LTK are derived only now, from the DHKey, both nonces, and the link addresses in
    // central, device order.
    auto [mac_key, ltk] = f5(dhkey_, na_, nb_, identity_.initiator, identity_.responder);
    mac_key_ = mac_key;
    const Key128 zero{};
    // IOcap is AuthReq, OOB flag, IO capability, most significant first.
    const std::array<uint8_t, 3> io_a = {request_[1], request_[2], request_[3]};
    const std::array<uint8_t, 3> io_b = {response_[1], response_[2], response_[3]};
    // Ea = f6(MacKey, Na, Nb, 0, IOcapA, A, B). On a mismatch the LTK is never stored.
    if (f6(mac_key_, na_, nb_, zero, io_a, identity_.initiator, identity_.responder) != ea) {
        fail(kDhKeyCheckFailed);
        return;
    }
    // ltk() holds a value only after Ea has matched.
    ltk_ = ltk;
    ByteWriter out;
    out.u8(kPairingDhKeyCheck)
        .bytes(f6(mac_key_, nb_, na_, zero, io_b, identity_.responder, identity_.initiator));
    state_ = State::kAwaitingEncryption;
    host_.smp_send(out.take());
}

// Ignored outside kAwaitingEncryption.
void Responder::encrypted() {
    if (state_ != State::kAwaitingEncryption) {
        return;
    }
    // The device sends its identity first if response_[6] includes kIdKey, then waits for the
    // central's if response_[5] does.
    if ((response_[6] & kIdKey) != 0) {
        ByteWriter irk;
        irk.u8(kIdentityInformation).bytes(identity_.irk);
        host_.smp_send(irk.take());
        ByteWriter address;
        address.u8(kIdentityAddressInformation).u8(identity_.identity.type);
        address.bytes(identity_.identity.address);
        host_.smp_send(address.take());
    }
    if ((response_[5] & kIdKey) != 0) {
        state_ = State::kAwaitingIdentity;
        return;
    }
    // With no identity expected, the pairing completes with a zero IRK and the central's link
    // address as its identity.
    peer_irk_ = {};
    state_ = State::kDone;
    host_.peer_identity(peer_irk_, identity_.initiator);
}

void Responder::identity_information(std::span<const uint8_t> pdu) {
    // Bytes 1 to 16 become the central's IRK; it is reported only together with the address that
    // follows.
    std::copy(pdu.begin() + 1, pdu.end(), peer_irk_.begin());
    state_ = State::kAwaitingIdentityAddress;
}

void Responder::identity_address(std::span<const uint8_t> pdu) {
    TypedAddress identity;
    // Type at byte 1, six address bytes after it. The host hears of the pairing only here, once
    // state is already kDone.
    identity.type = pdu[1];
    std::copy(pdu.begin() + 2, pdu.end(), identity.address.begin());
    state_ = State::kDone;
    host_.peer_identity(peer_irk_, identity);
}

void Responder::peer_failed(std::span<const uint8_t> pdu) {
    // A Pairing Failed while idle or after completion changes nothing.
    if (state_ == State::kIdle || state_ == State::kDone) {
        return;
    }
    state_ = State::kIdle;
    ltk_.reset();
    // A Pairing Failed without a reason byte is reported as kUnspecified.
    host_.pairing_failed(pdu.size() > 1 ? pdu[1] : static_cast<uint8_t>(kUnspecified), true);
}

// Used for every local failure in any state, including a stray PDU while idle.
void Responder::fail(uint8_t reason) {
    state_ = State::kIdle;
    ltk_.reset();
    host_.smp_send({kPairingFailed, reason});
    host_.pairing_failed(reason, false);
}

}  // namespace nwp::ble::smp
