// Valid frames on channel numbers the services do not own: the meta channel (11) and everything
// above it. The first input byte picks the channel (11 + byte % 245), the rest is the payload.
// Afterwards the link must still be up: such frames are dropped with a log line, not fatal.
#include <algorithm>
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
    if (size == 0) {
        return 0;
    }
    const auto channel = static_cast<uint8_t>(11 + data[0] % 245);
    const std::span<const uint8_t> payload(data + 1, std::min<size_t>(size - 1, 1019));
    fuzz::BootedFirmware::get().send_frame(channel, payload);
    return 0;
}
