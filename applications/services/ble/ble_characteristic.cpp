/*
 * Keeps one characteristic's value and the state of its exchange with the main processor. A peer
 * write (set_data) or a request from the main side (decode) takes the characteristic's semaphore
 * and stores the value. encode then emits a pack entry that either carries the value as a request
 * or acknowledges a received one. The lock is given back when the exchange completes, in encode or
 * in decode. sequence_num rises by one at each completed exchange and is compared with incoming
 * requests; reset drops an open exchange and sets the count back to zero.
 */
#include "ble_characteristic.h"

#include <cstdlib>
#include <cstring>

#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/semaphore.h"

namespace {

constexpr const char* kTag = "BleChar";

const char* name_of(const BleCharacteristicObject* characteristic) {
    return characteristic->config->name;
}

// Holding the lock is what makes the exchange open; the caller keeps it on success.
bool store_value(BleCharacteristicObject* characteristic, const uint8_t* data, size_t size) {
    // The function waits up to kBleCharacteristicLockTimeoutMs. On success the lock stays taken;
    // every failure after the lock is taken releases it.
    if (teko_semaphore_acquire(characteristic->lock, kBleCharacteristicLockTimeoutMs) !=
        TekoStatusOk) {
        TEKO_LOG_W(kTag, "%s - Lock failed!", name_of(characteristic));
        return false;
    }
    // The size is capped at UINT8_MAX because max_data_size is a byte. With no buffer, a size of
    // 300 allocates nothing and then fails the size check against a capacity of 0. A size of 0
    // succeeds and leaves data null.
    if (characteristic->data == nullptr && size > 0 && size <= UINT8_MAX) {
        // A characteristic without an initial size takes its first value's size for good.
        characteristic->max_data_size = static_cast<uint8_t>(size);
        characteristic->data = static_cast<uint8_t*>(calloc(1, size));
    }
    // A longer value is refused, while a shorter one is accepted and shrinks data_size. For
    // example, with a capacity of 4, a 2-byte value gives data_size 2.
    if (size > characteristic->max_data_size) {
        TEKO_LOG_W(kTag, "%s - Unable to set data, wrong size!", name_of(characteristic));
        teko_semaphore_release(characteristic->lock);
        return false;
    }
    if (size > 0) {
        std::memcpy(characteristic->data, data, size);
    }
    characteristic->data_size = static_cast<uint8_t>(size);
    return true;
}

void release_lock(BleCharacteristicObject* characteristic) {
    // Init entries were never locked; a release at the limit is harmless.
    if (teko_semaphore_get_count(characteristic->lock) == 0) {
        teko_semaphore_release(characteristic->lock);
    }
}

}  // namespace

BleCharacteristicObject* ble_characteristic_alloc(const BleCharacteristicConfig* config,
                                                  BleServiceObject* service) {
    // Only the config pointer is stored, so the config must outlive the characteristic.
    teko_check(config != nullptr);
    auto* characteristic =
        static_cast<BleCharacteristicObject*>(calloc(1, sizeof(BleCharacteristicObject)));
    characteristic->lock = teko_semaphore_alloc(1, 1);
    characteristic->state = BleCharacteristicStateInit;
    characteristic->config = config;
    characteristic->service = service;
    characteristic->max_data_size = config->initial_size;
    // With an initial_size of 0, data stays null until the first stored value sets the capacity.
    if (config->initial_size > 0) {
        characteristic->data = static_cast<uint8_t*>(calloc(1, config->initial_size));
        characteristic->data_size = config->initial_size;
    }
    return characteristic;
}

void ble_characteristic_reset(BleCharacteristicObject* characteristic) {
    // Only these two states hand the lock back here. The state is left as it is, so a later encode
    // or decode still follows it.
    if (characteristic->state == BleCharacteristicStateModifiedRemote ||
        characteristic->state == BleCharacteristicStateWaitResponse) {
        release_lock(characteristic);
    }
    characteristic->sequence_num = 0;
}

const uint8_t* ble_characteristic_get_data(const BleCharacteristicObject* characteristic) {
    return characteristic->data;
}

uint8_t ble_characteristic_get_data_size(const BleCharacteristicObject* characteristic) {
    return characteristic->data_size;
}

bool ble_characteristic_set_data(BleCharacteristicObject* characteristic, const uint8_t* data,
                                 size_t size) {
    // A free lock means no exchange is open, so the state is Init or Idle once it is ours.
    if (!store_value(characteristic, data, size)) {
        return false;
    }
    characteristic->state = BleCharacteristicStateModifiedLocal;
    return true;
}

bool ble_characteristic_is_modified(const BleCharacteristicObject* characteristic) {
    // Both directions count as pending work for encode.
    return characteristic->state == BleCharacteristicStateModifiedLocal ||
           characteristic->state == BleCharacteristicStateModifiedRemote;
}

size_t ble_characteristic_encode(BleCharacteristicObject* characteristic, uint8_t* out) {
    // The entry header carries the config's intercom index and the current count of completed
    // exchanges.
    BleCharacteristicDataHeader header{};
    header.index = characteristic->config->intercom_index;
    header.seq_num = characteristic->sequence_num;
    switch (characteristic->state) {
        // The value goes out as a request, and the lock stays held until decode sees the response.
        // A 4-byte value returns sizeof(header) + 4.
        case BleCharacteristicStateModifiedLocal:
            header.frame_type = BleIntercomFrameTypeRequest;
            header.data_size = characteristic->data_size;
            std::memcpy(out, &header, sizeof(header));
            if (header.data_size > 0) {
                std::memcpy(out + sizeof(header), characteristic->data, header.data_size);
            }
            characteristic->state = BleCharacteristicStateWaitResponse;
            break;
        case BleCharacteristicStateModifiedRemote:
        // An empty response acknowledges the main processor's value and completes the exchange.
        // Init takes the same path, so a first encode also announces the characteristic.
        case BleCharacteristicStateInit:
            header.frame_type = BleIntercomFrameTypeResponse;
            header.data_size = 0;
            std::memcpy(out, &header, sizeof(header));
            characteristic->state = BleCharacteristicStateIdle;
            characteristic->sequence_num++;
            release_lock(characteristic);
            break;
        // Callers must encode only characteristics that are modified or in Init; Idle and
        // WaitResponse crash.
        default:
            teko_crash("Wrong encode state");
    }
    return sizeof(header) + header.data_size;
}

bool ble_characteristic_decode(BleCharacteristicObject* characteristic,
                               const BleCharacteristicDataHeader* header, const uint8_t* data) {
    const BleCharacteristicState state = characteristic->state;
    // A request is accepted only in Init or Idle, and a response only in WaitResponse. Any other
    // combination is logged and refused, and the state is left as it was.
    const bool request =
        header->frame_type == BleIntercomFrameTypeRequest &&
        (state == BleCharacteristicStateInit || state == BleCharacteristicStateIdle);
    const bool response = header->frame_type == BleIntercomFrameTypeResponse &&
                          state == BleCharacteristicStateWaitResponse;
    if (!request && !response) {
        TEKO_LOG_W(kTag, "%s - DECODE_ERROR!", name_of(characteristic));
        return false;
    }
    // The response completes this side's exchange. tx_done runs before the lock is released, so
    // the callback still sees the exchange locked.
    if (response) {
        characteristic->state = BleCharacteristicStateIdle;
        characteristic->sequence_num++;
        if (characteristic->tx_done_cb != nullptr) {
            characteristic->tx_done_cb(characteristic, characteristic->tx_done_ctx);
        }
        release_lock(characteristic);
        return true;
    }
    // A mismatched count is only logged, and the request is still applied.
    if (header->seq_num != characteristic->sequence_num) {
        TEKO_LOG_W(kTag, "%s - sequence mismatch %ld != %ld", name_of(characteristic),
                   static_cast<long>(header->seq_num),
                   static_cast<long>(characteristic->sequence_num));
    }
    // store_value may block for up to kBleCharacteristicLockTimeoutMs. On failure the state stays
    // Init or Idle.
    if (!store_value(characteristic, data, header->data_size)) {
        TEKO_LOG_W(kTag, "%s - remote set data failed!", name_of(characteristic));
        return false;
    }
    // ModifiedRemote makes the next encode send the acknowledgement, and the lock stays held until
    // then.
    characteristic->state = BleCharacteristicStateModifiedRemote;
    if (characteristic->update_cb != nullptr) {
        characteristic->update_cb(characteristic, characteristic->update_ctx);
    }
    return true;
}

uint16_t ble_characteristic_get_handle(const BleCharacteristicObject* characteristic) {
    return characteristic->handle;
}

void ble_characteristic_set_handle(BleCharacteristicObject* characteristic, uint16_t handle) {
    // A handle of 0 means unset. Each handle can be set only once, and a second call trips the
    // check.
    teko_check(characteristic->handle == 0);
    characteristic->handle = handle;
}

uint16_t ble_characteristic_get_cccd_handle(const BleCharacteristicObject* characteristic) {
    return characteristic->cccd_handle;
}

void ble_characteristic_set_cccd_handle(BleCharacteristicObject* characteristic, uint16_t handle) {
    teko_check(characteristic->cccd_handle == 0);
    characteristic->cccd_handle = handle;
}

uint8_t ble_characteristic_get_cccd_value(const BleCharacteristicObject* characteristic) {
    return characteristic->cccd_value;
}

void ble_characteristic_set_cccd_value(BleCharacteristicObject* characteristic, uint8_t value) {
    characteristic->cccd_value = value;
}

void ble_characteristic_register_update_callback(BleCharacteristicObject* characteristic,
                                                 BleCharacteristicCallback callback,
                                                 void* context) {
    if (characteristic->update_cb != nullptr) {
        return;
    }
    characteristic->update_cb = callback;
    characteristic->update_ctx = context;
}

void ble_characteristic_register_tx_done_callback(BleCharacteristicObject* characteristic,
                                                  BleCharacteristicCallback callback,
                                                  void* context) {
    // Unlike the update callback, a later registration replaces the earlier one.
    characteristic->tx_done_cb = callback;
    characteristic->tx_done_ctx = context;
}
