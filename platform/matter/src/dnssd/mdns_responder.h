// The device's DNS-SD records on multicast DNS: the commissionable-node service `_matterc._udp`
// with its subtypes and TXT keys while the commissioning window is open, and the operational
// service `_matter._tcp` of each fabric it belongs to. This part builds and
// answers packets; the network side (mdns_server) moves them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/support/Span.h"

namespace matter_net {

inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr uint8_t kMdnsGroup[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFB};

struct CommissionableNode {
    static constexpr size_t kMaxAddresses = 5;

    char instanceName[17] = {};  // 16 hexadecimal digits
    char hostName[17] = {};      // the MAC in hexadecimal
    uint16_t port = 5540;
    uint16_t longDiscriminator = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t commissioningMode = 1;
    uint32_t deviceType = 0;
    char deviceName[33] = {};
    uint32_t sessionIdleMs = 500;
    uint32_t sessionActiveMs = 300;
    uint16_t sessionActiveThresholdMs = 4000;
    uint16_t pairingHint = 33;
    uint8_t addresses[kMaxAddresses][16] = {};
    size_t addressCount = 0;
};

// One fabric's operational instance `<compressed fabric id>-<node id>._matter._tcp`.
struct OperationalInstance {
    char compressedFabricId[17] = {};  // 16 hexadecimal digits
    char nodeId[17] = {};
};

class MdnsResponder {
  public:
    static constexpr uint32_t kHostTtl = 120;
    static constexpr uint32_t kServiceTtl = 4500;

    void Advertise(const CommissionableNode& node);
    void Withdraw() { mAdvertising = false; }
    // The operational service of each fabric (none: `count` 0) on the host `host` names.
    void AdvertiseOperational(const CommissionableNode& host, const OperationalInstance* instances,
                              size_t count);
    bool IsAdvertisingOperational() const { return mOperationalCount > 0; }
    bool IsAdvertising() const { return mAdvertising; }
    const CommissionableNode& Node() const { return mNode; }

    // The answer to a query (0: nothing to say). `legacyUnicast` (the query came from a port
    // other than 5353) echoes the id and the questions as a plain DNS server would.
    size_t Answer(chip::ByteSpan query, chip::MutableByteSpan out, bool legacyUnicast) const;
    // Queries dropped because they do not parse.
    uint32_t Malformed() const { return mMalformed; }
    // Every record unasked: an announcement, or with `goodbye` their withdrawal (TTL 0).
    size_t Announce(chip::MutableByteSpan out, bool goodbye) const;

    static constexpr size_t kMaxOperational = 5;

  private:
    CommissionableNode mNode;
    CommissionableNode mHost;
    OperationalInstance mOperational[kMaxOperational];
    size_t mOperationalCount = 0;
    mutable uint32_t mMalformed = 0;
    bool mAdvertising = false;
};

}  // namespace matter_net
