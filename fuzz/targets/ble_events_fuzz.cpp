// The records the NWP hands the firmware's BLE callbacks: each input is a sequence of raw event
// records (any kind, any bytes, any status) delivered on the NWP's own task as real events
// travel, with virtual time between them, to a firmware whose BLE is initialised and
// advertising. Lengths, handles, MTUs and addresses inside the records are the firmware's to
// check; whatever they say, it must stay within its buffers and keep running.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ble_bringup.h"
#include "ble_controller.h"
#include "ble_inputs.h"

namespace {

constexpr size_t kMaxRecords = 32;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::ble_bringup(fuzz::BootedFirmware::get());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::BootedFirmware& firmware = fuzz::BootedFirmware::get();
    ostrel::ble::BleClient& client = fuzz::ble_bringup(firmware);
    nwp::BleController& controller = firmware.device().ble_controller();
    std::span<const uint8_t> input(data, size);
    for (size_t records = 0; records < kMaxRecords && input.size() >= 2; ++records) {
        const uint8_t kind = input[0] & 0x0F;
        const uint16_t status = input[0] >> 4;
        const size_t length = std::min<size_t>(input[1], input.size() - 2);
        const auto record = input.subspan(2, length);
        input = input.subspan(2 + length);
        const uint8_t wait = input.empty() ? 0 : input[0];
        input = input.empty() ? input : input.subspan(1);
        controller.inject_event_record(static_cast<nwp::BleEventRecord>(kind), record, status);
        firmware.settle(fuzz::ble_input::event_wait(wait));
    }
    fuzz::ble_drain(client);
    return 0;
}
