// Interaction Model reads on a secure session: a ReadRequest of concrete attribute paths is
// answered with one ReportData (values, or a status per path) that needs no status response.
#pragma once

#include "messaging/exchange_manager.h"

namespace matter_net {

namespace interaction_model {
enum Opcode : uint8_t {
    kStatusResponse = 0x01,
    kReadRequest = 0x02,
    kReportData = 0x05,
};
inline constexpr uint8_t kRevision = 11;
}  // namespace interaction_model

class ReadHandler final : public UnsolicitedHandler, public ExchangeDelegate {
  public:
    void Init(ExchangeManager& exchanges);

    ExchangeDelegate* OnUnsolicited(const ReceivedMessage& message) override;
    void OnMessage(ExchangeContext& exchange, const ReceivedMessage& message) override;

    // Builds the ReportData for a ReadRequest payload (exposed for tests).
    static CHIP_ERROR BuildReport(ByteSpan request, MutableByteSpan& report);
};

}  // namespace matter_net
