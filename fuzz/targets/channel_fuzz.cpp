// The receive path of one Intercom channel of the booted firmware (OSTREL_FUZZ_CHANNEL): every
// input is one message from the main processor on that channel. The firmware keeps running
// across inputs, so sequences of messages build up state as they would on the device.
#include <cstddef>
#include <cstdint>
#include <span>

#include "booted_firmware.h"

// Boots before the first input, so that the boot does not count against an input's time limit.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::BootedFirmware::get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::BootedFirmware::get().send(OSTREL_FUZZ_CHANNEL, std::span<const uint8_t>(data, size));
    return 0;
}
