// The device layer's platform manager: the Matter event queue, the stack lock and the event loop.
//
// The platform implements it: its `PlatformManagerImpl` derives (through its own generic part)
// from `GenericPlatformManagerImpl<PlatformManagerImpl>`, which derives from `PlatformManager`,
// overrides the platform-specific `_` operations and defines `PlatformMgr()`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/platform/CHIPDeviceEvent.h"
#include "matter/support/CodeUtils.h"
#include "matter/system/SystemClock.h"

namespace chip::DeviceLayer {

class PlatformManager {
  public:
    using EventHandlerFunct = void (*)(const ChipDeviceEvent* event, intptr_t arg);

    CHIP_ERROR InitChipStack() { return _InitChipStack(); }
    CHIP_ERROR AddEventHandler(EventHandlerFunct handler, intptr_t arg = 0) {
        return _AddEventHandler(handler, arg);
    }
    void RemoveEventHandler(EventHandlerFunct handler, intptr_t arg = 0) {
        _RemoveEventHandler(handler, arg);
    }
    CHIP_ERROR ScheduleWork(AsyncWorkFunct workFunct, intptr_t arg = 0) {
        return _ScheduleWork(workFunct, arg);
    }
    CHIP_ERROR ScheduleBackgroundWork(AsyncWorkFunct workFunct, intptr_t arg = 0) {
        return _ScheduleBackgroundWork(workFunct, arg);
    }
    // Runs a small trivially copyable lambda on the Matter thread.
    template <typename Lambda>
    CHIP_ERROR ScheduleLambda(const Lambda& lambda) {
        ChipDeviceEvent event{};
        event.Type = DeviceEventType::kChipLambdaEvent;
        event.LambdaBridge.Initialize(lambda);
        return _PostEvent(&event);
    }
    void RunEventLoop() { _RunEventLoop(); }
    CHIP_ERROR StartEventLoopTask() { return _StartEventLoopTask(); }
    CHIP_ERROR StopEventLoopTask() { return _StopEventLoopTask(); }
    void LockChipStack() { _LockChipStack(); }
    bool TryLockChipStack() { return _TryLockChipStack(); }
    void UnlockChipStack() { _UnlockChipStack(); }
    bool IsChipStackLockedByCurrentThread() { return _IsChipStackLockedByCurrentThread(); }
    CHIP_ERROR PostEvent(const ChipDeviceEvent* event) { return _PostEvent(event); }
    CHIP_ERROR PostBackgroundEvent(const ChipDeviceEvent* event) {
        return _PostBackgroundEvent(event);
    }
    // A failed post stops the system.
    void PostEventOrDie(const ChipDeviceEvent* event) {
        const CHIP_ERROR err = _PostEvent(event);
        VerifyOrDie(err == CHIP_NO_ERROR);
    }
    void DispatchEvent(const ChipDeviceEvent* event) { _DispatchEvent(event); }
    CHIP_ERROR StartChipTimer(System::Clock::Timeout duration) { return _StartChipTimer(duration); }
    void HandleServerStarted() { _HandleServerStarted(); }
    void HandleServerShuttingDown() { _HandleServerShuttingDown(); }
    void Shutdown() { _Shutdown(); }

  protected:
    PlatformManager() = default;
    virtual ~PlatformManager() = default;
    PlatformManager(const PlatformManager&) = delete;
    PlatformManager& operator=(const PlatformManager&) = delete;

    virtual CHIP_ERROR _InitChipStack() = 0;
    virtual CHIP_ERROR _AddEventHandler(EventHandlerFunct handler, intptr_t arg) = 0;
    virtual void _RemoveEventHandler(EventHandlerFunct handler, intptr_t arg) = 0;
    virtual CHIP_ERROR _ScheduleWork(AsyncWorkFunct workFunct, intptr_t arg) = 0;
    virtual CHIP_ERROR _ScheduleBackgroundWork(AsyncWorkFunct workFunct, intptr_t arg) {
        return _ScheduleWork(workFunct, arg);
    }
    virtual void _RunEventLoop() = 0;
    virtual CHIP_ERROR _StartEventLoopTask() { return CHIP_ERROR_NOT_IMPLEMENTED; }
    virtual CHIP_ERROR _StopEventLoopTask() { return CHIP_ERROR_NOT_IMPLEMENTED; }
    virtual void _LockChipStack() = 0;
    virtual bool _TryLockChipStack() { return false; }
    virtual void _UnlockChipStack() = 0;
    virtual bool _IsChipStackLockedByCurrentThread() = 0;
    virtual CHIP_ERROR _PostEvent(const ChipDeviceEvent* event) = 0;
    virtual CHIP_ERROR _PostBackgroundEvent(const ChipDeviceEvent* event) {
        return _PostEvent(event);
    }
    virtual void _DispatchEvent(const ChipDeviceEvent* event) = 0;
    virtual CHIP_ERROR _StartChipTimer(System::Clock::Timeout duration) = 0;
    virtual void _HandleServerStarted() {}
    virtual void _HandleServerShuttingDown() {}
    virtual void _Shutdown() = 0;
};

// The platform's instance (defined by the platform).
PlatformManager& PlatformMgr();

namespace Internal {

// The generic part shared by every platform: the application's event handlers, event dispatch,
// and the device layer's own initialisation and shutdown.
class GenericPlatformManagerBase {
  public:
    static constexpr size_t kMaxEventHandlers = 8;

    CHIP_ERROR AddHandler(PlatformManager::EventHandlerFunct handler, intptr_t arg);
    void RemoveHandler(PlatformManager::EventHandlerFunct handler, intptr_t arg);
    // Work functions and lambdas are called; other events go to the device layer (connectivity
    // manager) and then to the application's handlers in the order they were added.
    void Dispatch(const ChipDeviceEvent* event);
    // Entropy, system layer, configuration manager, UDP endpoint manager, connectivity manager;
    // each failure is logged and returned.
    CHIP_ERROR InitDeviceLayer();
    // Shuts the system layer and the UDP endpoint manager down.
    void ShutdownDeviceLayer();

  private:
    struct Handler {
        PlatformManager::EventHandlerFunct funct;
        intptr_t arg;
    };
    Handler mHandlers[kMaxEventHandlers] = {};
    size_t mHandlerCount = 0;
};

// Template over the platform's implementation class, as platforms expect it.
template <class ImplClass>
class GenericPlatformManagerImpl : public PlatformManager {
  protected:
    CHIP_ERROR _InitChipStack() override { return mGeneric.InitDeviceLayer(); }
    CHIP_ERROR _AddEventHandler(EventHandlerFunct handler, intptr_t arg) override {
        return mGeneric.AddHandler(handler, arg);
    }
    void _RemoveEventHandler(EventHandlerFunct handler, intptr_t arg) override {
        mGeneric.RemoveHandler(handler, arg);
    }
    void _DispatchEvent(const ChipDeviceEvent* event) override { mGeneric.Dispatch(event); }
    void _Shutdown() override { mGeneric.ShutdownDeviceLayer(); }

    ImplClass* Impl() { return static_cast<ImplClass*>(this); }

  private:
    GenericPlatformManagerBase mGeneric;
};

}  // namespace Internal
}  // namespace chip::DeviceLayer

// Stops the system when the caller does not hold the Matter stack lock.
#define assertChipStackLockedByCurrentThread() \
    VerifyOrDie(::chip::DeviceLayer::PlatformMgr().IsChipStackLockedByCurrentThread())
