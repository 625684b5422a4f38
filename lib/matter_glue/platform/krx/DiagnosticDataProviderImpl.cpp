/*
 * Answers diagnostics queries from lwIP's interface list and from counters kept by the
 * configuration manager, and reports the rest as unsupported or empty. GetNetworkInterfaces copies
 * every lwIP interface into a heap-allocated linked list while holding the TCP/IP core lock. The
 * caller owns that list and frees it with ReleaseNetworkInterfaces. Counters read as 32-bit values
 * are range-checked before being narrowed.
 */
#include "krx/DiagnosticDataProviderImpl.h"

#include <cstdio>
#include <cstring>

#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "matter/platform/ConfigurationManager.h"
#include "matter/support/CHIPMem.h"

namespace chip::DeviceLayer {
namespace {

// Fills one zeroed entry. The name is lwIP's two letters plus the interface number, so "st" and 1
// give "st1". The entry is operational only when the interface is both up and link-up. The
// hardware address is capped at kMaxHardwareAddrSize, and only valid IPv6 addresses are kept,
// packed from slot 0, up to kMaxIPv6AddrCount.
void fill_interface(const struct netif* netif, NetworkInterface& entry) {
    std::snprintf(entry.Name, sizeof(entry.Name), "%c%c%u", netif->name[0], netif->name[1],
                  static_cast<unsigned>(netif->num));
    entry.isOperational = netif_is_up(netif) && netif_is_link_up(netif);
    // Every interface of this device is the Wi-Fi station or a bridge of it.
    entry.type = InterfaceTypeEnum::kWiFi;
    const size_t hw_length =
        netif->hwaddr_len < kMaxHardwareAddrSize ? netif->hwaddr_len : kMaxHardwareAddrSize;
    std::memcpy(entry.MacAddress, netif->hwaddr, hw_length);
    entry.hardwareAddress = ByteSpan(entry.MacAddress, hw_length);
    size_t count = 0;
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES && count < kMaxIPv6AddrCount; ++i) {
        if (!ip6_addr_isvalid(netif_ip6_addr_state(netif, i))) {
            continue;
        }
        std::memcpy(entry.Ipv6AddressesBuffer[count], netif_ip6_addr(netif, i)->addr, 16);
        entry.Ipv6AddressSpans[count] = ByteSpan(entry.Ipv6AddressesBuffer[count], 16);
        ++count;
    }
    entry.Ipv6AddressCount = count;
}

}  // namespace

DiagnosticDataProviderImpl& DiagnosticDataProviderImpl::GetDefaultInstance() {
    static DiagnosticDataProviderImpl instance;
    return instance;
}

DiagnosticDataProvider& GetDiagnosticDataProvider() {
    return DiagnosticDataProviderImpl::GetDefaultInstance();
}

CHIP_ERROR DiagnosticDataProviderImpl::GetNetworkInterfaces(NetworkInterface** list) {
    NetworkInterface* head = nullptr;
    NetworkInterface** tail = &head;
    // Holding the core lock keeps interfaces and their addresses from changing while they are
    // copied.
    LOCK_TCPIP_CORE();
    struct netif* netif = nullptr;
    NETIF_FOREACH(netif) {
        auto* entry =
            static_cast<NetworkInterface*>(Platform::MemoryCalloc(1, sizeof(NetworkInterface)));
        fill_interface(netif, *entry);
        *tail = entry;
        // Appending through a pointer to the last Next field keeps lwIP's order in one pass.
        // Entries are zeroed, so the last entry's Next stays null.
        tail = &entry->Next;
    }
    UNLOCK_TCPIP_CORE();
    *list = head;
    return CHIP_NO_ERROR;
}

// Frees a list built by GetNetworkInterfaces; a null list frees nothing.
void DiagnosticDataProviderImpl::ReleaseNetworkInterfaces(NetworkInterface* list) {
    while (list != nullptr) {
        NetworkInterface* next = list->Next;
        Platform::MemoryFree(list);
        list = next;
    }
}

CHIP_ERROR DiagnosticDataProviderImpl::GetRebootCount(uint16_t& count) {
    uint32_t value = 0;
    ReturnErrorOnFailure(ConfigurationMgr().GetRebootCount(value));
    // The stored count is 32-bit; values above 65535 are reported as invalid instead of being cut.
    VerifyOrReturnError(value <= UINT16_MAX, CHIP_ERROR_INVALID_INTEGER_VALUE);
    count = static_cast<uint16_t>(value);
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetBootReason(BootReasonType& reason) {
    uint32_t value = 0;
    ReturnErrorOnFailure(ConfigurationMgr().GetBootReason(value));
    // Only values that fit in 8 bits reach the cast to BootReasonType.
    VerifyOrReturnError(value <= UINT8_MAX, CHIP_ERROR_INVALID_INTEGER_VALUE);
    reason = static_cast<BootReasonType>(value);
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetTotalOperationalHours(uint32_t& hours) {
    return ConfigurationMgr().GetTotalOperationalHours(hours);
}

CHIP_ERROR DiagnosticDataProviderImpl::GetUpTime(uint64_t& /*upTime*/) {
    return CHIP_ERROR_UNSUPPORTED_ATTRIBUTE;
}

// Returns an empty list, so ReleaseThreadMetrics has nothing to free.
CHIP_ERROR DiagnosticDataProviderImpl::GetThreadMetrics(ThreadMetrics** list) {
    *list = nullptr;
    return CHIP_NO_ERROR;
}

void DiagnosticDataProviderImpl::ReleaseThreadMetrics(ThreadMetrics* /*list*/) {}

CHIP_ERROR DiagnosticDataProviderImpl::GetCurrentHeapFree(uint64_t& /*value*/) {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetCurrentHeapUsed(uint64_t& /*value*/) {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetCurrentHeapHighWatermark(uint64_t& /*value*/) {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

// No faults are tracked, so this and the other fault lists are always reported empty.
CHIP_ERROR DiagnosticDataProviderImpl::GetActiveHardwareFaults(FaultList& faults) {
    faults.count = 0;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetActiveRadioFaults(FaultList& faults) {
    faults.count = 0;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetActiveNetworkFaults(FaultList& faults) {
    faults.count = 0;
    return CHIP_NO_ERROR;
}

}  // namespace chip::DeviceLayer
