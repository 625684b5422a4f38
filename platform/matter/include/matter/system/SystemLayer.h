// The system layer: software timers and deferred work of the Matter thread. The platform provides
// the implementation (a subclass of Layer) and `DeviceLayer::SystemLayer()`; this header also gives
// the timer list and node pool such an implementation keeps its timers in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/system/SystemClock.h"

namespace chip::System {

class Layer;
using TimerCompleteCallback = void (*)(Layer* layer, void* appState);

class Layer {
  public:
    Layer() = default;
    virtual ~Layer() = default;
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    virtual CHIP_ERROR Init() = 0;
    virtual void Shutdown() = 0;
    virtual bool IsInitialized() const = 0;
    // Starts (or restarts) the timer of (callback, appState).
    virtual CHIP_ERROR StartTimer(Clock::Timeout delay, TimerCompleteCallback onComplete,
                                  void* appState) = 0;
    // Restarts the timer with `delay` only if it would otherwise fire sooner.
    virtual CHIP_ERROR ExtendTimerTo(Clock::Timeout delay, TimerCompleteCallback onComplete,
                                     void* appState) = 0;
    virtual bool IsTimerActive(TimerCompleteCallback onComplete, void* appState) = 0;
    virtual Clock::Timeout GetRemainingTime(TimerCompleteCallback onComplete, void* appState) = 0;
    virtual void CancelTimer(TimerCompleteCallback onComplete, void* appState) = 0;
    // Runs `callback` soon on the Matter thread.
    virtual CHIP_ERROR ScheduleWork(TimerCompleteCallback callback, void* appState) = 0;
};

// Counters of a pool: in use now and the most ever in use.
struct PoolStatistics {
    size_t inUse = 0;
    size_t highWaterMark = 0;
};

// A pending timer.
struct TimerNode {
    Clock::Timestamp awakenTime{0};
    TimerCompleteCallback callback = nullptr;
    void* appState = nullptr;
    TimerNode* next = nullptr;
};

// Fixed pool of timer nodes; no heap use.
template <size_t N>
class TimerPool {
  public:
    TimerNode* Create(Clock::Timestamp awakenTime, TimerCompleteCallback callback, void* appState) {
        for (size_t i = 0; i < N; ++i) {
            if (!mUsed[i]) {
                mUsed[i] = true;
                mNodes[i] = TimerNode{awakenTime, callback, appState, nullptr};
                ++mStats.inUse;
                if (mStats.inUse > mStats.highWaterMark) {
                    mStats.highWaterMark = mStats.inUse;
                }
                return &mNodes[i];
            }
        }
        return nullptr;
    }
    void Release(TimerNode* node) {
        const size_t index = static_cast<size_t>(node - mNodes);
        if (index < N && mUsed[index]) {
            mUsed[index] = false;
            --mStats.inUse;
        }
    }
    void ReleaseAll() {
        for (size_t i = 0; i < N; ++i) {
            mUsed[i] = false;
        }
        mStats.inUse = 0;
    }
    const PoolStatistics& Statistics() const { return mStats; }
    static constexpr size_t Capacity() { return N; }

  private:
    TimerNode mNodes[N] = {};
    bool mUsed[N] = {};
    PoolStatistics mStats;
};

// Timer nodes sorted by awaken time (equal times keep their insertion order).
class TimerList {
  public:
    // Inserts `node`; returns the earliest node afterwards.
    TimerNode* Add(TimerNode* node);
    // Removes and returns the node of (callback, appState), or null.
    TimerNode* Remove(TimerCompleteCallback callback, void* appState);
    TimerNode* Remove(TimerNode* node);
    TimerNode* Find(TimerCompleteCallback callback, void* appState) const;
    // Removes and returns the earliest node if it is due before `deadline`, else null.
    TimerNode* PopIfEarlier(Clock::Timestamp deadline);
    TimerNode* PopEarliest();
    TimerNode* Earliest() const { return mEarliest; }
    bool Empty() const { return mEarliest == nullptr; }
    void Clear() { mEarliest = nullptr; }
    // Time until the node of (callback, appState) fires: zero if due or absent.
    Clock::Timeout GetRemainingTime(TimerCompleteCallback callback, void* appState,
                                    Clock::Timestamp now) const;

  private:
    TimerNode* mEarliest = nullptr;
};

}  // namespace chip::System

namespace chip::DeviceLayer {
// The system layer of the Matter thread (provided by the platform).
System::Layer& SystemLayer();
}  // namespace chip::DeviceLayer
