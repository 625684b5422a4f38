// L2CAP basic frames on the LE fixed channels: a 4-byte header (payload length, channel id) and
// the payload, carried in one or more link-layer data PDUs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ll/ll.h"

namespace nwp::ble::l2cap {

inline constexpr uint16_t kAttChannel = 0x0004;
inline constexpr uint16_t kSignallingChannel = 0x0005;
inline constexpr uint16_t kSmpChannel = 0x0006;
inline constexpr size_t kHeaderSize = 4;

// LE signalling codes (Core Vol 3 Part A 4).
inline constexpr uint8_t kCommandReject = 0x01;
inline constexpr uint8_t kConnectionParameterUpdateRequest = 0x12;
inline constexpr uint8_t kConnectionParameterUpdateResponse = 0x13;
inline constexpr uint16_t kRejectNotUnderstood = 0x0000;

struct Frame {
    uint16_t channel = 0;
    std::vector<uint8_t> payload;
};

std::vector<uint8_t> encode(uint16_t channel, std::span<const uint8_t> payload);

// Cuts a frame into data PDUs of at most `max_octets` payload octets each.
std::vector<ll::DataPdu> fragment(uint16_t channel, std::span<const uint8_t> payload,
                                  uint16_t max_octets);

// Joins the data PDUs of one direction back into frames. A continuation without a start, a start
// while a frame is unfinished, and a frame longer than `max_frame` are dropped and counted.
class Reassembler {
  public:
    explicit Reassembler(size_t max_frame) : max_frame_(max_frame) {}
    // The frame this PDU completes, if any.
    std::optional<Frame> push(const ll::DataPdu& pdu);
    uint64_t dropped() const { return dropped_; }

  private:
    std::optional<Frame> complete();

    size_t max_frame_;
    std::vector<uint8_t> partial_;
    bool in_frame_ = false;
    uint64_t dropped_ = 0;
};

// The answer of a peripheral to an LE signalling command it does not serve: Command Reject "not
// understood" with the command's identifier; nullopt for a packet too short to carry one, or for a
// reject itself.
std::optional<std::vector<uint8_t>> answer_signalling(std::span<const uint8_t> command);

}  // namespace nwp::ble::l2cap
