/*
 * Drives the central's side of an LE Secure Connections Just Works pairing as a state machine.
 * start() sends the Pairing Request, and receive() checks each incoming PDU against a table of
 * code, exact length and state. Each handler stores what later steps need, sends the next PDU and
 * advances state_. After both DHKey checks pass, the host encrypts with the LTK, and encrypted()
 * either waits for the device's identity or goes straight to sending the central's own and
 * reporting paired(). A local mismatch sends Pairing Failed through fail(); a Pairing Failed from
 * the peer ends the pairing without an answer.
 */
#include "initiator.h"

#include <algorithm>
#include <array>

#include "common/bytes.h"

namespace nwp::ble::smp {
namespace {

// Copies the next N bytes into a fixed array. Handlers call it only after receive() has checked
// the PDU's exact length, so each read stays inside the PDU.
template <size_t N>
std::array<uint8_t, N> take(ByteReader& in) {
    std::array<uint8_t, N> out{};
    const auto bytes = in.bytes(N);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// Reads the N bytes after the one-byte code. For a 17-byte Confirm, Random, Check or Identity
// Information PDU with N = 16, that is bytes 1 to 16, the whole payload.
template <size_t N>
std::array<uint8_t, N> after_code(std::span<const uint8_t> pdu) {
    ByteReader in(pdu.subspan(1));
    return take<N>(in);
}

}  // namespace

Initiator::Initiator(InitiatorHost& host, P256::Random random, InitiatorIdentity identity)
    : host_(host), random_(std::move(random)), identity_(identity) {}

void Initiator::start(bool secure_connections) {
    // The request is kept whole because its bytes 1 to 3 form IOcapA in random(). Without
    // secure_connections only kBonding is set in AuthReq, which the device refuses with Pairing
    // Not Supported.
    request_ = {kPairingRequest,
                kNoInputNoOutput,
                0,
                static_cast<uint8_t>(kBonding | (secure_connections ? kSecureConnections : 0)),
                kMaxKeySize,
                kIdKey,
                kIdKey};
    // Cleared so a later pairing with no identity reports a zero IRK rather than the previous
    // device's.
    peer_irk_ = {};
    peer_identity_ = identity_.responder;  // unless the device names its identity
    state_ = State::kAwaitingResponse;
    host_.smp_send(request_);
}

void Initiator::receive(std::span<const uint8_t> pdu) {
    using S = State;
    // Each code is admitted in one state only and at one exact length. For example, a Public Key
    // must be 65 bytes: the code plus a 32-byte X and a 32-byte Y.
    static constexpr Entry kTable[] = {
        {kPairingResponse, kPairingFeaturesSize, S::kAwaitingResponse,
         &Initiator::pairing_response},
        {kPairingPublicKey, 65, S::kAwaitingPublicKey, &Initiator::public_key},
        {kPairingConfirm, 17, S::kAwaitingConfirm, &Initiator::confirm},
        {kPairingRandom, 17, S::kAwaitingRandom, &Initiator::random},
        {kPairingDhKeyCheck, 17, S::kAwaitingCheck, &Initiator::dhkey_check},
        {kIdentityInformation, 17, S::kAwaitingIdentity, &Initiator::identity_information},
        {kIdentityAddressInformation, 8, S::kAwaitingIdentityAddress, &Initiator::identity_address},
    };
    if (pdu.empty()) {
        return;
    }
    // Handled before the table. While busy, it ends the pairing and reports the peer's reason
    // byte, or kUnspecified if there is none; while idle, it is ignored.
    if (pdu[0] == kPairingFailed) {
        if (busy()) {
            state_ = State::kIdle;
            host_.pairing_failed(pdu.size() > 1 ? pdu[1] : uint8_t{kUnspecified}, true);
        }
        return;
    }
    for (const Entry& entry : kTable) {
        if (entry.code != pdu[0]) {
            continue;
        }
        // State is checked before length, so an out-of-order PDU of the wrong length reports
        // kUnspecified, not kInvalidParameters.
        if (entry.state != state_) {
            // Nothing to fail when no pairing runs: a stray PDU is dropped.
            if (busy()) {
                fail(kUnspecified);
            }
        } else if (pdu.size() != entry.size) {
            fail(kInvalidParameters);
        } else {
            (this->*entry.handler)(pdu);
        }
        return;
    }
    // An unknown code fails with kCommandNotSupported, but only while a pairing runs.
    if (busy()) {
        fail(kCommandNotSupported);
    }
}

void Initiator::pairing_response(std::span<const uint8_t> pdu) {
    // pdu[3] is the device's AuthReq and pdu[4] its maximum key size, which must lie in
    // kMinKeySize..kMaxKeySize inclusive.
    if ((pdu[3] & kSecureConnections) == 0) {
        fail(kPairingNotSupported);  // this central pairs with Secure Connections only
        return;
    }
    if (pdu[4] < kMinKeySize || pdu[4] > kMaxKeySize) {
        fail(kEncryptionKeySize);
        return;
    }
    // Kept for its IOcap bytes 1 to 3 in dhkey_check() and its distribution bytes 5 and 6 after
    // encryption.
    response_.assign(pdu.begin(), pdu.end());
    // A key pair is generated from random_ on each accepted response; its X and Y follow the code
    // in the 65-byte Public Key.
    key_.emplace(random_);
    ByteWriter key;
    key.u8(kPairingPublicKey).bytes(key_->x()).bytes(key_->y());
    state_ = State::kAwaitingPublicKey;
    host_.smp_send(key.take());
}

void Initiator::public_key(std::span<const uint8_t> pdu) {
    ByteReader in(pdu.subspan(1));
    // The device's X is kept for f4 in random(); Y is needed only for the DHKey here.
    peer_x_ = take<32>(in);
    const Coordinate peer_y = take<32>(in);
    const std::optional<Coordinate> shared = key_->dhkey(peer_x_, peer_y);
    // A device key for which dhkey() yields no value fails the pairing with kInvalidParameters.
    if (!shared) {
        fail(kInvalidParameters);
        return;
    }
    dhkey_ = *shared;
    // Nothing is sent: the device sends its Confirm right after its key, so that Confirm is
    // expected next.
    state_ = State::kAwaitingConfirm;
}

void Initiator::confirm(std::span<const uint8_t> pdu) {
    // Cb is stored before Na goes out, so the device has committed to Nb before it sees Na.
    confirm_ = after_code<16>(pdu);
    random_(na_.data(), na_.size());
    ByteWriter out;
    out.u8(kPairingRandom).bytes(na_);
    state_ = State::kAwaitingRandom;
    host_.smp_send(out.take());
}

void Initiator::random(std::span<const uint8_t> pdu) {
    nb_ = after_code<16>(pdu);
    // Recomputes Cb = f4(PKbx, PKax, Nb, 0) with the device's X first, as the responder computes
    // it.
    if (f4(peer_x_, key_->x(), nb_, 0) != confirm_) {
        fail(kConfirmValueFailed);
        return;
    }
    // Both ends must pass the same link addresses in central, device order, or MacKey and LTK
    // differ.
    auto [mac_key, ltk] = f5(dhkey_, na_, nb_, identity_.initiator, identity_.responder);
    mac_key_ = mac_key;
    ltk_ = ltk;
    // Both f6 calls use a zero Key128 as their fourth argument.
    const Key128 zero{};
    const std::array<uint8_t, 3> io_a = {request_[1], request_[2], request_[3]};
    ByteWriter out;
    out.u8(kPairingDhKeyCheck)
        .bytes(f6(mac_key_, na_, nb_, zero, io_a, identity_.initiator, identity_.responder));
    state_ = State::kAwaitingCheck;
    host_.smp_send(out.take());
}

void Initiator::dhkey_check(std::span<const uint8_t> pdu) {
    const Key128 zero{};
    const std::array<uint8_t, 3> io_b = {response_[1], response_[2], response_[3]};
    // The expected Eb swaps nonces and addresses and uses the response's IOcap. Only a match hands
    // the LTK to the host.
    if (f6(mac_key_, nb_, na_, zero, io_b, identity_.responder, identity_.initiator) !=
        after_code<16>(pdu)) {
        fail(kDhKeyCheckFailed);
        return;
    }
    state_ = State::kAwaitingEncryption;
    host_.start_encryption(ltk_);
}

// Ignored unless both checks have passed, so a stray or repeated call does nothing.
void Initiator::encrypted() {
    if (state_ != State::kAwaitingEncryption) {
        return;
    }
    // The responder distributes first.
    if ((response_[6] & kIdKey) != 0) {
        // response_[6] is the responder's distribution. If it includes kIdKey, the central waits
        // for both identity PDUs before sending its own.
        state_ = State::kAwaitingIdentity;
        return;
    }
    distribute_and_finish();
}

void Initiator::identity_information(std::span<const uint8_t> pdu) {
    // Held until paired(); stays zero from start() if the device sends none.
    peer_irk_ = after_code<16>(pdu);
    state_ = State::kAwaitingIdentityAddress;
}

void Initiator::identity_address(std::span<const uint8_t> pdu) {
    // Byte 1 is the address type and bytes 2 to 7 are the address, within the 8 bytes receive()
    // checked.
    peer_identity_.type = pdu[1];
    std::copy(pdu.begin() + 2, pdu.end(), peer_identity_.address.begin());
    distribute_and_finish();
}

void Initiator::distribute_and_finish() {
    // response_[5] is the central's distribution as the device agreed it; the central sends its
    // IRK and identity only if it includes kIdKey.
    if ((response_[5] & kIdKey) != 0) {
        ByteWriter irk;
        irk.u8(kIdentityInformation).bytes(identity_.irk);
        host_.smp_send(irk.take());
        ByteWriter address;
        address.u8(kIdentityAddressInformation).u8(identity_.identity.type);
        address.bytes(identity_.identity.address);
        host_.smp_send(address.take());
    }
    // Set before paired(), so busy() is already false when the host hears of it.
    state_ = State::kIdle;
    host_.paired(ltk_, peer_irk_, peer_identity_);
}

// Does nothing while idle. Otherwise the failure is reported as the central's own (from_peer
// false), whether or not the PDU is sent.
void Initiator::abort(uint8_t reason, bool send) {
    if (!busy()) {
        return;
    }
    state_ = State::kIdle;
    if (send) {
        host_.smp_send({kPairingFailed, reason});
    }
    host_.pairing_failed(reason, false);
}

// No busy() check is needed: every table state is non-idle, so handlers run only during a pairing.
void Initiator::fail(uint8_t reason) {
    state_ = State::kIdle;
    host_.smp_send({kPairingFailed, reason});
    host_.pairing_failed(reason, false);
}

}  // namespace nwp::ble::smp
