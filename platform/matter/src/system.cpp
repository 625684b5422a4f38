// The timer list of the system layer and the generic part of the platform manager.
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/inet/UDPEndPointManager.h"
#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/ConnectivityManager.h"
#include "matter/platform/PlatformManager.h"
#include "matter/support/logging/CHIPLogging.h"
#include "matter/system/SystemLayer.h"
#include "server_network.h"

namespace chip {
namespace System {

// Keeps the list sorted by awakenTime, earliest first. A node with the same time goes after those
// already there, so equal deadlines fire in the order added. Returns the head so the caller can
// see whether the new node became earliest.
TimerNode* TimerList::Add(TimerNode* node) {
    node->next = nullptr;
    // Only a strictly earlier node replaces the head.
    if (mEarliest == nullptr || node->awakenTime < mEarliest->awakenTime) {
        node->next = mEarliest;
        mEarliest = node;
        return mEarliest;
    }
    TimerNode* previous = mEarliest;
    // Stepping past equal times is what keeps same-deadline timers in insertion order.
    while (previous->next != nullptr && previous->next->awakenTime <= node->awakenTime) {
        previous = previous->next;
    }
    node->next = previous->next;
    previous->next = node;
    return mEarliest;
}

TimerNode* TimerList::Remove(TimerNode* node) {
    // Walking a pointer to the link lets removing the head and an inner node share one path.
    TimerNode** link = &mEarliest;
    while (*link != nullptr) {
        if (*link == node) {
            *link = node->next;
            node->next = nullptr;
            return node;
        }
        link = &(*link)->next;
    }
    // A node not in the list gives nullptr and leaves the list unchanged.
    return nullptr;
}

// Only the earliest matching node is removed.
TimerNode* TimerList::Remove(TimerCompleteCallback callback, void* appState) {
    TimerNode* node = Find(callback, appState);
    return node == nullptr ? nullptr : Remove(node);
}

TimerNode* TimerList::Find(TimerCompleteCallback callback, void* appState) const {
    for (TimerNode* node = mEarliest; node != nullptr; node = node->next) {
        if (node->callback == callback && node->appState == appState) {
            return node;
        }
    }
    return nullptr;
}

TimerNode* TimerList::PopIfEarlier(Clock::Timestamp deadline) {
    // Only timers strictly before the deadline are popped; one due exactly at it stays.
    if (mEarliest == nullptr || mEarliest->awakenTime >= deadline) {
        return nullptr;
    }
    return PopEarliest();
}

TimerNode* TimerList::PopEarliest() {
    TimerNode* node = mEarliest;
    if (node != nullptr) {
        mEarliest = node->next;
        node->next = nullptr;
    }
    return node;
}

Clock::Timeout TimerList::GetRemainingTime(TimerCompleteCallback callback, void* appState,
                                           Clock::Timestamp now) const {
    const TimerNode* node = Find(callback, appState);
    // Missing or already due timers report zero, never a negative time.
    if (node == nullptr || node->awakenTime <= now) {
        return Clock::kZero;
    }
    // The difference is narrowed to 32 bits of the clock's count.
    return Clock::Timeout(static_cast<uint32_t>((node->awakenTime - now).count()));
}

}  // namespace System

namespace DeviceLayer::Internal {

CHIP_ERROR GenericPlatformManagerBase::AddHandler(PlatformManager::EventHandlerFunct handler,
                                                  intptr_t arg) {
    // Registering the same (funct, arg) pair again stores nothing new and still reports success.
    for (size_t i = 0; i < mHandlerCount; ++i) {
        if (mHandlers[i].funct == handler && mHandlers[i].arg == arg) {
            return CHIP_NO_ERROR;
        }
    }
    // Beyond kMaxEventHandlers entries registration fails with CHIP_ERROR_NO_MEMORY.
    VerifyOrReturnError(mHandlerCount < kMaxEventHandlers, CHIP_ERROR_NO_MEMORY);
    mHandlers[mHandlerCount++] = Handler{handler, arg};
    return CHIP_NO_ERROR;
}

void GenericPlatformManagerBase::RemoveHandler(PlatformManager::EventHandlerFunct handler,
                                               intptr_t arg) {
    for (size_t i = 0; i < mHandlerCount; ++i) {
        if (mHandlers[i].funct == handler && mHandlers[i].arg == arg) {
            // Shifting keeps the remaining handlers in registration order, which is their calling
            // order in Dispatch. A pair that is not registered is ignored.
            for (size_t j = i + 1; j < mHandlerCount; ++j) {
                mHandlers[j - 1] = mHandlers[j];
            }
            --mHandlerCount;
            return;
        }
    }
}

void GenericPlatformManagerBase::Dispatch(const ChipDeviceEvent* event) {
    switch (event->Type) {
        // These internal event types are handled here and never reach the connectivity manager,
        // network code or handlers.
        case DeviceEventType::kNoOp:
            return;
        case DeviceEventType::kCallWorkFunct:
            event->CallWorkFunct.WorkFunct(event->CallWorkFunct.Arg);
            return;
        case DeviceEventType::kChipLambdaEvent:
            event->LambdaBridge();
            return;
        default:
            break;
    }
    // Other events go to the connectivity manager, then the network code, then registered
    // handlers, in this order.
    ConnectivityMgr().OnPlatformEvent(event);
    chip::internal::NetworkOnEvent(event);
    // A handler may remove itself while it runs: walk a copy.
    Handler handlers[kMaxEventHandlers];
    // Because of the snapshot, a handler added during dispatch is not called for this event, and
    // one removed during it still is.
    const size_t count = mHandlerCount;
    for (size_t i = 0; i < count; ++i) {
        handlers[i] = mHandlers[i];
    }
    for (size_t i = 0; i < count; ++i) {
        handlers[i].funct(event, handlers[i].arg);
    }
}

// Steps run in order and the first failure is logged and returned; later steps do not run, and
// steps that already succeeded stay initialised. UDP setup takes the system layer, so it must
// follow SystemLayer().Init().
CHIP_ERROR GenericPlatformManagerBase::InitDeviceLayer() {
    // The random source must work before anything draws keys or data versions from it.
    uint8_t probe[4];
    CHIP_ERROR err = Crypto::DRBG_get_bytes(probe, sizeof(probe));
    if (err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Entropy initialization failed: %lx",
                     static_cast<unsigned long>(err.AsInteger()));
        return err;
    }
    err = SystemLayer().Init();
    if (err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "SystemLayer initialization failed: %lx",
                     static_cast<unsigned long>(err.AsInteger()));
        return err;
    }
    err = ConfigurationMgr().Init();
    if (err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Configuration Manager initialization failed: %lx",
                     static_cast<unsigned long>(err.AsInteger()));
        return err;
    }
    err = UDPEndPointManager()->Init(SystemLayer());
    if (err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "UDP initialization failed: %lx",
                     static_cast<unsigned long>(err.AsInteger()));
        return err;
    }
    err = ConnectivityMgr().Init();
    if (err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Connectivity Manager initialization failed: %lx",
                     static_cast<unsigned long>(err.AsInteger()));
        return err;
    }
    return CHIP_NO_ERROR;
}

void GenericPlatformManagerBase::ShutdownDeviceLayer() {
    // UDP endpoints are shut down before the system layer they were initialised with.
    UDPEndPointManager()->Shutdown();
    SystemLayer().Shutdown();
}

}  // namespace DeviceLayer::Internal
}  // namespace chip
