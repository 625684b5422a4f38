/*
 * Builds the chip information report and sends it. At start the SlInfo channel is opened, and
 * teko_hal_info_get calls send_property once for each property, with the channel passed as
 * context. Each property becomes a fixed 259-byte frame, zero-padded, and is sent whole, blocking
 * until it goes out.
 */
#include "sl_info/sl_info.h"

#include <cstring>

#include "intercom/intercom.h"
#include "teko/core/check.h"
#include "teko/core/common.h"
#include "teko/core/log.h"
#include "teko/core/record.h"
#include "teko_hal/info.h"

namespace {

constexpr const char* kTag = "SlInfo";

void copy_text(char (&destination)[kSlInfoTextSize], const char* text) {
    // Copies at most 128 characters and writes no terminator. A 200-character text copies 128
    // bytes, and byte 128 stays zero only because sl_info_frame_fill cleared the frame first.
    const size_t length = strnlen(text, kSlInfoTextSize - 1);
    std::memcpy(destination, text, length);
}

void send_property(const char* key, const char* value, bool last, void* context) {
    auto* channel = static_cast<IntercomChannel*>(context);
    teko_assert(channel != nullptr);
    SlInfoIntercomFrame frame;
    sl_info_frame_fill(&frame, key, value, last);
    // A send that moves fewer bytes than the whole frame is a failed check.
    teko_check(intercom_tx(channel, &frame, sizeof(frame), TekoWaitForever) == sizeof(frame));
}

}  // namespace

void sl_info_frame_fill(SlInfoIntercomFrame* frame, const char* key, const char* value,
                        bool is_last) {
    teko_check(frame != nullptr && key != nullptr && value != nullptr);
    // Clearing the whole frame first supplies both terminators and all the padding that copy_text
    // leaves unwritten.
    std::memset(frame, 0, sizeof(*frame));
    copy_text(frame->key, key);
    copy_text(frame->value, value);
    frame->is_last = is_last ? 1 : 0;
}

void sl_info_on_system_start() {
    auto* intercom = static_cast<Intercom*>(teko_record_open("intercom"));
    IntercomChannel* channel =
        intercom_channel_open(intercom, IntercomChannelIdSlInfo, nullptr, nullptr);
    TEKO_LOG_D(kTag, "Sending info ...");
    teko_hal_info_get(send_property, '_', channel);
    TEKO_LOG_D(kTag, "Info sent");
    teko_record_close("intercom");
}
