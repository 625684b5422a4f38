// Channels: opening and announcing, sending in chunks with one deadline, receive dispatch.
#include "intercom_internal.h"
#include "teko/core/check.h"
#include "teko/core/event_flag.h"
#include "teko/core/log.h"
#include "teko/core/thread.h"

namespace {

// Indexed by IntercomChannelId, so the order must follow the enum; the meta channel has no entry.
constexpr const char* kChannelNames[kIntercomChannelCount] = {
    "Input",        "Wifi",      "WifiData", "StatusLights", "Cli",   "Ble",
    "CryptoBackup", "TlsCrypto", "Matter",   "SlInfo",       "Debug",
};

IntercomChannelId channel_id_of(const IntercomChannel* channel) {
    // Pointer difference within owner->channels gives the index, valid only for handles returned
    // by intercom_channel_open.
    return static_cast<IntercomChannelId>(channel - channel->owner->channels);
}

// Ticks left of `timeout_ticks` counted from `start`; 0 once they have run out.
uint32_t ticks_left(uint32_t start, uint32_t timeout_ticks) {
    // Unsigned subtraction survives tick wrap-around: start 0xFFFFFFF0 and now 0x10 give elapsed
    // 32, so a 100-tick timeout leaves 68.
    const uint32_t elapsed = teko_get_tick() - start;
    return elapsed < timeout_ticks ? timeout_ticks - elapsed : 0;
}

}  // namespace

const char* intercom_channel_get_name(IntercomChannelId channel_id) {
    teko_check(channel_id < IntercomChannelIdMax);
    return kChannelNames[channel_id];
}

void intercom_channel_init(IntercomChannel* channel, Intercom* owner) {
    channel->owner = owner;
    channel->flags = teko_event_flag_alloc();
    channel->rx_callback = nullptr;
    channel->rx_callback_context = nullptr;
}

// The receive thread may be reading the pair while a service reopens its channel.
void intercom_channel_set_callback(IntercomChannel* channel, IntercomRxCallback callback,
                                   void* context) {
    // Both fields change together, so the receive thread never pairs one open's callback with
    // another's context.
    TekoCriticalSection critical;
    channel->rx_callback = callback;
    channel->rx_callback_context = context;
}

void intercom_channel_call_callback(IntercomChannel* channel, const void* data, size_t size) {
    IntercomRxCallback callback;
    void* context;
    {
        // Only the copy is guarded; the callback itself runs outside the critical section.
        TekoCriticalSection critical;
        callback = channel->rx_callback;
        context = channel->rx_callback_context;
    }
    if (callback == nullptr) {
        TEKO_LOG_W("IntercomChannel",
                   "Receive callback is NOT set, but other side is sending data");
        return;
    }
    callback(data, size, context);
}

bool intercom_channel_wait_until_ready(IntercomChannel* channel, uint32_t timeout_ticks) {
    // NoClear leaves the ready bit set, so once the other side has opened the channel every later
    // wait returns at once.
    const uint32_t result = teko_event_flag_wait(channel->flags, kIntercomChannelFlagReady,
                                                 TekoFlagWaitAny | TekoFlagNoClear, timeout_ticks);
    if (result == TekoFlagErrorTimeout || result == TekoFlagErrorResource) {
        return false;
    }
    // Any other flag error is treated as a crash rather than a false result.
    teko_check((result & TekoFlagError) == 0 && (result & kIntercomChannelFlagReady) != 0);
    return true;
}

bool intercom_channel_is_ready(IntercomChannel* channel) {
    teko_check(channel != nullptr);
    // A timeout of 0 only polls the flag.
    return intercom_channel_wait_until_ready(channel, 0);
}

void intercom_channel_mark_as_ready(IntercomChannel* channel) {
    const uint32_t result = teko_event_flag_set(channel->flags, kIntercomChannelFlagReady);
    teko_check((result & TekoFlagError) == 0);
}

IntercomChannel* intercom_channel_open(Intercom* instance, IntercomChannelId channel_id,
                                       IntercomRxCallback callback, void* context) {
    teko_check(instance != nullptr);
    // Only 0..10; the meta channel cannot be opened as a service channel.
    teko_check(channel_id < IntercomChannelIdMax);
    IntercomChannel* channel = &instance->channels[channel_id];
    intercom_channel_set_callback(channel, callback, context);
    // Waits for the transmit slot without limit; the slot is first released once the link is Ok,
    // which is why opening blocks until sync.
    intercom_meta_activate_channel(instance, channel_id);
    TEKO_LOG_D("IntercomMeta", "THIS side ready: %s", intercom_channel_get_name(channel_id));
    return channel;
}

size_t intercom_tx(IntercomChannel* channel, const void* data, size_t size, uint32_t timeout_ms) {
    teko_check(channel != nullptr && data != nullptr && size > 0);
    const bool forever = timeout_ms == TekoWaitForever;
    const uint32_t timeout_ticks = forever ? TekoWaitForever : teko_ms_to_ticks(timeout_ms);
    // One deadline covers both the wait for readiness and every frame: with 100 ms and readiness
    // after 30 ms, all frames share the remaining 70 ms.
    const uint32_t start = teko_get_tick();
    if (!intercom_channel_wait_until_ready(channel, timeout_ticks)) {
        return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while (sent < size) {
        // Once the deadline has passed this is 0, and the slot is then only polled.
        const uint32_t left = forever ? TekoWaitForever : ticks_left(start, timeout_ticks);
        const size_t taken = intercom_tx_internal(channel->owner, channel_id_of(channel),
                                                  bytes + sent, size - sent, left);
        // 0 means the slot did not come free or the link is down; the bytes queued so far are
        // returned.
        if (taken == 0) {
            break;
        }
        sent += taken;
    }
    return sent;
}
