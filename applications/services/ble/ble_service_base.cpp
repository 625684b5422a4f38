/*
 * Runs the GATT services' side of the exchange with the main processor over the intercom channel.
 * ble_service_process_mailbox copies each incoming frame whole into a message and queues it. The
 * service thread then runs it through ble_service_process, which holds the service mutex while
 * ble_service_target_execute dispatches Init, Run or Update. Those paths decode characteristic
 * entries into the replicated values and answer through ble_service_send_data, which builds one
 * frame in the shared output buffer under its semaphore. Peer writes arrive through
 * ble_service_write_by_handle, store the value under the mutex and queue a Run, so the main
 * processor is told from the service thread.
 */
#include "ble_service_base.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "ble_frame.h"
#include "ble_worker.h"
#include "intercom/intercom.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/message_queue.h"
#include "teko/core/mutex.h"
#include "teko/core/semaphore.h"
#include "teko/core/string.h"

namespace {

constexpr const char* kTagBase = "BleServiceBase";
constexpr const char* kTagService = "BleService917";
constexpr const char* kTagFrame = "BleSrvFrame";

const char* name_of(const BleServiceObject* service) {
    return service->config->name;
}

// ---- the output frame ----

bool frame_lock(BleServiceFrame* frame, size_t size) {
    // Waits up to kBleServiceFrameLockTimeoutMs for the single output frame. The buffer is
    // reallocated only when the size differs from the last frame, so frames of equal size reuse
    // it. It is zeroed so that unfilled bytes go out as zero, and pending records that
    // frame_unlock owes a release.
    teko_check(size <= kBleIntercomFrameMaxSize);
    if (teko_semaphore_acquire(frame->lock, kBleServiceFrameLockTimeoutMs) != TekoStatusOk) {
        TEKO_LOG_W(kTagFrame, "Failed to lock frame");
        return false;
    }
    if (frame->size != size) {
        frame->buf = static_cast<uint8_t*>(realloc(frame->buf, size));
        frame->size = size;
    }
    std::memset(frame->buf, 0, frame->size);
    frame->free_offset = 0;
    frame->pending = true;
    return true;
}

void frame_unlock(BleServiceFrame* frame) {
    // pending makes this a no-op when no frame is held. ble_service_deinit can therefore call it
    // unconditionally, and the semaphore is not released twice. The buffer is kept for reuse and
    // only wiped.
    if (!frame->pending) {
        return;
    }
    if (frame->buf != nullptr) {
        std::memset(frame->buf, 0, frame->size);
    }
    frame->free_offset = 0;
    frame->pending = false;
    teko_semaphore_release(frame->lock);
}

// ---- hooks installed on every characteristic by Init ----

// The subscription as far as the characteristic's properties allow it.
uint8_t permitted_subscription(const BleCharacteristicObject* characteristic) {
    // Masks the peer's CCCD by what the properties offer. If a characteristic offers only indicate
    // and both CCCD bits are set, the result is kBleCccdIndicate alone; if the same characteristic
    // has only the notify bit set, the result is 0.
    const uint8_t properties = characteristic->config->properties;
    uint8_t permitted = 0;
    if ((properties & kBleGattPropertyNotify) != 0) {
        permitted |= kBleCccdNotify;
    }
    if ((properties & kBleGattPropertyIndicate) != 0) {
        permitted |= kBleCccdIndicate;
    }
    return characteristic->cccd_value & permitted;
}

// Installed as each characteristic's update hook. A send the worker rejects marks the frame being
// processed as undelivered. ble_service_process cleared that mark before executing the frame, and
// ble_service_send_data reports it as result 0.
void forward_update(BleCharacteristicObject* characteristic, void* /*context*/) {
    if (!ble_worker_send(characteristic->handle, characteristic->data_size, characteristic->data,
                         permitted_subscription(characteristic))) {
        characteristic->service->delivery_failed = true;
    }
}

void forward_tx_done(BleCharacteristicObject* characteristic, void* /*context*/) {
    // Installed as the tx-done hook; asks the worker to confirm the peer's write on this handle.
    ble_worker_receive_confirm(characteristic->handle, characteristic->cccd_value);
}

bool selected(const BleCharacteristicObject* characteristic, bool modified_only) {
    // Update and Run answer only modified characteristics; Init answers every one except those in
    // the two states below.
    if (modified_only) {
        return ble_characteristic_is_modified(characteristic);
    }
    // A repeated Init may omit characteristics an earlier one settled (Idle) or whose value
    // waits for the main processor's acknowledgement: they have no entry to give, and encoding
    // them would end the open exchange.
    return characteristic->state != BleCharacteristicStateIdle &&
           characteristic->state != BleCharacteristicStateWaitResponse;
}

// An Init whose registration failed leaves nothing open, so the main processor can retry it.
void settle_remote_changes(BleServiceObject* service) {
    // Only values the failed Init decoded (ModifiedRemote) are reset; characteristics waiting for
    // an acknowledgement keep their open exchange.
    for (size_t i = 0; i < ble_service_char_count(service); ++i) {
        BleCharacteristicObject* characteristic = service->chars[i];
        if (characteristic->state == BleCharacteristicStateModifiedRemote) {
            ble_characteristic_reset(characteristic);
            characteristic->state = BleCharacteristicStateIdle;
        }
    }
}

bool execute_init(BleServiceObject* service, uint32_t data_size, const uint8_t* data) {
    // The optional init hook runs before the data is looked at. When it fails, the function
    // returns without setting any error text.
    if (service->config->init != nullptr && !service->config->init(service)) {
        TEKO_LOG_W(kTagService, "%s - init failed", name_of(service));
        return false;
    }
    // Zero bytes cannot hold the entry count that parsing reads first.
    if (data_size == 0) {
        ble_service_set_error(service, "Empty init data");
        return false;
    }
    if (!ble_service_parse_intercom_service_data(service, data, data_size)) {
        ble_service_set_error(service, "Failed to parse service data");
        return false;
    }
    // Hooks are registered only after parsing succeeded, and again on every repeated Init.
    for (size_t i = 0; i < ble_service_char_count(service); ++i) {
        ble_characteristic_register_update_callback(service->chars[i], forward_update, service);
        ble_characteristic_register_tx_done_callback(service->chars[i], forward_tx_done, service);
    }
    // The attribute table takes a service once; a repeated Init only refreshes the values.
    if (service->handle == 0 && !ble_worker_register_service(service)) {
        settle_remote_changes(service);
        ble_service_set_error(service, "Failed to register service");
        return false;
    }
    // ready is set before the answer is built. The answer includes every characteristic that
    // selected() admits, not only the modified ones.
    service->ready = true;
    ble_service_send_data(service, BleServiceCommandInit, BleIntercomFrameTypeResponse, false);
    return true;
}

bool execute_update(BleServiceObject* service, uint32_t data_size, const uint8_t* data) {
    // Update answers with modified characteristics only, as a Response. A decode failure sends
    // nothing and returns false.
    if (!ble_service_parse_intercom_service_data(service, data, data_size)) {
        TEKO_LOG_W(kTagBase, "%s - update decode error", name_of(service));
        return false;
    }
    ble_service_send_data(service, BleServiceCommandUpdate, BleIntercomFrameTypeResponse, true);
    return true;
}

}  // namespace

BleServiceObject* ble_service_alloc(const BleServiceConfig* config, TekoMessageQueue* message_queue,
                                    IntercomChannel* intercom_ch) {
    // config may list at most kBleServiceMaxCharacteristics characteristics. calloc leaves ready
    // false, handle 0, sequence_num 0 and an empty output buffer.
    teko_check(config != nullptr && config->char_count <= kBleServiceMaxCharacteristics);
    auto* service = static_cast<BleServiceObject*>(calloc(1, sizeof(BleServiceObject)));
    service->config = config;
    service->message_queue = message_queue;
    service->intercom_ch = intercom_ch;
    service->error = teko_string_alloc();
    service->service_lock = teko_mutex_alloc(TekoMutexTypeNormal);
    service->output_frame.lock = teko_semaphore_alloc(1, 1);
    for (size_t i = 0; i < config->char_count; ++i) {
        const BleCharacteristicConfig* char_config = &config->chars[i];
        // Objects are stored by intercom_index, not by config order, so chars[i] is the
        // characteristic that intercom entries call i.
        teko_check(char_config->intercom_index < config->char_count);
        service->chars[char_config->intercom_index] =
            ble_characteristic_alloc(char_config, service);
    }
    return service;
}

size_t ble_service_char_count(const BleServiceObject* service) {
    return service->config->char_count;
}

bool ble_service_is_ready(const BleServiceObject* service) {
    return service->ready;
}

// Any error makes the service unready; only a later successful Init sets ready again.
void ble_service_set_error(BleServiceObject* service, const char* format, ...) {
    va_list args;
    va_start(args, format);
    teko_string_vprintf(service->error, format, args);
    va_end(args);
    service->ready = false;
    TEKO_LOG_W(kTagService, "%s - %s", name_of(service), teko_string_get_cstr(service->error));
}

const char* ble_service_get_error(const BleServiceObject* service) {
    return teko_string_get_cstr(service->error);
}

bool ble_service_lock(BleServiceObject* service) {
    // Waits at most kBleServiceLockTimeoutMs (5000 ms). Callers treat a timeout as a failed lock
    // and skip their work.
    return teko_mutex_acquire(service->service_lock, kBleServiceLockTimeoutMs) == TekoStatusOk;
}

void ble_service_unlock(BleServiceObject* service) {
    if (teko_mutex_release(service->service_lock) != TekoStatusOk) {
        TEKO_LOG_W(kTagBase, "%s - service unlock failed", name_of(service));
    }
}

void ble_service_deinit(BleServiceObject* service) {
    // Deinit runs under the service lock, so it cannot interleave with a queued frame being
    // processed.
    if (!ble_service_lock(service)) {
        TEKO_LOG_W(kTagBase, "%s - service lock failed", name_of(service));
        return;
    }
    // The Deinit command does nothing in ble_service_target_execute. After it, the output frame,
    // if held, is released and each characteristic is reset.
    ble_service_target_execute(service, BleIntercomFrameTypeRequest, BleServiceCommandDeinit, 0,
                               nullptr);
    frame_unlock(&service->output_frame);
    for (size_t i = 0; i < ble_service_char_count(service); ++i) {
        ble_characteristic_reset(service->chars[i]);
    }
    service->ready = false;
    ble_service_unlock(service);
}

void ble_service_process_mailbox(BleServiceObject* service, const void* frame, size_t size) {
    BleIntercomFrameHeader header;
    // The frame must hold its header plus the data size the header declares, and bytes beyond that
    // are not copied. For example, a 40-byte frame whose header declares 12 data bytes yields a
    // message of header size plus 12.
    teko_check(size >= sizeof(header));
    std::memcpy(&header, frame, sizeof(header));
    const size_t length = sizeof(header) + header.data_size;
    teko_check(length <= size);
    auto* message =
        static_cast<BleServiceObjectMessage*>(calloc(1, sizeof(BleServiceObjectMessage) + length));
    message->service = service;
    message->data_size = static_cast<uint32_t>(length);
    std::memcpy(message->data, frame, length);
    // The queue holds the message pointer, so ownership passes to the service thread, which frees
    // it in ble_service_process. If the queue stays full past kBleServiceQueueTimeoutMs, the
    // message is freed here and the frame is dropped.
    if (teko_message_queue_put(service->message_queue, &message, kBleServiceQueueTimeoutMs) !=
        TekoStatusOk) {
        TEKO_LOG_W(kTagBase, "%s - unable to enqueue for processing", name_of(service));
        free(message);
    }
}

BleServiceObjectResult ble_service_process(BleServiceObjectMessage* message) {
    BleServiceObjectResult outcome{false, message->service};
    BleServiceObject* service = message->service;
    // The message is freed on every path. On a lock timeout the frame is dropped with result
    // false.
    if (!ble_service_lock(service)) {
        TEKO_LOG_W(kTagBase, "%s - service lock failed", name_of(service));
        free(message);
        return outcome;
    }
    BleIntercomFrameHeader header;
    std::memcpy(&header, message->data, sizeof(header));
    // A frame whose result field is 0 is not executed. It only records an error naming its frame
    // type and command, which also makes the service unready.
    if (header.result == 0) {
        ble_service_set_error(service, "Error, frame_type: %d, cmd: %d", header.frame_type,
                              header.command);
    } else {
        // Cleared per frame, so a peer send that failed earlier does not mark this frame's answer
        // as failed.
        service->delivery_failed = false;
        outcome.result =
            ble_service_target_execute(service, header.frame_type, header.command, header.data_size,
                                       message->data + sizeof(header));
    }
    ble_service_unlock(service);
    free(message);
    return outcome;
}

bool ble_service_target_execute(BleServiceObject* service, uint8_t frame_type, uint8_t command,
                                uint32_t data_size, const uint8_t* data) {
    (void)frame_type;
    switch (command) {
        case BleServiceCommandInit:
            return execute_init(service, data_size, data);
        case BleServiceCommandDeinit:
            return false;
        // Run lets the config hook act, then sends the modified characteristics to the main
        // processor as a Request. It returns false whether or not anything was sent.
        case BleServiceCommandRun:
            if (service->config->run != nullptr) {
                service->config->run(service);
            }
            ble_service_send_data(service, BleServiceCommandUpdate, BleIntercomFrameTypeRequest,
                                  true);
            return false;
        case BleServiceCommandUpdate:
            return execute_update(service, data_size, data);
        default:
            // Outside input: refused, the service carries on.
            TEKO_LOG_W(kTagService, "%s - Unknown command %d", name_of(service), command);
            return false;
    }
}

bool ble_service_enqueue_run(BleServiceObject* service) {
    // A locally made Run header. result is 1 so that ble_service_process executes it, and
    // data_size is 0 from the zero initialisation, so the message is the header alone. Going
    // through the same queue keeps it behind frames already waiting.
    BleIntercomFrameHeader header{};
    header.result = 1;
    header.command = BleServiceCommandRun;
    header.service_index = service->config->index;
    header.num = service->sequence_num;
    header.source = BleIntercomFrameSourceService;
    header.frame_type = BleIntercomFrameTypeRequest;
    auto* message = static_cast<BleServiceObjectMessage*>(
        calloc(1, sizeof(BleServiceObjectMessage) + sizeof(header)));
    message->service = service;
    message->data_size = sizeof(header);
    std::memcpy(message->data, &header, sizeof(header));
    if (teko_message_queue_put(service->message_queue, &message, kBleServiceQueueTimeoutMs) !=
        TekoStatusOk) {
        TEKO_LOG_W(kTagBase, "%s - unable to enqueue for processing", name_of(service));
        free(message);
        return false;
    }
    return true;
}

bool ble_service_send_data(BleServiceObject* service, BleServiceCommandEnum command,
                           BleIntercomFrameType frame_type, bool modified_only) {
    // Two passes use the same selection: the first counts entries and sizes the frame, the second
    // encodes into it.
    uint32_t entries = 0;
    size_t data_size = sizeof(BleIntercomServiceData);
    for (size_t i = 0; i < ble_service_char_count(service); ++i) {
        const BleCharacteristicObject* characteristic = service->chars[i];
        if (selected(characteristic, modified_only)) {
            entries++;
            // Each entry is counted with its full current value size, even where the encoder
            // writes less. The frame is sent at that size, and any tail left unwritten stays zero
            // from frame_lock.
            data_size += sizeof(BleCharacteristicDataHeader) + characteristic->data_size;
        }
    }
    // When nothing is selected, nothing is sent and the frame lock is not taken.
    if (entries == 0) {
        return false;
    }
    BleServiceFrame* frame = &service->output_frame;
    const size_t size = sizeof(BleIntercomFrameHeader) + data_size;
    if (!frame_lock(frame, size)) {
        TEKO_LOG_W(kTagFrame, "Send intercom frame failed");
        return false;
    }
    BleIntercomFrameHeader header{};
    // A failed peer delivery during this frame is reported as result 0, while the entries are
    // still sent.
    header.result = service->delivery_failed ? 0 : 1;
    header.command = command;
    header.service_index = service->config->index;
    header.num = service->sequence_num;
    header.source = BleIntercomFrameSourceService;
    header.frame_type = frame_type;
    header.data_size = static_cast<uint32_t>(data_size);
    std::memcpy(frame->buf, &header, sizeof(header));
    // The entry count is written as a uint32_t right after the header, and encoding starts after
    // it.
    std::memcpy(frame->buf + sizeof(header), &entries, sizeof(entries));
    frame->free_offset = sizeof(header) + sizeof(entries);
    for (size_t i = 0; i < ble_service_char_count(service); ++i) {
        BleCharacteristicObject* characteristic = service->chars[i];
        if (selected(characteristic, modified_only)) {
            frame->free_offset +=
                ble_characteristic_encode(characteristic, frame->buf + frame->free_offset);
        }
    }
    const size_t sent =
        intercom_tx(service->intercom_ch, frame->buf, frame->size, kBleServiceSendTimeoutMs);
    // Only a send the channel took in full advances sequence_num. A short send sets the error,
    // which makes the service unready.
    bool result = sent == frame->size;
    if (result) {
        service->sequence_num++;
    } else {
        ble_service_set_error(service, "Unable to send data via intercom");
    }
    // The frame is released on both paths so the next sender can take the semaphore.
    frame_unlock(frame);
    return result;
}

bool ble_service_parse_intercom_service_data(BleServiceObject* service, const uint8_t* data,
                                             size_t size) {
    // The whole pack is checked against this service's characteristic count before anything is
    // decoded. The loop below reads indexes and sizes without checks of its own.
    if (data == nullptr || ble_pack_check(data, size, ble_service_char_count(service)) < 0) {
        TEKO_LOG_W(kTagBase, "%s - malformed characteristic pack of %u bytes", name_of(service),
                   static_cast<unsigned>(size));
        return false;
    }
    BleCharacteristicCountType count;
    std::memcpy(&count, data, sizeof(count));
    size_t offset = sizeof(count);
    for (BleCharacteristicCountType i = 0; i < count; ++i) {
        BleCharacteristicDataHeader entry;
        std::memcpy(&entry, data + offset, sizeof(entry));
        offset += sizeof(entry);
        // A decode failure stops at that entry; entries before it in the pack stay decoded.
        if (!ble_characteristic_decode(service->chars[entry.index], &entry, data + offset)) {
            return false;
        }
        offset += entry.data_size;
    }
    return true;
}

BleServiceWriteResult ble_service_write_by_handle(BleServiceObject* service, uint16_t index,
                                                  uint16_t handle, const uint8_t* data,
                                                  size_t size) {
    // These writes are refused before locking: an index beyond the service, no data, zero length,
    // or a handle at or below the service's start handle. Nothing is stored, so there is nothing
    // to confirm.
    if (index >= ble_service_char_count(service) || data == nullptr || size == 0 ||
        handle <= service->handle) {
        TEKO_LOG_W(kTagBase, "%s - write to %04X refused", name_of(service), handle);
        return BleServiceWriteResultRefused;
    }
    // Needed because this runs on the worker thread while the service thread may be processing a
    // frame for the same service.
    if (!ble_service_lock(service)) {
        TEKO_LOG_W(kTagBase, "%s - service lock failed", name_of(service));
        return BleServiceWriteResultRefused;
    }
    BleCharacteristicObject* characteristic = service->chars[index];
    BleServiceWriteResult result = BleServiceWriteResultValue;
    // A write to the CCCD handle takes only its first byte as the subscription and queues nothing.
    // Any other handle above the start handle is treated as the value.
    if (handle == characteristic->cccd_handle) {
        ble_characteristic_set_cccd_value(characteristic, data[0]);
        result = BleServiceWriteResultCccd;
    } else if (!ble_characteristic_set_data(characteristic, data, size)) {
        TEKO_LOG_W(kTagBase, "%s - local set data failed!", characteristic->config->name);
        result = BleServiceWriteResultRefused;
    } else {
        // The stored value reaches the main processor through a queued Run on the service thread.
        // The returned result does not depend on whether queuing succeeded.
        ble_service_enqueue_run(service);
    }
    ble_service_unlock(service);
    return result;
}

bool ble_service_write_char_data_or_cccd_by_handle(BleServiceObject* service, uint16_t index,
                                                   uint16_t handle, const uint8_t* data,
                                                   size_t size) {
    // Reduces the three outcomes to whether the CCCD was written; refused writes and value writes
    // both give false.
    return ble_service_write_by_handle(service, index, handle, data, size) ==
           BleServiceWriteResultCccd;
}
