// The Matter system layer on the platform manager's one timer: a fixed pool of 32 timer nodes
// sorted by awaken time, and deferred work posted to the Matter event queue.
#pragma once

#include <cstdint>

#include "matter/system/SystemLayer.h"

namespace chip::System {

class LayerImplTeko final : public Layer {
  public:
    static constexpr size_t kTimerPoolSize = 32;
    static constexpr size_t kMaxTimersPerWakeUp = 32;

    LayerImplTeko() = default;
    ~LayerImplTeko() override = default;

    CHIP_ERROR Init() override;
    void Shutdown() override;
    bool IsInitialized() const override { return mLayerState == LayerState::kInitialized; }
    CHIP_ERROR StartTimer(Clock::Timeout delay, TimerCompleteCallback onComplete,
                          void* appState) override;
    CHIP_ERROR ExtendTimerTo(Clock::Timeout delay, TimerCompleteCallback onComplete,
                             void* appState) override;
    bool IsTimerActive(TimerCompleteCallback onComplete, void* appState) override;
    Clock::Timeout GetRemainingTime(TimerCompleteCallback onComplete, void* appState) override;
    void CancelTimer(TimerCompleteCallback onComplete, void* appState) override;
    CHIP_ERROR ScheduleWork(TimerCompleteCallback onComplete, void* appState) override;

    // Runs the timers that are due (from the event loop); arms the platform timer for the rest.
    CHIP_ERROR HandlePlatformTimer();
    CHIP_ERROR StartPlatformTimer(Clock::Timeout delay);

    const PoolStatistics& TimerStatistics() const { return mTimerPool.Statistics(); }

  private:
    enum class LayerState : uint8_t { kUninitialized = 0, kInitializing = 1, kInitialized = 2 };

    TimerPool<kTimerPoolSize> mTimerPool;
    TimerList mTimerList;
    bool mHandlingTimerComplete = false;
    LayerState mLayerState = LayerState::kUninitialized;
};

LayerImplTeko& SystemLayerImpl();

}  // namespace chip::System
