/*
 * Implements the Matter system layer as one static instance, reachable through both
 * SystemLayerImpl and DeviceLayer::SystemLayer. Each timer is a node taken from a fixed pool and
 * added to a list that reports its earliest node. When a new node becomes the earliest, the
 * platform manager's chip timer is armed, and HandlePlatformTimer later runs the due callbacks and
 * re-arms the timer for the next node. ScheduleWork borrows a pool node and posts a lambda to the
 * platform event queue. Init must come first, and the timer calls require the caller to hold the
 * stack lock.
 */
#include "krx/SystemLayerImplTeko.h"

#include "krx/PlatformManagerImpl.h"
#include "matter/platform/PlatformManager.h"
#include "matter/support/CodeUtils.h"

namespace chip::System {
namespace {

LayerImplTeko sInstance;

Clock::Timestamp now_ms() {
    return Clock::GetMonotonicMilliseconds64();
}

}  // namespace

LayerImplTeko& SystemLayerImpl() {
    return sInstance;
}

CHIP_ERROR LayerImplTeko::Init() {
    VerifyOrReturnError(mLayerState == LayerState::kUninitialized, CHIP_ERROR_INCORRECT_STATE);
    mLayerState = LayerState::kInitializing;
    mTimerList.Clear();
    mTimerPool.ReleaseAll();
    mHandlingTimerComplete = false;
    mLayerState = LayerState::kInitialized;
    return CHIP_NO_ERROR;
}

void LayerImplTeko::Shutdown() {
    mTimerList.Clear();
    mTimerPool.ReleaseAll();
    mLayerState = LayerState::kUninitialized;
}

// Cancelling first keeps at most one node per (callback, state) pair, and the new deadline
// replaces the old one even if it is earlier. The platform timer is armed only when the new node
// is the earliest and no callback is running, because HandlePlatformTimer re-arms after its
// callbacks.
CHIP_ERROR LayerImplTeko::StartTimer(Clock::Timeout delay, TimerCompleteCallback onComplete,
                                     void* appState) {
    assertChipStackLockedByCurrentThread();
    VerifyOrReturnError(IsInitialized(), CHIP_ERROR_INCORRECT_STATE);
    CancelTimer(onComplete, appState);
    TimerNode* node = mTimerPool.Create(now_ms() + delay, onComplete, appState);
    VerifyOrReturnError(node != nullptr, CHIP_ERROR_NO_MEMORY);
    if (mTimerList.Add(node) == node && !mHandlingTimerComplete) {
        return StartPlatformTimer(delay);
    }
    return CHIP_NO_ERROR;
}

// Example: with 30 ms remaining and a delay of 50 ms the timer restarts at 50 ms; with 80 ms
// remaining it is left unchanged.
CHIP_ERROR LayerImplTeko::ExtendTimerTo(Clock::Timeout delay, TimerCompleteCallback onComplete,
                                        void* appState) {
    VerifyOrReturnError(delay.count() > 0, CHIP_ERROR_INVALID_ARGUMENT);
    if (GetRemainingTime(onComplete, appState) < delay) {
        return StartTimer(delay, onComplete, appState);
    }
    return CHIP_NO_ERROR;
}

bool LayerImplTeko::IsTimerActive(TimerCompleteCallback onComplete, void* appState) {
    return GetRemainingTime(onComplete, appState) > Clock::kZero;
}

Clock::Timeout LayerImplTeko::GetRemainingTime(TimerCompleteCallback onComplete, void* appState) {
    assertChipStackLockedByCurrentThread();
    return mTimerList.GetRemainingTime(onComplete, appState, now_ms());
}

// Does nothing when the layer is not initialised or no node matches.
void LayerImplTeko::CancelTimer(TimerCompleteCallback onComplete, void* appState) {
    assertChipStackLockedByCurrentThread();
    if (!IsInitialized()) {
        return;
    }
    TimerNode* node = mTimerList.Remove(onComplete, appState);
    if (node != nullptr) {
        mTimerPool.Release(node);
    }
}

// The node comes from the timer pool, so this fails with no memory when timers fill the pool. The
// lambda copies the callback and state and frees the node before calling, so the callback can
// reuse that node.
CHIP_ERROR LayerImplTeko::ScheduleWork(TimerCompleteCallback onComplete, void* appState) {
    assertChipStackLockedByCurrentThread();
    VerifyOrReturnError(IsInitialized(), CHIP_ERROR_INCORRECT_STATE);
    TimerNode* node = mTimerPool.Create(now_ms(), onComplete, appState);
    VerifyOrReturnError(node != nullptr, CHIP_ERROR_NO_MEMORY);
    LayerImplTeko* layer = this;
    const CHIP_ERROR err = DeviceLayer::PlatformMgr().ScheduleLambda([layer, node] {
        const TimerCompleteCallback callback = node->callback;
        void* const state = node->appState;
        layer->mTimerPool.Release(node);
        callback(layer, state);
    });
    if (err != CHIP_NO_ERROR) {
        mTimerPool.Release(node);
    }
    return err;
}

CHIP_ERROR LayerImplTeko::StartPlatformTimer(Clock::Timeout delay) {
    VerifyOrReturnError(IsInitialized(), CHIP_ERROR_INCORRECT_STATE);
    return DeviceLayer::PlatformMgr().StartChipTimer(delay);
}

// The deadline of now plus 1 ms also fires timers due within the next millisecond. At most
// kMaxTimersPerWakeUp callbacks run per call; the rest wait for the re-arm.
CHIP_ERROR LayerImplTeko::HandlePlatformTimer() {
    VerifyOrReturnError(IsInitialized(), CHIP_ERROR_INCORRECT_STATE);
    const Clock::Timestamp deadline = now_ms() + Clock::Milliseconds64(1);
    for (size_t run = 0; run < kMaxTimersPerWakeUp; ++run) {
        TimerNode* node = mTimerList.PopIfEarlier(deadline);
        if (node == nullptr) {
            break;
        }
        const TimerCompleteCallback callback = node->callback;
        void* const state = node->appState;
        // The node is released before the call so that a callback restarting its own timer finds a
        // free node, and the flag stops it from re-arming the platform timer in the middle of the
        // loop.
        mTimerPool.Release(node);
        mHandlingTimerComplete = true;
        callback(this, state);
        mHandlingTimerComplete = false;
    }
    const TimerNode* earliest = mTimerList.Earliest();
    if (earliest != nullptr) {
        const Clock::Timestamp now = now_ms();
        const Clock::Timestamp at = earliest->awakenTime;
        // A deadline already in the past becomes a zero delay; otherwise the remaining
        // milliseconds are narrowed to 32 bits.
        const auto delay =
            at > now ? Clock::Timeout(static_cast<uint32_t>((at - now).count())) : Clock::kZero;
        return StartPlatformTimer(delay);
    }
    return CHIP_NO_ERROR;
}

}  // namespace chip::System

namespace chip::DeviceLayer {

System::Layer& SystemLayer() {
    return System::SystemLayerImpl();
}

}  // namespace chip::DeviceLayer
