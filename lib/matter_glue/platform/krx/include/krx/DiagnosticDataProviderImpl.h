// Diagnostics of the General Diagnostics cluster: the lwIP interfaces, reboot count, boot reason
// and operational hours; no thread metrics, heap figures or up-time.
#pragma once

#include "matter/platform/DiagnosticDataProvider.h"

namespace chip::DeviceLayer {

class DiagnosticDataProviderImpl final : public DiagnosticDataProvider {
  public:
    static DiagnosticDataProviderImpl& GetDefaultInstance();

    CHIP_ERROR GetNetworkInterfaces(NetworkInterface** list) override;
    void ReleaseNetworkInterfaces(NetworkInterface* list) override;
    CHIP_ERROR GetRebootCount(uint16_t& count) override;
    CHIP_ERROR GetBootReason(BootReasonType& reason) override;
    CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) override;
    CHIP_ERROR GetUpTime(uint64_t& upTime) override;
    CHIP_ERROR GetThreadMetrics(ThreadMetrics** list) override;
    void ReleaseThreadMetrics(ThreadMetrics* list) override;
    bool SupportsWatermarks() override { return true; }
    CHIP_ERROR GetCurrentHeapFree(uint64_t& value) override;
    CHIP_ERROR GetCurrentHeapUsed(uint64_t& value) override;
    CHIP_ERROR GetCurrentHeapHighWatermark(uint64_t& value) override;
    CHIP_ERROR GetActiveHardwareFaults(FaultList& faults) override;
    CHIP_ERROR GetActiveRadioFaults(FaultList& faults) override;
    CHIP_ERROR GetActiveNetworkFaults(FaultList& faults) override;
};

}  // namespace chip::DeviceLayer
