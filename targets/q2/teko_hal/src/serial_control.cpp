// One driver thread owns the three port handles; every request is a message it serves in turn.
#include "teko_hal/serial_control.h"

#include <cstdlib>

#include "hal_internal.h"
#include "teko/core/check.h"
#include "teko/core/event_flag.h"
#include "teko/core/log.h"
#include "teko/core/message_queue.h"
#include "teko/core/thread.h"

namespace {

// Each value indexes kHandlers, so the order here must match that table; driver_thread rejects any
// value at or above kMessageTypeCount.
enum TekoHalSerialControlMessageType : uint8_t {
    TekoHalSerialControlMessageTypeStop = 0,
    TekoHalSerialControlMessageTypeAcquire = 1,
    TekoHalSerialControlMessageTypeRelease = 2,
    TekoHalSerialControlMessageTypeIsBusy = 3,
    TekoHalSerialControlMessageTypeLogging = 4,
};
constexpr uint8_t kMessageTypeCount = 5;

// Queued by value. input and output point into the caller's stack frame, which stays valid only
// because call blocks until api_lock is set.
struct TekoHalSerialControlMessage {
    TekoHalSerialControlMessageType type;
    TekoEventFlag* api_lock;
    const void* input;
    void* output;
};
// On a 32-bit target the 1-byte type is padded to 4 bytes and is followed by three 4-byte
// pointers, giving 4 + 3 × 4 = 16.
static_assert(sizeof(void*) != 4 || sizeof(TekoHalSerialControlMessage) == 16);

struct TekoHalSerialControlMessageInputLogging {
    TekoHalSerialId id;
    uint32_t baud_rate;
};

// After init only the driver thread changes this record. log_config_serial_id is the configured
// log port, and it is kept while a user holds that port. log_serial is non-null only while the log
// is actually attached.
struct TekoHalSerialControl {
    TekoHalSerialHandle handles[TekoHalSerialIdMax];
    TekoMessageQueue* queue;
    TekoThread* thread;
    TekoHalSerialId log_config_serial_id;
    uint32_t log_config_serial_baud_rate;
    TekoLogHandler log_handler;
    TekoHalSerialHandle* log_serial;
};

constexpr uint32_t kQueueLength = 8;
constexpr size_t kThreadStackSize = 512;
constexpr uint32_t kApiLockDone = 1u << 1;
constexpr uint32_t kMinLogBaudRate = 9600;
constexpr uint32_t kMaxLogBaudRate = 4000000;
constexpr uint32_t kLogDrainTimeoutMs = 100;

// Null until teko_hal_serial_control_init. Every public call except set_logging_config halts on
// null.
TekoHalSerialControl* g_control;

// context is the handle registered in attach_log. With TekoWaitForever, a log line blocks until
// all of its bytes are queued.
void log_to_serial(const uint8_t* data, size_t size, void* context) {
    teko_hal_serial_tx(static_cast<TekoHalSerialHandle*>(context), data, size, TekoWaitForever);
}

// Moves the log output to `handle`, or turns it off for null.
void attach_log(TekoHalSerialControl& control, TekoHalSerialHandle* handle) {
    // Detaching always deinitialises the old port. This is why a freshly acquired log port is
    // handed out uninitialised.
    if (control.log_serial != nullptr) {
        teko_log_remove_handler(control.log_handler);
        // Log text still in the FIFO would be cut off by shutting the port down.
        teko_hal_serial_tx_wait_complete(control.log_serial, kLogDrainTimeoutMs);
        teko_hal_serial_deinit(control.log_serial);
        control.log_serial = nullptr;
    }
    if (handle != nullptr) {
        control.log_serial = handle;
        // Uses the stored baud rate, so a reattach after release comes back at the configured
        // speed.
        teko_hal_serial_init(handle, control.log_config_serial_baud_rate);
        control.log_handler = TekoLogHandler{log_to_serial, handle};
        teko_log_add_handler(control.log_handler);
    }
}

// Returning false is what ends driver_thread's loop.
bool handle_stop(const void* /*input*/, void* /*output*/) {
    return false;
}

// Output is null when the port is already held. If the caller takes the log port, the log is
// detached first so the caller gets sole use of it.
bool handle_acquire(const void* input, void* output) {
    const auto id = *static_cast<const TekoHalSerialId*>(input);
    auto* result = static_cast<TekoHalSerialHandle**>(output);
    teko_check(id < TekoHalSerialIdMax);
    TekoHalSerialHandle& handle = g_control->handles[id];
    if (handle.in_use) {
        *result = nullptr;
        return true;
    }
    if (id == g_control->log_config_serial_id) {
        attach_log(*g_control, nullptr);
    }
    handle.in_use = true;
    *result = &handle;
    return true;
}

// The handle pointer itself is the input. A port that is not held halts on the check.
bool handle_release(const void* input, void* /*output*/) {
    auto* handle = const_cast<TekoHalSerialHandle*>(static_cast<const TekoHalSerialHandle*>(input));
    teko_check(handle != nullptr && handle->in_use);
    // The owner may have shut the port down already.
    if (teko_hal_serial_is_initialized(handle)) {
        teko_hal_serial_deinit(handle);
    }
    handle->in_use = false;
    // Hands the log port back to logging once its user is done with it.
    if (handle->id == g_control->log_config_serial_id) {
        attach_log(*g_control, handle);
    }
    return true;
}

bool handle_is_busy(const void* input, void* output) {
    const auto id = *static_cast<const TekoHalSerialId*>(input);
    teko_check(id < TekoHalSerialIdMax);
    *static_cast<bool*>(output) = g_control->handles[id].in_use;
    return true;
}

// The config is stored even when it cannot apply now. An id of TekoHalSerialIdMax, or a port a
// user holds, turns the log off. A later release of the configured port then resumes logging on
// it. Reconfiguring the attached port deinitialises it and reinitialises it at the new baud.
bool handle_logging(const void* input, void* /*output*/) {
    const auto& config = *static_cast<const TekoHalSerialControlMessageInputLogging*>(input);
    g_control->log_config_serial_id = config.id;
    g_control->log_config_serial_baud_rate = config.baud_rate;
    if (config.id < TekoHalSerialIdMax && !g_control->handles[config.id].in_use) {
        attach_log(*g_control, &g_control->handles[config.id]);
    } else {
        attach_log(*g_control, nullptr);
    }
    return true;
}

using MessageHandler = bool (*)(const void* input, void* output);
constexpr MessageHandler kHandlers[kMessageTypeCount] = {
    handle_stop, handle_acquire, handle_release, handle_is_busy, handle_logging,
};

// After a stop, the loop keeps draining queued messages so every waiting caller still gets its
// done flag. A message with a null api_lock wakes nobody.
int32_t driver_thread(void* /*context*/) {
    bool running = true;
    while (running || teko_message_queue_get_count(g_control->queue) > 0) {
        TekoHalSerialControlMessage message;
        teko_check(teko_message_queue_get(g_control->queue, &message, TekoWaitForever) ==
                   TekoStatusOk);
        teko_check(message.type < kMessageTypeCount);
        if (!kHandlers[message.type](message.input, message.output)) {
            running = false;
        }
        if (message.api_lock != nullptr) {
            teko_event_flag_set(message.api_lock, kApiLockDone);
        }
    }
    return 0;
}

// A fresh event flag per request lets concurrent callers wait independently. The caller blocks
// until the driver thread has run the handler.
void call(TekoHalSerialControlMessageType type, const void* input, void* output) {
    TekoHalSerialControlMessage message = {type, teko_event_flag_alloc(), input, output};
    teko_check(teko_message_queue_put(g_control->queue, &message, TekoWaitForever) == TekoStatusOk);
    teko_event_flag_wait(message.api_lock, kApiLockDone, TekoFlagWaitAny, TekoWaitForever);
    teko_event_flag_free(message.api_lock);
}

}  // namespace

// The control record lives on the heap, which a reset starts afresh.
void teko_hal_serial_control_reset_state() {
    g_control = nullptr;
}

// calloc leaves log_serial null, so the first attach_log has nothing to detach. init must run
// once, and only after a reset.
void teko_hal_serial_control_init() {
    teko_check(g_control == nullptr);
    g_control = static_cast<TekoHalSerialControl*>(calloc(1, sizeof(TekoHalSerialControl)));
    for (uint8_t id = 0; id < TekoHalSerialIdMax; ++id) {
        g_control->handles[id] = TekoHalSerialHandle{static_cast<TekoHalSerialId>(id), false};
    }
    g_control->queue = teko_message_queue_alloc(kQueueLength, sizeof(TekoHalSerialControlMessage));
    // A plain thread rather than a service: it may end on a stop request.
    g_control->thread =
        teko_thread_alloc_ex("SerialControlDriver", kThreadStackSize, driver_thread, nullptr);
    teko_thread_set_priority(g_control->thread, TekoThreadPriorityHighest);
    g_control->log_config_serial_id = TekoHalSerialIdMax;
    teko_thread_start(g_control->thread);
    teko_hal_serial_control_set_logging_config(TekoHalSerialIdUlpuart, 230400);
}

TekoHalSerialHandle* teko_hal_serial_control_acquire(TekoHalSerialId id) {
    teko_check(g_control != nullptr);
    TekoHalSerialHandle* handle = nullptr;
    call(TekoHalSerialControlMessageTypeAcquire, &id, &handle);
    return handle;
}

void teko_hal_serial_control_release(TekoHalSerialHandle* handle) {
    teko_check(g_control != nullptr);
    call(TekoHalSerialControlMessageTypeRelease, handle, nullptr);
}

bool teko_hal_serial_control_is_busy(TekoHalSerialId id) {
    teko_check(g_control != nullptr);
    bool busy = false;
    call(TekoHalSerialControlMessageTypeIsBusy, &id, &busy);
    return busy;
}

// The argument checks run before the null test, so bad arguments halt even before init. A valid
// config given before init is dropped, not stored.
void teko_hal_serial_control_set_logging_config(TekoHalSerialId id, uint32_t baud) {
    teko_check(id <= TekoHalSerialIdMax);
    teko_check(baud >= kMinLogBaudRate && baud <= kMaxLogBaudRate);
    if (g_control == nullptr) {
        return;
    }
    if (id < TekoHalSerialIdMax) {
        // Only a real port can be asked about rates. TekoHalSerialIdMax means logging off.
        teko_check(teko_hal_serial_is_baud_rate_supported(&g_control->handles[id], baud));
    }
    const TekoHalSerialControlMessageInputLogging input = {id, baud};
    call(TekoHalSerialControlMessageTypeLogging, &input, nullptr);
}
