// A client's discovery of a GATT server over ATT (Core Vol 3 Part G 4.4-4.7): primary services by
// Read By Group Type, their characteristics by Read By Type, each characteristic's descriptors by
// Find Information. It builds each request from what the last answer taught it, and ends with what
// it found when the server says there is no more (Attribute Not Found), or at a malformed answer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/uuid.h"

namespace nwp::ble::att {

struct DiscoveredService {
    uint16_t start = 0;
    uint16_t end = 0;
    Uuid uuid;
};

struct DiscoveredCharacteristic {
    uint16_t declaration = 0;
    uint8_t properties = 0;
    uint16_t value_handle = 0;
    Uuid uuid;
    uint16_t end = 0;          // its last descriptor's handle at most
    uint16_t cccd_handle = 0;  // 0: none
};

class Discovery {
  public:
    // The first request.
    std::vector<uint8_t> start();
    // The server's answer to the last request: the next request, or nothing once done.
    std::vector<uint8_t> on_response(std::span<const uint8_t> pdu);
    bool done() const { return phase_ == Phase::kDone; }
    // A malformed or unexpected answer ended it early.
    bool malformed() const { return malformed_; }
    const std::vector<DiscoveredService>& services() const { return services_; }
    const std::vector<DiscoveredCharacteristic>& characteristics() const {
        return characteristics_;
    }

  private:
    enum class Phase : uint8_t { kServices, kCharacteristics, kDescriptors, kDone };

    bool take_services(std::span<const uint8_t> pdu);
    bool take_characteristics(std::span<const uint8_t> pdu);
    bool take_descriptors(std::span<const uint8_t> pdu);
    // Moves to the next range to ask about; false when the phase has none left.
    bool next_service();
    bool next_characteristic();
    void finish_characteristics();
    std::vector<uint8_t> request() const;
    std::vector<uint8_t> end_early();

    Phase phase_ = Phase::kServices;
    bool malformed_ = false;
    uint16_t next_ = 1;   // first handle of the next request
    uint16_t until_ = 0;  // last handle of the range being walked
    size_t index_ = 0;    // service or characteristic being walked
    std::vector<DiscoveredService> services_;
    std::vector<DiscoveredCharacteristic> characteristics_;
};

}  // namespace nwp::ble::att
