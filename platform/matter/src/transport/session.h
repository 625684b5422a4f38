// Sessions of the message layer: an unsecured session per commissioner (keyed by its ephemeral
// node id and address) and secure sessions with their keys and counters.
#pragma once

#include <cstdint>
#include <cstring>

#include "transport/message_counter.h"
#include "transport/message_header.h"

namespace matter_net {

struct PeerAddress {
    uint8_t ip[16] = {};
    uint16_t port = 0;
    uint8_t interfaceId = 0;

    bool operator==(const PeerAddress& other) const {
        return port == other.port && interfaceId == other.interfaceId &&
               std::memcmp(ip, other.ip, sizeof(ip)) == 0;
    }
};

// The peer's reliable-messaging intervals (milliseconds), from its session parameters.
struct MrpIntervals {
    uint32_t idleMs = 500;
    uint32_t activeMs = 300;
    uint32_t activeThresholdMs = 4000;
};

enum class SecureSessionKind : uint8_t { kPase, kCase };

class Session {
  public:
    virtual ~Session() = default;
    virtual bool IsSecure() const = 0;

    PeerAddress peer;
    MrpIntervals peerMrp;
    // When the peer was last heard from; it is "active" for activeThresholdMs afterwards.
    uint64_t lastRxMs = 0;
    bool heardFrom = false;
};

class UnsecuredSession final : public Session {
  public:
    bool IsSecure() const override { return false; }

    bool inUse = false;
    uint64_t ephemeralNodeId = 0;
    // This side started the exchange: its messages carry the ephemeral id as their source.
    bool localIsInitiator = false;
    PeerCounterWindow peerCounters{CounterPolicy::kUnencrypted};
    uint64_t lastUseMs = 0;
};

inline constexpr size_t kSessionKeyLength = 16;

class SecureSession final : public Session {
  public:
    bool IsSecure() const override { return true; }

    bool inUse = false;
    SecureSessionKind kind = SecureSessionKind::kPase;
    uint16_t localSessionId = 0;
    uint16_t peerSessionId = 0;
    uint64_t localNodeId = 0;
    uint64_t peerNodeId = 0;
    // Keys of this side's direction of sending and of receiving.
    uint8_t encryptKey[kSessionKeyLength] = {};
    uint8_t decryptKey[kSessionKeyLength] = {};
    uint8_t attestationChallenge[kSessionKeyLength] = {};
    // The fabric an operational session authenticates (0 for PASE).
    uint8_t fabricIndex = 0;
    LocalCounter localCounter;
    PeerCounterWindow peerCounters{CounterPolicy::kEncrypted};

    void Clear();
};

}  // namespace matter_net
