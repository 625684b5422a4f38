/*
 * Runs the Matter platform manager on the kernel. A tick clock, extended with an overflow count,
 * measures timer time-outs, and an event loop holds the stack lock except while it waits on the
 * event queue, firing the Matter timer when it is due and dispatching queued events. Other threads
 * post events or work into that queue, and a timer started from another thread posts a no-op so
 * the loop recomputes its wait. Device start-up initialises the key-value store and the clock,
 * guards the random-number hook with its own mutex, runs the generic start-up, and then starts an
 * hourly timer that adds one to the operational hours.
 */
#include "krx/PlatformManagerImpl.h"

#include <cstring>

#include "krx/KeyValueStoreManagerImpl.h"
#include "krx/SystemLayerImplTeko.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/ConnectivityManager.h"
#include "matter/support/logging/CHIPLogging.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "tinycrypt/ecc.h"

namespace chip::DeviceLayer {
namespace {

// One hour in milliseconds: 3600 × 1000 = 3,600,000.
constexpr System::Clock::Timeout kOperationalHoursPeriod{3600u * 1000u};
constexpr const char* kTag = "Matter";

// Shared by every time-out check: the last tick seen and how often the 32-bit tick has wrapped. A
// wrap is noticed only if a time-out state is taken at least once between two wraps.
uint32_t g_last_tick = 0;
uint32_t g_overflows = 0;

// A kernel status as a Matter error of the platform range.
CHIP_ERROR platform_error(TekoStatus status) {
    // Only the low 24 bits of the kernel status are kept in the error value.
    return ChipError(ChipError::Range::kPlatform, static_cast<uint32_t>(status) & 0xFFFFFF);
}

}  // namespace

// ---- kernel time-out state ----

TekoTimeOutState teko_time_out_state_now() {
    // The compare and the store of g_last_tick must be one step, or two callers could both miss or
    // both count a wrap.
    TekoCriticalSection critical;
    const uint32_t tick = teko_get_tick();
    // A tick lower than the last one seen means the tick counter wrapped.
    if (tick < g_last_tick) {
        ++g_overflows;
    }
    g_last_tick = tick;
    return {g_overflows, tick};
}

bool teko_time_out_check(const TekoTimeOutState& state, uint32_t duration, uint32_t& remaining) {
    const TekoTimeOutState now = teko_time_out_state_now();
    // Joins the overflows and the tick into one 64-bit count. For a start of {0, 0xFFFFFFF0} and a
    // now of {1, 0x10}, elapsed is 0x20 = 32 ticks, even though the raw tick went down.
    const uint64_t start = (static_cast<uint64_t>(state.overflows) << 32) | state.tick_at_start;
    const uint64_t current = (static_cast<uint64_t>(now.overflows) << 32) | now.tick_at_start;
    const uint64_t elapsed = current - start;
    // The duration is in ticks; once elapsed reaches it, the time-out counts as expired with
    // nothing remaining.
    if (elapsed >= duration) {
        remaining = 0;
        return true;
    }
    remaining = static_cast<uint32_t>(duration - elapsed);
    return false;
}

#if OSTREL_TARGET_SIM
// Clears the wrap history so that a new simulated boot starts counting from tick zero.
void ResetTimeOutStateForBoot() {
    g_last_tick = 0;
    g_overflows = 0;
}
#endif

// ---- generic part ----

namespace Internal {

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Teko<ImplClass>::_InitChipStack() {
    mNextTimerBaseTime = TekoTimeOutState{};
    mNextTimerDurationTicks = 0;
    mChipTimerActive = false;
    // The calling thread is taken as the loop's thread; _StartChipTimer posts no wake-up event
    // when it is called from this thread.
    mEventLoopTask = teko_thread_get_current();
    // The lock is allocated once and kept across re-inits. An existing queue is reset, which
    // discards any pending events.
    if (mChipStackLock == nullptr) {
        mChipStackLock = teko_mutex_alloc(TekoMutexTypeNormal);
    }
    if (mChipEventQueue != nullptr) {
        teko_message_queue_reset(mChipEventQueue);
    } else {
        mChipEventQueue = teko_message_queue_alloc(kChipEventQueueLength, sizeof(ChipDeviceEvent));
    }
    // Cleared so that _RunEventLoop's compare-exchange can start the loop.
    mShouldRunEventLoop.store(false);
    return GenericPlatformManagerImpl<ImplClass>::_InitChipStack();
}

template <class ImplClass>
void GenericPlatformManagerImpl_Teko<ImplClass>::_LockChipStack() {
    teko_check(teko_mutex_acquire(mChipStackLock, TekoWaitForever) == TekoStatusOk);
}

template <class ImplClass>
void GenericPlatformManagerImpl_Teko<ImplClass>::_UnlockChipStack() {
    teko_check(teko_mutex_release(mChipStackLock) == TekoStatusOk);
}

template <class ImplClass>
bool GenericPlatformManagerImpl_Teko<ImplClass>::_IsChipStackLockedByCurrentThread() {
    // Before init, every thread counts as holding the lock.
    if (mEventLoopTask == nullptr || mChipStackLock == nullptr) {
        return true;
    }
    return teko_mutex_get_owner(mChipStackLock) == teko_thread_get_current_id();
}

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Teko<ImplClass>::_PostEvent(const ChipDeviceEvent* event) {
    if (mChipEventQueue == nullptr) {
        return CHIP_ERROR_INTERNAL;
    }
    const TekoStatus status = teko_message_queue_put(mChipEventQueue, event, 1);
    // A failed put becomes a platform-range error through platform_error.
    if (status != TekoStatusOk) {
        ChipLogError(DeviceLayer, "Failed to post event to CHIP Platform event queue");
        return platform_error(status);
    }
    return CHIP_NO_ERROR;
}

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Teko<ImplClass>::_ScheduleWork(AsyncWorkFunct workFunct,
                                                                     intptr_t arg) {
    ChipDeviceEvent event;
    // Zeroing fills the bytes the work event does not use, because the queue copies whole
    // ChipDeviceEvent items.
    std::memset(&event, 0, sizeof(event));
    event.Type = DeviceEventType::kCallWorkFunct;
    event.CallWorkFunct.WorkFunct = workFunct;
    event.CallWorkFunct.Arg = arg;
    const CHIP_ERROR err = _PostEvent(&event);
    if (err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Failed to schedule work: %lx",
                     static_cast<unsigned long>(err.AsInteger()));
    }
    return err;
}

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Teko<ImplClass>::_ScheduleBackgroundWork(
    AsyncWorkFunct workFunct, intptr_t arg) {
    ChipDeviceEvent event;
    std::memset(&event, 0, sizeof(event));
    event.Type = DeviceEventType::kCallWorkFunct;
    event.CallWorkFunct.WorkFunct = workFunct;
    event.CallWorkFunct.Arg = arg;
    const CHIP_ERROR err = _PostBackgroundEvent(&event);
    if (err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Failed to schedule background work: %lx",
                     static_cast<unsigned long>(err.AsInteger()));
    }
    return err;
}

template <class ImplClass>
bool GenericPlatformManagerImpl_Teko<ImplClass>::PlatformTimerExpired() {
    uint32_t remaining = 0;
    const bool expired =
        teko_time_out_check(mNextTimerBaseTime, mNextTimerDurationTicks, remaining);
    if (!expired) {
        // Later checks measure from now.
        mNextTimerBaseTime = teko_time_out_state_now();
        mNextTimerDurationTicks = remaining;
    }
    return expired;
}

template <class ImplClass>
void GenericPlatformManagerImpl_Teko<ImplClass>::_RunEventLoop() {
    _LockChipStack();
    bool expected = false;
    // Only one caller can switch the flag from false to true; any other caller logs, unlocks and
    // returns.
    if (!mShouldRunEventLoop.compare_exchange_strong(expected, true)) {
        ChipLogError(DeviceLayer, "Error trying to run the event loop while it is already running");
        _UnlockChipStack();
        return;
    }
    while (mShouldRunEventLoop.load()) {
        uint32_t wait = TekoWaitForever;
        if (mChipTimerActive) {
            if (PlatformTimerExpired()) {
                mChipTimerActive = false;
                const CHIP_ERROR err = System::SystemLayerImpl().HandlePlatformTimer();
                if (err != CHIP_NO_ERROR) {
                    ChipLogError(DeviceLayer, "Error handling CHIP timers: %lx",
                                 static_cast<unsigned long>(err.AsInteger()));
                }
                // HandlePlatformTimer may start a new timer, so the loop does not block: it drains
                // the queue and then checks the timer again.
                wait = 0;
            } else {
                wait = mNextTimerDurationTicks;
            }
        }
        ChipDeviceEvent event;
        // The lock is released only for the wait, so other threads can use the stack meanwhile.
        _UnlockChipStack();
        TekoStatus status = teko_message_queue_get(mChipEventQueue, &event, wait);
        _LockChipStack();
        // Drains every queued event without waiting before it recomputes the timer wait.
        while (status == TekoStatusOk) {
            this->_DispatchEvent(&event);
            status = teko_message_queue_get(mChipEventQueue, &event, 0);
        }
    }
    _UnlockChipStack();
}

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Teko<ImplClass>::_StartChipTimer(
    System::Clock::Timeout duration) {
    mChipTimerActive = true;
    // The time-out is measured from now, with milliseconds converted to ticks.
    mNextTimerBaseTime = teko_time_out_state_now();
    mNextTimerDurationTicks = teko_ms_to_ticks(duration.count());
    // On the loop's own thread, the new wait is computed at the top of the next iteration anyway.
    if (teko_thread_get_current() != mEventLoopTask) {
        // The loop may be waiting for ever: make it recompute its wait.
        ChipDeviceEvent event;
        std::memset(&event, 0, sizeof(event));
        event.Type = DeviceEventType::kNoOp;
        ReturnErrorOnFailure(_PostEvent(&event));
    }
    return CHIP_NO_ERROR;
}

template <class ImplClass>
void GenericPlatformManagerImpl_Teko<ImplClass>::_Shutdown() {
    // The loop sees the cleared flag only at the top of its next iteration, after its queue wait
    // returns.
    mShouldRunEventLoop.store(false);
    GenericPlatformManagerImpl<ImplClass>::_Shutdown();
}

template class GenericPlatformManagerImpl_Teko<PlatformManagerImpl>;

}  // namespace Internal

// ---- device-specific part ----

PlatformManagerImpl PlatformManagerImpl::sInstance;

PlatformManager& PlatformMgr() {
    return PlatformManagerImpl::sInstance;
}

PlatformManagerImpl& PlatformMgrImpl() {
    return PlatformManagerImpl::sInstance;
}

// The random-number callback for uECC: calls are serialised by mRandomLock, and it returns 1 when
// the DRBG filled the buffer and 0 when it did not.
int PlatformManagerImpl::RandomHook(uint8_t* buffer, unsigned int size) {
    TekoMutex* lock = sInstance.mRandomLock;
    teko_check(teko_mutex_acquire(lock, TekoWaitForever) == TekoStatusOk);
    const CHIP_ERROR err = Crypto::DRBG_get_bytes(buffer, size);
    teko_check(teko_mutex_release(lock) == TekoStatusOk);
    return err == CHIP_NO_ERROR ? 1 : 0;
}

CHIP_ERROR PlatformManagerImpl::_InitChipStack() {
    // The key-value store comes first; if any step fails, start-up stops there and mInitialized
    // stays false.
    ReturnErrorOnFailure(PersistedStorage::KeyValueStoreMgrImpl().Init());
    ReturnErrorOnFailure(System::Clock::InitClock_RealTime());
    // The mutex exists before uECC_set_rng installs the hook that acquires it.
    if (mRandomLock == nullptr) {
        mRandomLock = teko_mutex_alloc(TekoMutexTypeNormal);
    }
    uECC_set_rng(RandomHook);
    ReturnErrorOnFailure(GenericPlatformManagerImpl_Teko<PlatformManagerImpl>::_InitChipStack());
    mInitialized = true;
    // The timer is started under the stack lock, the same lock the event loop holds while it
    // handles timers.
    _LockChipStack();
    const CHIP_ERROR err =
        SystemLayer().StartTimer(kOperationalHoursPeriod, UpdateOperationalHours, nullptr);
    _UnlockChipStack();
    return err;
}

// Runs hourly from the Matter timer: it adds one to the stored hours (9 becomes 10) and re-arms
// itself even when the read fails, so counting continues.
void PlatformManagerImpl::UpdateOperationalHours(System::Layer* layer, void* /*appState*/) {
    uint32_t hours = 0;
    if (ConfigurationMgr().GetTotalOperationalHours(hours) == CHIP_NO_ERROR) {
        ConfigurationMgr().StoreTotalOperationalHours(hours + 1);
    } else {
        ChipLogError(DeviceLayer, "Failed to get total operational hours of the Node");
    }
    layer->StartTimer(kOperationalHoursPeriod, UpdateOperationalHours, nullptr);
}

void PlatformManagerImpl::_Shutdown() {
    // Connectivity is shut down before the generic shutdown stops the loop.
    ConnectivityMgr().Shutdown();
    GenericPlatformManagerImpl_Teko<PlatformManagerImpl>::_Shutdown();
}

}  // namespace chip::DeviceLayer
