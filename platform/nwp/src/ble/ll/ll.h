// Link-layer data PDUs of a connection: a 2-byte header (LLID, flow bits, length) and a payload of
// 27 to 251 octets, as the data length procedure agreed.
#pragma once

#include <cstdint>
#include <vector>

namespace nwp::ble::ll {

// LLID of the data PDU header (bits 0-1).
inline constexpr uint8_t kLlidContinuation = 0x01;  // or an empty PDU
inline constexpr uint8_t kLlidStart = 0x02;         // first fragment of an L2CAP frame
inline constexpr uint8_t kLlidControl = 0x03;

inline constexpr uint16_t kMinPayload = 27;
inline constexpr uint16_t kMaxPayload = 251;

struct DataPdu {
    uint8_t llid = kLlidStart;
    std::vector<uint8_t> payload;
};

}  // namespace nwp::ble::ll
