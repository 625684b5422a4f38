// Diagnostics the General Diagnostics cluster serves (implemented by the platform, which defines
// `GetDiagnosticDataProvider()`).
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/support/Span.h"

namespace chip::DeviceLayer {

// Numbered as the interface types the diagnostics cluster reports, with kUnspecified as 0.
enum class InterfaceTypeEnum : uint8_t {
    kUnspecified = 0,
    kWiFi = 1,
    kEthernet = 2,
    kCellular = 3,
    kThread = 4,
};

enum class BootReasonType : uint8_t {
    kUnspecified = 0,
    kPowerOnReboot = 1,
    kBrownOutReset = 2,
    kSoftwareWatchdogReset = 3,
    kHardwareWatchdogReset = 4,
    kSoftwareUpdateCompleted = 5,
    kSoftwareReset = 6,
};

// A name of up to 13 characters plus its terminator fills the 14-byte Name array below.
inline constexpr size_t kMaxIfNameLength = 13;
// At most eight IPv6 addresses per interface, each stored as 16 bytes in Ipv6AddressesBuffer.
inline constexpr size_t kMaxIPv6AddrCount = 8;
inline constexpr size_t kMaxHardwareAddrSize = 8;

// Interfaces form a singly linked list through Next; the head from GetNetworkInterfaces goes back
// through ReleaseNetworkInterfaces.
struct NetworkInterface {
    char Name[kMaxIfNameLength + 1];
    bool isOperational;
    InterfaceTypeEnum type;
    uint8_t MacAddress[kMaxHardwareAddrSize];
    ByteSpan hardwareAddress;
    // The node owns these rows, so the spans in Ipv6AddressSpans can view them; Ipv6AddressCount
    // tells how many of the eight are in use.
    uint8_t Ipv6AddressesBuffer[kMaxIPv6AddrCount][16];
    ByteSpan Ipv6AddressSpans[kMaxIPv6AddrCount];
    size_t Ipv6AddressCount;
    NetworkInterface* Next;
};

// Another singly linked list through Next, obtained with GetThreadMetrics and returned with
// ReleaseThreadMetrics; name is only a pointer.
struct ThreadMetrics {
    uint64_t id;
    const char* name;
    uint32_t stackFreeCurrent;
    uint32_t stackFreeMinimum;
    uint32_t stackSize;
    ThreadMetrics* Next;
};

// A list of active faults (values of the cluster's fault enumerations).
struct FaultList {
    // Room for eight faults; count says how many leading entries are valid, and the zero
    // initialisers make a new list empty.
    static constexpr size_t kMaxFaults = 8;
    uint8_t faults[kMaxFaults] = {};
    size_t count = 0;
};

class DiagnosticDataProvider {
  public:
    virtual ~DiagnosticDataProvider() = default;

    virtual CHIP_ERROR GetNetworkInterfaces(NetworkInterface** list) = 0;
    virtual void ReleaseNetworkInterfaces(NetworkInterface* list) = 0;
    virtual CHIP_ERROR GetRebootCount(uint16_t& count) = 0;
    virtual CHIP_ERROR GetBootReason(BootReasonType& reason) = 0;
    virtual CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) = 0;
    virtual CHIP_ERROR GetUpTime(uint64_t& upTime) = 0;
    virtual CHIP_ERROR GetThreadMetrics(ThreadMetrics** list) = 0;
    virtual void ReleaseThreadMetrics(ThreadMetrics* list) = 0;
    // Tells callers whether GetCurrentHeapHighWatermark has a meaningful value to report.
    virtual bool SupportsWatermarks() = 0;
    virtual CHIP_ERROR GetCurrentHeapFree(uint64_t& value) = 0;
    virtual CHIP_ERROR GetCurrentHeapUsed(uint64_t& value) = 0;
    virtual CHIP_ERROR GetCurrentHeapHighWatermark(uint64_t& value) = 0;
    virtual CHIP_ERROR GetActiveHardwareFaults(FaultList& faults) = 0;
    virtual CHIP_ERROR GetActiveRadioFaults(FaultList& faults) = 0;
    virtual CHIP_ERROR GetActiveNetworkFaults(FaultList& faults) = 0;
};

// The platform's instance (defined by the platform).
DiagnosticDataProvider& GetDiagnosticDataProvider();

}  // namespace chip::DeviceLayer
