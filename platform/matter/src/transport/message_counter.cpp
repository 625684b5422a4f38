/*
 * Implements the send counter and the per-peer replay window. LocalCounter hands out consecutive
 * values. PeerCounterWindow classifies an incoming counter with Locate; Verify decides from that
 * class without changing state, and Commit moves the window, so the order is Verify, authenticate,
 * then Commit.
 */
#include "transport/message_counter.h"

namespace matter_net {

void LocalCounter::Init(uint32_t random) {
    // Masking keeps 28 bits and +1 avoids zero: random 0 gives 1, and random 0xFFFFFFFF gives
    // 0x10000000.
    mValue = (random & 0x0FFFFFFFu) + 1;
}

CHIP_ERROR LocalCounter::Next(uint32_t& out, bool mayWrap) {
    // Without mayWrap, UINT32_MAX is never handed out, so the last value issued is UINT32_MAX - 1.
    // With mayWrap, UINT32_MAX is returned and mValue wraps to 0.
    if (!mayWrap && mValue == UINT32_MAX) {
        return CHIP_ERROR_MESSAGE_COUNTER_EXHAUSTED;
    }
    out = mValue++;
    return CHIP_NO_ERROR;
}

PeerCounterWindow::Position PeerCounterWindow::Locate(uint32_t counter) const {
    if (counter == mMax) {
        return Position::kMax;
    }
    // Unencrypted counters use modular distance. With mMax 0xFFFFFFF0, counter 5 is 21 ahead,
    // below 2^31, so it counts as ahead.
    const bool ahead = mPolicy == CounterPolicy::kEncrypted
                           ? counter > mMax
                           : static_cast<uint32_t>(counter - mMax) < 0x80000000u;
    if (ahead) {
        return Position::kAhead;
    }
    // With mMax 100, counters 68..99 are in the window and 67 is behind.
    return static_cast<uint32_t>(mMax - counter) <= kWindowSize ? Position::kInWindow
                                                                : Position::kBehind;
}

CHIP_ERROR PeerCounterWindow::Verify(uint32_t counter) const {
    if (!mSynchronized) {
        return CHIP_NO_ERROR;
    }
    switch (Locate(counter)) {
        case Position::kAhead:
            return CHIP_NO_ERROR;
        case Position::kMax:
            return CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED;
        case Position::kInWindow: {
            // Bit i stands for mMax-1-i, so counter 99 with mMax 100 tests bit 0.
            const uint32_t bit = 1u << (mMax - counter - 1);
            return (mSeen & bit) != 0 ? CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED : CHIP_NO_ERROR;
        }
        case Position::kBehind:
            break;
    }
    return mPolicy == CounterPolicy::kUnencrypted ? CHIP_NO_ERROR
                                                  : CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED;
}

void PeerCounterWindow::Commit(uint32_t counter) {
    // The first counter ever seen becomes mMax, with an empty history.
    if (!mSynchronized) {
        mSynchronized = true;
        mMax = counter;
        mSeen = 0;
        return;
    }
    switch (Locate(counter)) {
        case Position::kAhead: {
            // With mMax 100 and counter 103, shift is 3: the old bits move up 3 and bit 2 marks
            // 100, the previous max. A shift of exactly 32 clears the bits without shifting a
            // 32-bit value by 32; a larger shift leaves 100 outside the window.
            const uint32_t shift = counter - mMax;
            mSeen = shift > kWindowSize
                        ? 0
                        : ((shift == kWindowSize ? 0 : mSeen << shift) | (1u << (shift - 1)));
            mMax = counter;
            break;
        }
        case Position::kMax:
            break;
        case Position::kInWindow:
            mSeen |= 1u << (mMax - counter - 1);
            break;
        case Position::kBehind:
            // When Verify precedes Commit, this is reached only for unencrypted peers; the window
            // restarts at the new counter.
            mMax = counter;
            mSeen = 0;
            break;
    }
}

}  // namespace matter_net
