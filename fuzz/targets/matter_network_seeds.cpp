// Seeds for matter_network: each interaction a commissioner runs on its PASE session, the message
// layer's replays and out-of-order counters, truncated headers, and mDNS queries good and bad.
#include "matter_network_seeds.h"

#include <initializer_list>

namespace {

using Bytes = std::vector<uint8_t>;

// The values match the kind % 5 cases the matter_network target switches on: raw datagram, mDNS
// query, payload sealed on the PASE session, replay of an earlier sealed datagram, and a clock
// step.
enum Kind : uint8_t { kRaw = 0, kQuery = 1, kSealed = 2, kReplay = 3, kWait = 4 };
// Exchange flags of the commissioner's requests: initiator, reliable.
constexpr uint8_t kInitiatorReliable = 0x05;

// Frames bytes as one input record: the kind byte, then the length as u16 little endian, then the
// bytes. For example, kind 4 with 30 bytes gives 04 1E 00 followed by thirty zero bytes. Only the
// low 16 bits of the size are kept, so a record must stay under 65536 bytes.
Bytes record(uint8_t kind, const Bytes& bytes) {
    Bytes out = {kind, static_cast<uint8_t>(bytes.size()), static_cast<uint8_t>(bytes.size() >> 8)};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// The target reads the first four bytes of a kSealed record as opcode, exchange flags and exchange
// id LE, and seals the rest on the commissioner's session. For example, exchange 0x0102 puts 02 01
// after the flags byte.
Bytes sealed(uint8_t opcode, uint16_t exchange, const Bytes& payload) {
    Bytes header = {opcode, kInitiatorReliable, static_cast<uint8_t>(exchange),
                    static_cast<uint8_t>(exchange >> 8)};
    header.insert(header.end(), payload.begin(), payload.end());
    return record(kSealed, header);
}

// Concatenates the records in order, and the target consumes them in the same order until the
// input ends.
Bytes seed(std::initializer_list<Bytes> records) {
    Bytes all;
    for (const Bytes& r : records) {
        all.insert(all.end(), r.begin(), r.end());
    }
    return all;
}

// Interaction Model payloads (TLV).
const Bytes kReadEverything = {0x15, 0x36, 0x00, 0x17, 0x18, 0x18,
                               0x28, 0x03, 0x24, 0xFF, 0x0B, 0x18};
const Bytes kReadOnOff = {0x15, 0x36, 0x00, 0x17, 0x24, 0x02, 0x01, 0x24, 0x03, 0x06, 0x24,
                          0x04, 0x00, 0x18, 0x18, 0x28, 0x03, 0x24, 0xFF, 0x0B, 0x18};
const Bytes kStatusSuccess = {0x15, 0x24, 0x00, 0x00, 0x24, 0xFF, 0x0B, 0x18};

// The timed flag only chooses the fourth byte; endpoint, cluster and command go into fixed slots,
// so every invoke has the same length.
Bytes invoke(uint8_t endpoint, uint8_t cluster, uint8_t command, bool timed) {
    return {0x15,     0x28, 0x00,    static_cast<uint8_t>(timed ? 0x29 : 0x28),
            0x01,     0x36, 0x02,    0x15,
            0x37,     0x00, 0x24,    0x00,
            endpoint, 0x24, 0x01,    cluster,
            0x24,     0x02, command, 0x18,
            0x35,     0x01, 0x18,    0x18,
            0x18,     0x24, 0xFF,    0x0B,
            0x18};
}

// In the timed seeds this is sent first on exchange 4, and the invoke that follows uses the same
// exchange id.
const Bytes kTimed500 = {0x15, 0x25, 0x00, 0xF4, 0x01, 0x24, 0xFF, 0x0B, 0x18};
const Bytes kWriteNodeLabel = {0x15, 0x28, 0x00, 0x28, 0x01, 0x36, 0x02, 0x15, 0x37, 0x01, 0x24,
                               0x02, 0x00, 0x24, 0x03, 0x28, 0x24, 0x04, 0x05, 0x18, 0x2C, 0x02,
                               0x04, 'D',  'e',  's',  'k',  0x18, 0x18, 0x24, 0xFF, 0x0B, 0x18};
const Bytes kSubscribeOnOff = {0x15, 0x28, 0x00, 0x24, 0x01, 0x00, 0x24, 0x02, 0x0A, 0x36,
                               0x03, 0x17, 0x24, 0x02, 0x01, 0x24, 0x03, 0x06, 0x24, 0x04,
                               0x00, 0x18, 0x18, 0x28, 0x07, 0x24, 0xFF, 0x0B, 0x18};

// An unsecured message: flags (source node id present), session 0, security flags 0, counter,
// source node id, then a PBKDFParamRequest's payload header cut short.
const Bytes kUnsecuredTruncated = {0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x11,
                                   0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x05, 0x20};
// A secure session's header (session 20) with no room for the MIC.
const Bytes kSecureTruncated = {0x00, 0x14, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0xAA};

// Same bytes as the target's closing health-check query, so a run can start from a query the
// device is known to answer.
const Bytes kServiceQuery = {0,   0,   0,   0,   0,   1,   0,   0,   0,  0,   0,   0,   8,
                             '_', 'm', 'a', 't', 't', 'e', 'r', 'c', 4,  '_', 'u', 'd', 'p',
                             5,   'l', 'o', 'c', 'a', 'l', 0,   0,   12, 0,   1};
// A name whose compression pointer points at itself, and one whose label runs past the end.
const Bytes kPointerLoop = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1};
const Bytes kLabelPastEnd = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 40, '_', 'm'};

}  // namespace

// A wait record's payload is ignored and only its length counts, as length x 10 ms. So Bytes(30)
// advances 300 ms, Bytes(60) 600 ms in timed-late, and Bytes(200) 2000 ms in subscribe. A replay
// byte picks sealed[byte % count]. In out-of-order, {0} re-sends the exchange-8 read after the
// fresher exchange-9 one, and {1} then re-sends the exchange-9 read. kQuery | 0x10 asks for a
// legacy unicast answer.
std::map<std::string, Bytes> matter_network_seeds() {
    return {
        {"read-chunked", seed({sealed(0x02, 1, kReadEverything), sealed(0x01, 1, kStatusSuccess),
                               sealed(0x01, 1, kStatusSuccess), record(kWait, Bytes(30))})},
        {"invoke-toggle",
         seed({sealed(0x08, 2, invoke(1, 0x06, 0x02, false)), sealed(0x02, 3, kReadOnOff)})},
        {"invoke-needs-timed", seed({sealed(0x08, 2, invoke(0, 0x3C, 0x02, false))})},
        {"timed-invoke",
         seed({sealed(0x0A, 4, kTimed500), sealed(0x08, 4, invoke(1, 0x06, 0x02, true))})},
        {"timed-late", seed({sealed(0x0A, 4, kTimed500), record(kWait, Bytes(60)),
                             sealed(0x08, 4, invoke(1, 0x06, 0x02, true))})},
        {"write", seed({sealed(0x06, 5, kWriteNodeLabel)})},
        {"subscribe",
         seed({sealed(0x03, 6, kSubscribeOnOff), sealed(0x01, 6, kStatusSuccess),
               sealed(0x08, 7, invoke(1, 0x06, 0x02, false)), record(kWait, Bytes(200))})},
        {"replay", seed({sealed(0x02, 8, kReadOnOff), record(kReplay, {0})})},
        {"out-of-order", seed({sealed(0x02, 8, kReadOnOff), sealed(0x02, 9, kReadOnOff),
                               record(kReplay, {0}), record(kReplay, {1})})},
        {"truncated", seed({record(kRaw, kUnsecuredTruncated), record(kRaw, kSecureTruncated),
                            record(kRaw, {0x00}), record(kRaw, {})})},
        {"mdns", seed({record(kQuery, kServiceQuery), record(kQuery | 0x10, kServiceQuery),
                       record(kQuery, kPointerLoop), record(kQuery, kLabelPastEnd)})},
    };
}
