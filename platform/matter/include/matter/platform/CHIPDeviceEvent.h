// Events of the device layer: posted to the platform manager's queue (40 bytes each, copied by
// value) and dispatched on the Matter thread to the device layer and the application's handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "matter/core/DataModelTypes.h"

namespace chip::DeviceLayer {

using AsyncWorkFunct = void (*)(intptr_t arg);

// A small callable carried by value inside an event.
class LambdaBridge {
  public:
    // Room for a lambda's captures. With the 8-byte-aligned storage after the function pointer, a
    // LambdaBridge takes 32 bytes on 32- and 64-bit targets, the same as Reserved in
    // ChipDeviceEvent.
    static constexpr size_t kStorageSize = 24;

    template <typename Lambda>
    void Initialize(const Lambda& lambda) {
        // Both checks fail at compile time. The event travels through the queue as a byte copy, so
        // the captures must fit in mStorage and stay valid when copied with memcpy.
        static_assert(sizeof(Lambda) <= kStorageSize, "lambda too large for an event");
        static_assert(std::is_trivially_copyable_v<Lambda>, "lambda must be trivially copyable");
        std::memcpy(mStorage, &lambda, sizeof(Lambda));
        // A captureless lambda converts to a plain function pointer. It remembers the type Lambda,
        // so operator() can cast the raw storage back and call the copy.
        mInvoke = [](const void* body) { (*static_cast<const Lambda*>(body))(); };
    }
    // Runs the captured copy held in this object. It works on any byte copy of the event, because
    // the function pointer and the capture bytes move together.
    void operator()() const { mInvoke(mStorage); }

  private:
    void (*mInvoke)(const void* body);
    // The 8-byte alignment lets captured pointers and 64-bit values be read in place from the
    // buffer.
    alignas(8) uint8_t mStorage[kStorageSize];
};

namespace DeviceEventType {

// The values after 0x8001 count up one by one, so kFabricRemoved is 0x800A. Adding an entry in the
// middle shifts every value after it.
enum : uint16_t {
    kNoOp = 1,
    kCallWorkFunct = 2,
    kChipLambdaEvent = 3,

    kWiFiConnectivityChange = 0x8001,
    kInternetConnectivityChange,
    kInterfaceIpAddressChanged,
    kDnssdRestartNeeded,
    kSecureSessionEstablished,
    kCommissioningComplete,
    kFailSafeTimerExpired,
    kCommissioningWindowOpened,
    kCommissioningWindowClosed,
    kFabricRemoved,
    kFabricCommitted,
    kServerReady,
    kOperationalNetworkEnabled,
};

}  // namespace DeviceEventType

// Signed, so that a lost connection can be -1 while no change stays 0.
enum ConnectivityChange : int8_t {
    kConnectivity_NoChange = 0,
    kConnectivity_Established = 1,
    kConnectivity_Lost = -1,
};

enum class InterfaceIpChangeType : uint8_t {
    kIpV4_Assigned = 0,
    kIpV4_Lost = 1,
    kIpV6_Assigned = 2,
    kIpV6_Lost = 3,
};

// The kind of a secure session (the SecureSessionEstablished event).
enum class SecureSessionType : uint8_t {
    kCASE = 0,
    kPASE = 1,
};

// Type chooses which union member is meaningful. A handler must check Type before it reads a
// member; the other members share the same bytes.
struct ChipDeviceEvent {
    uint16_t Type;
    union {
        struct {
            AsyncWorkFunct WorkFunct;
            intptr_t Arg;
        } CallWorkFunct;
        chip::DeviceLayer::LambdaBridge LambdaBridge;
        struct {
            ConnectivityChange Result;
        } WiFiConnectivityChange;
        struct {
            ConnectivityChange IPv4;
            ConnectivityChange IPv6;
        } InternetConnectivityChange;
        struct {
            InterfaceIpChangeType Type;
        } InterfaceIpAddressChanged;
        struct {
            uint64_t PeerNodeId;
            chip::FabricIndex FabricIndex;
            // Kept as a raw byte, not the enum. Compare it with
            // static_cast<uint8_t>(SecureSessionType::kPASE), which is 1.
            uint8_t SecureSessionType;  // SecureSessionType: 1 = PASE
            uint16_t LocalSessionId;
        } SecureSessionEstablished;
        struct {
            uint64_t nodeId;
            FabricIndex fabricIndex;
        } CommissioningComplete;
        struct {
            FabricIndex fabricIndex;
            bool addNocCommandHasBeenInvoked;
            bool updateNocCommandHasBeenInvoked;
        } FailSafeTimerExpired;
        struct {
            FabricIndex fabricIndex;
        } FabricRemoved;
        struct {
            FabricIndex fabricIndex;
        } FabricCommitted;
        // Fixes the union at 32 bytes, whichever members are added, as long as none is larger.
        uint8_t Reserved[32];
    };
};

// 2 bytes of Type, 6 bytes of padding up to the union's 8-byte alignment, then 32 bytes of union:
// 40. A larger member breaks this build check.
static_assert(sizeof(ChipDeviceEvent) == 40, "a device event is one 40-byte queue entry");

}  // namespace chip::DeviceLayer
