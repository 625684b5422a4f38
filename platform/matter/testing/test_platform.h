// A platform for the stack's unit tests: a manual clock, a synchronous event queue, timers in
// the stack's timer list, in-memory stores and fixed onboarding data. Everything runs on the
// calling thread, which plays the Matter thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "matter/app/InteractionModelStatus.h"
#include "matter/platform/CHIPDeviceEvent.h"

namespace matter_test {

inline constexpr uint32_t kPasscode = 20202021;
inline constexpr uint16_t kDiscriminator = 3840;
inline constexpr uint16_t kVendorId = 0xFFF1;
inline constexpr uint16_t kProductId = 0x8001;

struct AttributeChange {
    chip::app::ConcreteAttributePath path;
    std::vector<uint8_t> value;
};

class TestPlatform {
  public:
    // Installs the platform (providers included) with empty stores.
    TestPlatform();
    ~TestPlatform();

    // Dispatches queued events until none is left.
    void RunPending();
    // Moves the clock on, firing due timers (and dispatching events) in time order.
    void Advance(uint64_t milliseconds);
    uint64_t NowMs() const;

    // Starts the server over the key-value store (after the data model is reset).
    void StartServer();
    // A reboot: the server stops, RAM state goes, the stores stay; the server starts again.
    void Restart();

    std::vector<chip::DeviceLayer::ChipDeviceEvent>& Events();
    std::vector<AttributeChange>& Changes();
    std::map<std::string, std::vector<uint8_t>>& Kvs();
    std::string& Log();
    bool FailSafeFlag() const;
    int FactoryResets() const;
};

// Called by the test data model's MatterPostAttributeChangeCallback.
void RecordAttributeChange(const chip::app::ConcreteAttributePath& path, uint16_t size,
                           const uint8_t* value);

}  // namespace matter_test
