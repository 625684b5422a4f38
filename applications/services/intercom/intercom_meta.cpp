// The meta channel: channel announcements both ways and this side's heartbeat.
#include <cstring>

#include "intercom_internal.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/thread.h"

namespace {

constexpr const char* kTag = "IntercomMeta";
constexpr const char* kHeartbeatThreadName = "IntercomHeartbeatSrv";
constexpr size_t kHeartbeatStackSize = 768;

void send_meta(Intercom* instance, IntercomMetaFrameType type, uint8_t channel_id) {
    IntercomMetaFrame meta = {};
    meta.type = type;
    meta.channel_ready.channel_id = channel_id;
    const size_t sent =
        intercom_tx_internal(instance, IntercomChannelIdMax, &meta, sizeof(meta), TekoWaitForever);
    teko_check(sent == sizeof(meta));
}

// The other side's traffic keeps our transmit path under its watchdog: a peer that stops reading
// holds CTS off, the next heartbeat cannot leave, and the link fails within about six seconds.
int32_t intercom_heartbeat_thread(void* arg) {
    teko_check(arg != nullptr);
    auto* instance = static_cast<Intercom*>(arg);
    for (;;) {
        intercom_meta_send_heartbeat(instance);
        teko_delay_ms(kIntercomHeartbeatIntervalMs);
    }
}

}  // namespace

void intercom_meta_activate_channel(Intercom* instance, IntercomChannelId channel_id) {
    send_meta(instance, IntercomMetaFrameTypeChannelReady, channel_id);
}

void intercom_meta_send_heartbeat(Intercom* instance) {
    send_meta(instance, IntercomMetaFrameTypeHeartbeat, 0);
}

// A valid frame whose meta content breaks the protocol says nothing about the link's health:
// it is logged and dropped, and the link goes on.
void intercom_meta_process_frame(Intercom* instance, const IntercomFrame* frame) {
    if (frame->channel_id != IntercomChannelIdMax) {
        TEKO_LOG_W(kTag, "Dropping frame for unknown channel %u",
                   static_cast<unsigned>(frame->channel_id));
        return;
    }
    if (frame->data_size != sizeof(IntercomMetaFrame)) {
        TEKO_LOG_W(kTag, "Dropping meta frame of %u bytes",
                   static_cast<unsigned>(frame->data_size));
        return;
    }
    IntercomMetaFrame meta;
    memcpy(&meta, frame->data, sizeof(meta));
    switch (meta.type) {
        case IntercomMetaFrameTypeChannelReady: {
            const uint8_t channel_id = meta.channel_ready.channel_id;
            if (channel_id >= IntercomChannelIdMax) {
                TEKO_LOG_W(kTag, "Dropping ChannelReady for unknown channel %u",
                           static_cast<unsigned>(channel_id));
                return;
            }
            intercom_channel_mark_as_ready(&instance->channels[channel_id]);
            TEKO_LOG_D(kTag, "OTHER side ready: %s",
                       intercom_channel_get_name(static_cast<IntercomChannelId>(channel_id)));
            return;
        }
        case IntercomMetaFrameTypeHeartbeat:
            return;
        default:
            TEKO_LOG_W(kTag, "Dropping meta frame of unknown type %u",
                       static_cast<unsigned>(meta.type));
            return;
    }
}

void intercom_start_heartbeat_thread(Intercom* instance) {
    teko_check(instance != nullptr);
    teko_thread_start(teko_thread_alloc_ex(kHeartbeatThreadName, kHeartbeatStackSize,
                                           intercom_heartbeat_thread, instance));
}
