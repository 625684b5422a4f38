// The Intercom: the link to the main processor over USART0. Fixed 1024-byte frames with a CRC-16,
// eleven numbered channels, announcements of open channels and a heartbeat on a meta channel.
//
// Services open the record "intercom" to get the link, open their channel once from their own
// thread (which blocks until the link is synchronised), then send with intercom_tx and receive
// through the channel's callback.
#pragma once

#include <cstddef>
#include <cstdint>

struct TekoState;

enum IntercomChannelId : uint8_t {
    IntercomChannelIdInput = 0,
    IntercomChannelIdWifiControl = 1,
    IntercomChannelIdWifiData = 2,
    IntercomChannelIdStatusLights = 3,
    IntercomChannelIdCli = 4,
    IntercomChannelIdBle = 5,
    IntercomChannelIdCryptoBackup = 6,
    IntercomChannelIdTlsCrypto = 7,
    IntercomChannelIdMatter = 8,
    IntercomChannelIdSlInfo = 9,
    IntercomChannelIdDebug = 10,
    IntercomChannelIdMax = 11,  // also the meta channel's number on the wire
};

// One byte, held in the link's TekoState. The three errors are final.
enum IntercomStatus : uint8_t {
    IntercomStatusOk = 0,
    IntercomStatusUnknown = 1,
    IntercomStatusErrorSync = 2,
    IntercomStatusErrorFraming = 3,
    IntercomStatusErrorTimeout = 4,
};

inline constexpr size_t kIntercomFrameSize = 1024;
inline constexpr size_t kIntercomFrameDataSize = 1019;

// The unit on the wire and in memory; the check covers channel_id, data_size and the first
// data_size bytes of data, and always sits at offset 1022.
struct __attribute__((packed)) IntercomFrame {
    uint8_t channel_id;
    uint16_t data_size;
    uint8_t data[kIntercomFrameDataSize];
    uint16_t check;
};
static_assert(sizeof(IntercomFrame) == kIntercomFrameSize);

struct Intercom;
struct IntercomChannel;

// `data` points into the link's receive buffer and is valid only during the call, which runs on
// the link's receive thread: copy what you keep, signal your own thread, return quickly.
using IntercomRxCallback = void (*)(const void* data, size_t size, void* context);

// The service thread's entry.
int32_t intercom_srv(void* arg);

// The TekoState of the one-byte IntercomStatus. Subscribers are called in the thread that changed
// the status and must only signal.
TekoState* intercom_get_state(const Intercom* instance);

// The handshake text: this build's short source-revision hash.
const char* intercom_get_version_string();

// Announces `channel_id` (0..10) to the other side and returns its handle; blocks until the link
// is up. Opening again replaces the callback and announces again.
IntercomChannel* intercom_channel_open(Intercom* instance, IntercomChannelId channel_id,
                                       IntercomRxCallback callback, void* context);

// Sends `size` bytes as frames of at most 1019 bytes. 0 when the other side has not opened the
// channel within the timeout (milliseconds, or TekoWaitForever); otherwise the bytes queued,
// fewer than `size` when the timeout ran out between frames.
size_t intercom_tx(IntercomChannel* channel, const void* data, size_t size, uint32_t timeout_ms);

// True once the other side has opened the channel; never blocks.
bool intercom_channel_is_ready(IntercomChannel* channel);

const char* intercom_channel_get_name(IntercomChannelId channel_id);
