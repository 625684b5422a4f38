// The link's insides, shared by its modules and their tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "intercom/intercom.h"
#include "teko_hal/serial.h"

struct TekoEventFlag;
struct TekoEventLoop;
struct TekoEventLoopTimer;
struct TekoSemaphore;

inline constexpr size_t kIntercomChannelCount = IntercomChannelIdMax;
inline constexpr uint32_t kIntercomBaudRate = 11250000;
inline constexpr uint32_t kIntercomTxWatchdogMs = 1000;

// Custom events of the service's loop (bits).
enum IntercomCustomEvent : uint32_t {
    IntercomCustomEventStatusChanged = 1,
    IntercomCustomEventFrameSent = 2,
    IntercomCustomEventDataAvailable = 4,
};

// Bit of IntercomChannel::flags: the other side has opened the channel.
inline constexpr uint32_t kIntercomChannelFlagReady = 1;

struct IntercomChannel {
    Intercom* owner;
    TekoEventFlag* flags;
    IntercomRxCallback rx_callback;
    void* rx_callback_context;
};

struct Intercom {
    TekoEventLoop* event_loop;
    TekoSemaphore* tx_semaphore;   // the right to fill tx_frame
    TekoEventLoopTimer* tx_timer;  // transmit watchdog
    TekoHalSerialHandle* serial;
    TekoState* state;
    IntercomChannel channels[kIntercomChannelCount];
    IntercomFrame tx_frame;
    IntercomFrame rx_frame;
};

// ---- link (intercom.cpp) ----
Intercom* intercom_alloc();
// Takes the transmit slot (waiting up to `timeout_ticks`), frames at most 1019 bytes and hands
// the frame to the service loop. The bytes taken, or 0 when the slot did not come free.
size_t intercom_tx_internal(Intercom* instance, IntercomChannelId channel_id, const void* data,
                            size_t size, uint32_t timeout_ticks);
void intercom_set_status(Intercom* instance, IntercomStatus status);

// ---- frames (intercom_frame.cpp) ----
uint16_t intercom_frame_crc16(const uint8_t* data, size_t size);
size_t intercom_build_frame(IntercomFrame* frame, IntercomChannelId channel_id, const void* data,
                            size_t size);
bool intercom_frame_is_valid(const IntercomFrame* frame);
// Writes the whole frame, all 1019 data bytes, to the log output.
void intercom_dump_frame(const IntercomFrame* frame);

// ---- synchronisation (intercom_sync.cpp) ----
inline constexpr uint32_t kIntercomSyncBudgetTicks = 2000;
inline constexpr int32_t kIntercomPresenceThreshold = 9;
// One presence sample; true once the other side's lead of low CTS samples exceeds the threshold.
bool intercom_presence_sample(int32_t* confidence, bool cts_low);
bool intercom_sync_serial(TekoHalSerialHandle* serial);

// ---- receive thread (intercom_rx.cpp) ----
void intercom_start_rx_thread(Intercom* instance);

// ---- channels (intercom_channel.cpp) ----
void intercom_channel_init(IntercomChannel* channel, Intercom* owner);
void intercom_channel_set_callback(IntercomChannel* channel, IntercomRxCallback callback,
                                   void* context);
void intercom_channel_call_callback(IntercomChannel* channel, const void* data, size_t size);
bool intercom_channel_wait_until_ready(IntercomChannel* channel, uint32_t timeout_ticks);
void intercom_channel_mark_as_ready(IntercomChannel* channel);

// ---- meta channel and heartbeat (intercom_meta.cpp) ----
enum IntercomMetaFrameType : uint8_t {
    IntercomMetaFrameTypeChannelReady = 0,
    IntercomMetaFrameTypeHeartbeat = 1,
    IntercomMetaFrameTypeMax = 2,
};

struct __attribute__((packed)) IntercomMetaFrame {
    uint8_t type;  // IntercomMetaFrameType
    struct __attribute__((packed)) {
        uint8_t channel_id;
    } channel_ready;
};
static_assert(sizeof(IntercomMetaFrame) == 2);

inline constexpr uint32_t kIntercomHeartbeatIntervalMs = 5000;

void intercom_meta_activate_channel(Intercom* instance, IntercomChannelId channel_id);
void intercom_meta_send_heartbeat(Intercom* instance);
void intercom_meta_process_frame(Intercom* instance, const IntercomFrame* frame);
void intercom_start_heartbeat_thread(Intercom* instance);
