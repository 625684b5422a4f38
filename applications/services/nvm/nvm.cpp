#include "nvm/nvm.h"

#include "config/nvm3_default_config.h"
#include "nwp/nvm3.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/mutex.h"
#include "teko/core/record.h"

struct Nvm {
    TekoMutex* lock;
};

namespace {

constexpr const char* kTag = "Nvm";

// The one instance; its lock exists once the service has started. A start belongs to one boot of
// the device, whose record registry tells whether the service has been started already.
Nvm nvm_instance = {};

bool nvm_started() {
    if (teko_record_open_ex("nvm", 0) == nullptr) {
        return false;
    }
    teko_record_close("nvm");
    return true;
}

}  // namespace

// NVM3 calls these around each of its operations, from whichever thread calls it.
void nvm3_lockBegin() {
    teko_check(nvm_instance.lock != nullptr);
    teko_check(teko_mutex_acquire(nvm_instance.lock, TekoWaitForever) == TekoStatusOk);
}

void nvm3_lockEnd() {
    teko_check(nvm_instance.lock != nullptr);
    teko_check(teko_mutex_release(nvm_instance.lock) == TekoStatusOk);
}

bool nvm_exists(Nvm* nvm, uint32_t key, size_t* length) {
    teko_check(nvm != nullptr);
    uint32_t type = 0;
    size_t stored = 0;
    if (nvm3_getObjectInfo(nvm3_defaultHandle, key, &type, &stored) != ECODE_NVM3_OK) {
        return false;
    }
    if (length != nullptr) {
        *length = stored;
    }
    return true;
}

bool nvm_read(Nvm* nvm, uint32_t key, void* data, size_t length) {
    teko_check(nvm != nullptr && data != nullptr);
    return nvm3_readData(nvm3_defaultHandle, key, data, length) == ECODE_NVM3_OK;
}

bool nvm_read_partial(Nvm* nvm, uint32_t key, void* data, size_t offset, size_t length) {
    teko_check(nvm != nullptr && data != nullptr);
    return nvm3_readPartialData(nvm3_defaultHandle, key, data, offset, length) == ECODE_NVM3_OK;
}

bool nvm_write(Nvm* nvm, uint32_t key, const void* data, size_t length) {
    teko_check(nvm != nullptr && data != nullptr);
    return nvm3_writeData(nvm3_defaultHandle, key, data, length) == ECODE_NVM3_OK;
}

bool nvm_read_counter(Nvm* nvm, uint32_t key, uint32_t* value) {
    teko_check(nvm != nullptr && value != nullptr);
    return nvm3_readCounter(nvm3_defaultHandle, key, value) == ECODE_NVM3_OK;
}

bool nvm_write_counter(Nvm* nvm, uint32_t key, uint32_t value) {
    teko_check(nvm != nullptr);
    return nvm3_writeCounter(nvm3_defaultHandle, key, value) == ECODE_NVM3_OK;
}

bool nvm_delete(Nvm* nvm, uint32_t key) {
    teko_check(nvm != nullptr);
    return nvm3_deleteObject(nvm3_defaultHandle, key) == ECODE_NVM3_OK;
}

void nvm_on_system_start() {
    // Flash access needs the NWP; the Wi-Fi service creates "wifi" once it is up.
    teko_record_open("wifi");
    teko_check(!nvm_started());
    nvm_instance.lock = teko_mutex_alloc(TekoMutexTypeNormal);
    // NVM3 opens its default instance with the device's own parameters.
    teko_check(nvm3_defaultInit.nvmSize == NVM3_DEFAULT_NVM_SIZE);
    teko_check(nvm3_initDefault() == ECODE_NVM3_OK);
    teko_record_create("nvm", &nvm_instance);
    TEKO_LOG_I(kTag, "Init OK");
}
