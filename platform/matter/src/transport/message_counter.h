// Message counters: the local counter a sender stamps on each message, and the receive window a
// receiver keeps per peer to reject replays and duplicates.
#pragma once

#include <cstdint>

#include "matter/core/CHIPError.h"

namespace matter_net {

class LocalCounter {
  public:
    // A new counter starts at a random value in [1, 2^28], so that counters of successive
    // sessions and boots are unlikely to meet in a peer's window.
    void Init(uint32_t random);
    // The counter for the next message. An encrypted session never wraps: once the counter is
    // spent, the session must be replaced.
    CHIP_ERROR Next(uint32_t& out, bool mayWrap);
    uint32_t Value() const { return mValue; }

  private:
    uint32_t mValue = 1;
};

enum class CounterPolicy : uint8_t {
    // Secure unicast sessions: counters only grow; anything at or behind the window is a replay.
    kEncrypted,
    // Unsecured (and group) traffic: counters may wrap, and a counter far behind the window means
    // the peer started over, so the window follows it.
    kUnencrypted,
};

class PeerCounterWindow {
  public:
    static constexpr uint32_t kWindowSize = 32;

    explicit PeerCounterWindow(CounterPolicy policy = CounterPolicy::kEncrypted)
        : mPolicy(policy) {}

    bool IsSynchronized() const { return mSynchronized; }
    // CHIP_NO_ERROR for a counter not seen before, CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED for a
    // duplicate or a replay. The window does not move until Commit.
    CHIP_ERROR Verify(uint32_t counter) const;
    // Records a counter that Verify accepted (after the message proved authentic).
    void Commit(uint32_t counter);
    void Reset() { *this = PeerCounterWindow(mPolicy); }

  private:
    enum class Position : uint8_t { kAhead, kMax, kInWindow, kBehind };
    Position Locate(uint32_t counter) const;

    CounterPolicy mPolicy;
    bool mSynchronized = false;
    uint32_t mMax = 0;
    // Bit i set: counter mMax - 1 - i was received.
    uint32_t mSeen = 0;
};

}  // namespace matter_net
