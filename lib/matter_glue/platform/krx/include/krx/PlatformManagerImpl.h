// The Matter platform manager on the core runtime: the Matter event queue (64 events of 40 bytes),
// the stack lock and the event loop, run on the thread that initialised the stack.
#pragma once

#include <atomic>
#include <cstdint>

#include "matter/platform/PlatformManager.h"
#include "matter/system/SystemLayer.h"
#include "teko/core/message_queue.h"
#include "teko/core/mutex.h"
#include "teko/core/thread.h"

namespace chip::DeviceLayer {

// Where a kernel wait started: lets the loop ask whether a duration has passed and how much is
// left, across tick-counter overflows.
struct TekoTimeOutState {
    uint32_t overflows;
    uint32_t tick_at_start;
};

namespace Internal {

template <class ImplClass>
class GenericPlatformManagerImpl_Teko : public GenericPlatformManagerImpl<ImplClass> {
  public:
    static constexpr uint32_t kChipEventQueueLength = 64;

  protected:
    CHIP_ERROR _InitChipStack() override;
    void _LockChipStack() override;
    void _UnlockChipStack() override;
    bool _IsChipStackLockedByCurrentThread() override;
    CHIP_ERROR _PostEvent(const ChipDeviceEvent* event) override;
    CHIP_ERROR _PostBackgroundEvent(const ChipDeviceEvent* event) override {
        return _PostEvent(event);
    }
    CHIP_ERROR _ScheduleWork(AsyncWorkFunct workFunct, intptr_t arg) override;
    CHIP_ERROR _ScheduleBackgroundWork(AsyncWorkFunct workFunct, intptr_t arg) override;
    void _RunEventLoop() override;
    CHIP_ERROR _StartChipTimer(System::Clock::Timeout duration) override;
    void _Shutdown() override;

    // Whether the armed platform timer has run out; updates the remaining ticks.
    bool PlatformTimerExpired();

    TekoTimeOutState mNextTimerBaseTime{};
    uint32_t mNextTimerDurationTicks = 0;
    bool mChipTimerActive = false;
    TekoThread* mEventLoopTask = nullptr;
    TekoMutex* mChipStackLock = nullptr;
    TekoMessageQueue* mChipEventQueue = nullptr;
    std::atomic<bool> mShouldRunEventLoop{false};
};

}  // namespace Internal

class PlatformManagerImpl final
    : public Internal::GenericPlatformManagerImpl_Teko<PlatformManagerImpl> {
  public:
    static PlatformManagerImpl sInstance;

    // Whether the stack has been initialised and not shut down since.
    bool IsInitialized() const { return mInitialized; }
    void MarkUninitialized() { mInitialized = false; }
    // The thread the event loop runs on (null before initialisation).
    TekoThread* EventLoopTask() const { return mEventLoopTask; }

  private:
    friend class Internal::GenericPlatformManagerImpl_Teko<PlatformManagerImpl>;

    CHIP_ERROR _InitChipStack() override;
    void _Shutdown() override;

    static void UpdateOperationalHours(System::Layer* layer, void* appState);
    static int RandomHook(uint8_t* buffer, unsigned int size);

    TekoMutex* mRandomLock = nullptr;
    bool mInitialized = false;
};

PlatformManagerImpl& PlatformMgrImpl();

// Records the kernel time now.
TekoTimeOutState teko_time_out_state_now();
// True when `duration` ticks from `state` have passed; else `remaining` receives the rest.
bool teko_time_out_check(const TekoTimeOutState& state, uint32_t duration, uint32_t& remaining);

#if OSTREL_TARGET_SIM
// On the chip a reset starts every object of this layer afresh; the simulator boots many devices
// in one process and puts them back by hand before the Matter service starts.
void ResetPlatformForBoot();
void ResetTimeOutStateForBoot();
#endif

}  // namespace chip::DeviceLayer
