// How the Bluetooth LE fuzz targets read their inputs, shared with the seed corpus that writes
// them.
//
// ble_peer: a program of actions, each an action byte (the action is the byte modulo
// kPeerActionCount; bit 7 picks the tablet instead of the phone), its arguments, and one byte of
// virtual time that passes after it (peer_wait()).
//   connect, disconnect, vanish, pair, encrypt, confirm-indication, acknowledge, auto-acknowledge,
//   forget-bond, forget-pairing: no arguments
//   exchange-mtu: u16 le; update-phy: tx, rx; update-data-length: u16 le;
//   update-connection: interval, latency, timeout (u16 le each); abort-pairing: reason
//   read, unsubscribe: handle; subscribe: handle, indications (bit 0)
//   write, write-command: handle, length, bytes
//   set-value: characteristic (modulo the characteristics of all services), length, bytes
// A handle is one selector byte: bits 7..6 = 0 or 1, the value handle of the discovered
// characteristic (selector modulo their count); 2, its CCCD handle (the value handle when it has
// none); 3, the raw handle in the next byte.
//
// ble_events: records, each a kind byte (kind = low 4 bits, as nwp::BleEventRecord; the high 4
// bits are the callback's status), a length byte, that many bytes of the record (zero-filled or
// cut to its type), and one byte of virtual time that passes after it (event_wait()).
//
// ble_air: what the phone puts on the air itself, as PDUs: steps, each an action byte (modulo
// kAirActionCount), its arguments, and one byte of virtual time that passes after it (peer_wait()).
//   connect, disconnect, pair, encrypt: no arguments
//   frame: channel selector (modulo 4: ATT, LE signalling, SMP, or the raw channel in the next
//          byte), length, bytes: one whole L2CAP frame
//   att: opcode, handle (a selector as in ble_peer), length, bytes: opcode + handle + bytes
//   smp: code, length, bytes
//
// hci_socket: the bytes an outside host writes to the socket, cut into H4 packets as the socket
// cuts them; a packet type no host sends ends the input as it ends the host's connection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernel/sim.h"

namespace fuzz::ble_input {

enum PeerAction : uint8_t {
    kConnect,
    kDisconnect,
    kVanish,
    kExchangeMtu,
    kUpdatePhy,
    kUpdateDataLength,
    kUpdateConnection,
    kPair,
    kEncrypt,
    kAbortPairing,
    kRead,
    kWrite,
    kWriteCommand,
    kSubscribe,
    kUnsubscribe,
    kConfirmIndication,
    kAcknowledge,
    kAutoAcknowledge,
    kSetValue,
    kForgetBond,
    kForgetPairing,
    kPeerActionCount,
};

enum AirAction : uint8_t {
    kAirConnect,
    kAirDisconnect,
    kAirPair,
    kAirEncrypt,
    kAirFrame,
    kAirAtt,
    kAirSmp,
    kAirActionCount,
};

enum AirChannel : uint8_t { kAirAttChannel, kAirSignallingChannel, kAirSmpChannel, kAirRawChannel };

inline constexpr uint8_t kTablet = 0x80;
inline constexpr uint8_t kRawHandle = 0xC0;
inline constexpr uint8_t kCccdHandle = 0x80;

// Short waits mostly; the top values pass the firmware's longest waits (10 s for a peer write's
// confirmation, 30 s of ATT timeout).
inline sim::Nanoseconds peer_wait(uint8_t byte) {
    if (byte >= 0xF8) {
        return (byte == 0xFF ? 31'000 : 11'000) * sim::kNsPerMs;
    }
    return (1 + uint64_t{byte} * 8) * sim::kNsPerMs;
}

inline sim::Nanoseconds event_wait(uint8_t byte) {
    return (1 + uint64_t{byte} * 4) * sim::kNsPerMs;
}

// Reads a program's bytes; past the end every byte reads as zero and every value as empty.
class Program {
  public:
    explicit Program(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    bool done() const { return at_ >= bytes_.size(); }
    uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    uint16_t u16() {
        const uint16_t low = byte();
        return static_cast<uint16_t>(low | (byte() << 8));
    }
    // A length byte and up to that many bytes.
    std::vector<uint8_t> value() {
        const size_t length = byte();
        const size_t taken = std::min(length, bytes_.size() - at_);
        std::vector<uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                                 bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + taken));
        at_ += taken;
        return out;
    }

  private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

}  // namespace fuzz::ble_input
