// Frame validation: any 1024 bytes off the wire. The firmware's check and the main processor's
// independent codec must agree on every frame, and whatever the firmware frames must pass both.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "intercom_internal.h"
#include "ostrel/link/frame.h"

namespace {

void expect(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz: %s\n", what);
        std::abort();
    }
}

void check_wire_frame(const IntercomFrame& frame) {
    std::array<uint8_t, kIntercomFrameSize> bytes;
    std::memcpy(bytes.data(), &frame, bytes.size());
    const bool firmware_valid = intercom_frame_is_valid(&frame);
    const bool host_valid = ostrel::link::check_frame(bytes) == ostrel::link::FrameFault::kNone;
    expect(firmware_valid == host_valid, "the two ends disagree on a frame's validity");
    if (firmware_valid) {
        const ostrel::link::FrameView view = ostrel::link::view_frame(bytes);
        expect(view.channel == frame.channel_id && view.payload.size() == frame.data_size,
               "the two ends read a valid frame differently");
    }
}

// The firmware frames the input's tail for a channel picked by its first byte.
void check_built_frame(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    IntercomFrame frame;
    std::memset(&frame, 0xA5, sizeof(frame));  // the transmit buffer is never cleared
    const auto channel = static_cast<IntercomChannelId>(data[0] % (IntercomChannelIdMax + 1));
    const size_t stored = intercom_build_frame(&frame, channel, data + 1, size - 1);
    expect(stored == std::min<size_t>(size - 1, kIntercomFrameDataSize), "wrong stored size");
    expect(intercom_frame_is_valid(&frame), "a frame the firmware built is invalid");
    check_wire_frame(frame);
    expect(std::memcmp(frame.data, data + 1, stored) == 0, "payload changed in framing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IntercomFrame frame;
    std::memset(&frame, 0, sizeof(frame));
    std::memcpy(&frame, data, std::min(size, sizeof(frame)));
    check_wire_frame(frame);
    check_built_frame(data, size);
    return 0;
}
