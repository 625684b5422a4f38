/*
 * Builds and parses L2CAP basic frames over link-layer data PDUs. encode prepends the length and
 * channel header, and fragment cuts the encoded frame into PDUs: a start PDU first, continuations
 * after it. A Reassembler keeps one partial frame, appends PDUs as they arrive and returns the
 * frame once the header's length is met, discarding and counting broken sequences.
 * answer_signalling builds the Command Reject for signalling that is not served.
 */
#include "l2cap.h"

#include <algorithm>

#include "common/bytes.h"

namespace nwp::ble::l2cap {

std::vector<uint8_t> encode(uint16_t channel, std::span<const uint8_t> payload) {
    ByteWriter out;
    out.u16(static_cast<uint16_t>(payload.size())).u16(channel).bytes(payload);
    return out.take();
}

std::vector<ll::DataPdu> fragment(uint16_t channel, std::span<const uint8_t> payload,
                                  uint16_t max_octets) {
    const std::vector<uint8_t> frame = encode(channel, payload);
    // max_octets is held between 27 and 251. For example, a 600-byte payload makes a 604-byte
    // frame, which at 27 octets gives 22 full PDUs and a last one of 10. An empty payload still
    // yields one PDU holding just the header.
    const size_t step = std::clamp<uint16_t>(max_octets, ll::kMinPayload, ll::kMaxPayload);
    std::vector<ll::DataPdu> pdus;
    for (size_t at = 0; at < frame.size(); at += step) {
        const size_t length = std::min(step, frame.size() - at);
        ll::DataPdu pdu;
        pdu.llid = at == 0 ? ll::kLlidStart : ll::kLlidContinuation;
        pdu.payload.assign(frame.begin() + static_cast<long>(at),
                           frame.begin() + static_cast<long>(at + length));
        pdus.push_back(std::move(pdu));
    }
    return pdus;
}

std::optional<Frame> Reassembler::push(const ll::DataPdu& pdu) {
    if (pdu.llid == ll::kLlidStart) {
        // A new start while a frame is unfinished discards the old frame and counts it.
        if (in_frame_) {
            dropped_++;
        }
        partial_ = pdu.payload;
        in_frame_ = true;
    } else if (pdu.llid == ll::kLlidContinuation) {
        if (pdu.payload.empty()) {
            return std::nullopt;  // an empty PDU only keeps the connection event going
        }
        if (!in_frame_) {
            dropped_++;
            return std::nullopt;
        }
        partial_.insert(partial_.end(), pdu.payload.begin(), pdu.payload.end());
    } else {
        // Control PDUs and any other LLID carry no L2CAP data and are ignored.
        return std::nullopt;
    }
    return complete();
}

std::optional<Frame> Reassembler::complete() {
    // The length cannot be read until the whole header has arrived.
    if (partial_.size() < kHeaderSize) {
        return std::nullopt;
    }
    const size_t length = partial_[0] | (partial_[1] << 8);
    // A frame longer than max_frame_, or one given more bytes than its header announced, is
    // dropped whole. Later continuations of it then count as drops of their own, since no frame is
    // open.
    if (length > max_frame_ || partial_.size() > kHeaderSize + length) {
        dropped_++;
        in_frame_ = false;
        partial_.clear();
        return std::nullopt;
    }
    if (partial_.size() < kHeaderSize + length) {
        return std::nullopt;
    }
    Frame frame;
    frame.channel = static_cast<uint16_t>(partial_[2] | (partial_[3] << 8));
    frame.payload.assign(partial_.begin() + kHeaderSize, partial_.end());
    in_frame_ = false;
    partial_.clear();
    return frame;
}

std::optional<std::vector<uint8_t>> answer_signalling(std::span<const uint8_t> command) {
    ByteReader in(command);
    const uint8_t code = in.u8();
    const uint8_t identifier = in.u8();
    // ByteReader fails on fewer than two bytes. A reject, or identifier 0, gets no answer.
    if (!in.ok() || code == kCommandReject || identifier == 0) {
        return std::nullopt;
    }
    ByteWriter out;
    // For example, an update request with identifier 7 gets 01 07 02 00 00 00: reject, the same
    // identifier, a two-byte length and reason 0.
    out.u8(kCommandReject).u8(identifier).u16(2).u16(kRejectNotUnderstood);
    return out.take();
}

}  // namespace nwp::ble::l2cap
