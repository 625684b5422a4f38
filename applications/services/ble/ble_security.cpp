/*
 * Keeps the one stored bond in a BleSecurityData record and gives its keys to the radio's
 * private-address setup. ble_security_init loads the record from the object store and then always
 * runs the IRK and resolving-list setup, even when loading failed. The getters and setters copy
 * key structures into and out of the record, and save and delete write or erase it under
 * NvmKeyBlePairingData. Each store access opens the "nvm" record for one call only, through
 * NvmUse. Local copies of key material are zeroed after use, and the record is zeroed before it is
 * freed.
 */
#include "ble_security.h"

#include <cstdlib>
#include <cstring>

#include "nvm/nvm.h"
#include "teko/core/log.h"
#include "teko/core/record.h"
#include "teko_hal/random.h"

namespace {

constexpr const char* kTag = "BleSecurity";

// True only when every byte is zero, and true for a size of 0; used to tell an unset key slot from
// a filled one.
bool all_zero(const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// Reinterprets the signed status as its 32-bit pattern so that %08lX prints it whole: -1 prints as
// FFFFFFFF rather than as a sign-extended 64-bit value.
unsigned long status_bits(int32_t status) {
    return static_cast<unsigned long>(static_cast<uint32_t>(status));
}

// The object store is opened for each use and closed afterwards.
class NvmUse {
  public:
    NvmUse() : nvm_(static_cast<Nvm*>(teko_record_open("nvm"))) {}
    ~NvmUse() { teko_record_close("nvm"); }
    // Copying is deleted so that each open is matched by exactly one close in the destructor.
    NvmUse(const NvmUse&) = delete;
    NvmUse& operator=(const NvmUse&) = delete;
    Nvm* get() const { return nvm_; }

  private:
    Nvm* nvm_;
};

// Fills data only when an entry exists, has exactly sizeof(BleSecurityData) bytes and reads back.
// On any failure data is left as it was, so a fresh record from ble_security_alloc keeps its zero
// keys. The bytes pass through a local copy that is wiped afterwards.
bool load(BleSecurityData* data) {
    NvmUse nvm;
    size_t length = 0;
    if (!nvm_exists(nvm.get(), NvmKeyBlePairingData, &length)) {
        TEKO_LOG_W(kTag, "Security data missing");
        return false;
    }
    // An entry of any other size, for example one saved with a different layout, is refused rather
    // than read in part.
    if (length != sizeof(BleSecurityData)) {
        TEKO_LOG_W(kTag, "Wrong entity size %d != %d", static_cast<int>(length),
                   static_cast<int>(sizeof(BleSecurityData)));
        return false;
    }
    BleSecurityData stored{};
    if (!nvm_read(nvm.get(), NvmKeyBlePairingData, &stored, sizeof(stored))) {
        TEKO_LOG_W(kTag, "Failed to read security data");
        return false;
    }
    std::memcpy(data, &stored, sizeof(stored));
    std::memset(&stored, 0, sizeof(stored));
    return true;
}

// Installs 16 fresh random bytes as the local IRK and wipes the buffer right after the call; a
// failure is only logged.
void set_random_local_irk() {
    uint8_t irk[16];
    teko_hal_random_fill_buf(irk, sizeof(irk));
    int32_t status = rsi_ble_set_local_irk_value(irk);
    std::memset(irk, 0, sizeof(irk));
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTag, "Failed to set generated IRK: %08lX", status_bits(status));
    }
}

void rpa_init(const BleSecurityData* data) {
    // A zero local IRK means no stored identity. A random IRK is set and ble_security_rpa_enable
    // is not called.
    if (all_zero(data->irk.local_irk, sizeof(data->irk.local_irk))) {
        set_random_local_irk();
        return;
    }
    // Otherwise the stored IRK is set and resolving is enabled with the stored keys. A failure to
    // set the IRK is logged and does not stop that step.
    int32_t status = rsi_ble_set_local_irk_value(data->irk.local_irk);
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTag, "Failed to set IRK: %08lX", status_bits(status));
    }
    if (ble_security_rpa_enable(data)) {
        TEKO_LOG_I(kTag, "RPA init done");
    } else {
        TEKO_LOG_W(kTag, "RPA init failed");
    }
}

}  // namespace

// The record starts zeroed apart from version, which is the same state that
// ble_security_delete_data returns it to.
BleSecurityData* ble_security_alloc() {
    auto* data = static_cast<BleSecurityData*>(calloc(1, sizeof(BleSecurityData)));
    data->version = kBleSecurityDataVersion;
    return data;
}

void ble_security_free(BleSecurityData* data) {
    if (data != nullptr) {
        // Key material is wiped before the memory is returned; a null pointer is ignored.
        std::memset(data, 0, sizeof(*data));
        free(data);
    }
}

// rpa_init runs whether or not load succeeded. The result is true only when a record was read and
// its local LTK is non-zero.
bool ble_security_init(BleSecurityData* data) {
    const bool loaded = load(data);
    rpa_init(data);
    return loaded && ble_security_pairing_present(data);
}

bool ble_security_pairing_present(const BleSecurityData* data) {
    // A bond counts as present when any byte of the local LTK is non-zero.
    return !all_zero(data->ltk.localltk, sizeof(data->ltk.localltk));
}

const rsi_bt_event_encryption_enabled_t* ble_security_get_pairing_data(
    const BleSecurityData* data) {
    return &data->ltk;
}

void ble_security_set_pairing_data(BleSecurityData* data,
                                   const rsi_bt_event_encryption_enabled_t* encryption) {
    std::memcpy(&data->ltk, encryption, sizeof(data->ltk));
}

const rsi_bt_event_le_security_keys_t* ble_security_get_rpa_data(const BleSecurityData* data) {
    return &data->irk;
}

void ble_security_set_rpa_data(BleSecurityData* data, const rsi_bt_event_le_security_keys_t* keys) {
    std::memcpy(&data->irk, keys, sizeof(data->irk));
}

bool ble_security_save_data(const BleSecurityData* data) {
    NvmUse nvm;
    // Writes the whole packed record, version byte included, so that load's size check matches it.
    return nvm_write(nvm.get(), NvmKeyBlePairingData, data, sizeof(*data));
}

bool ble_security_delete_data(BleSecurityData* data) {
    bool deleted;
    {
        // The store closes at the end of this block, before the record is cleared.
        NvmUse nvm;
        deleted = nvm_delete(nvm.get(), NvmKeyBlePairingData);
    }
    // The record is cleared even when the erase failed. version is restored so that it matches a
    // freshly allocated record.
    std::memset(data, 0, sizeof(*data));
    data->version = kBleSecurityDataVersion;
    return deleted;
}

// The steps run in order and the first failure returns false; earlier steps are not undone. The
// resolving list size is only logged.
bool ble_security_rpa_enable(const BleSecurityData* data) {
    uint8_t size = 0;
    int32_t status = rsi_ble_get_resolving_list_size(&size);
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTag, "Failed to get resolving list size: 0x%08lx", status_bits(status));
        return false;
    }
    TEKO_LOG_I(kTag, "Resolving list size: %d", size);
    const rsi_bt_event_le_security_keys_t* keys = &data->irk;
    status = rsi_ble_resolvlist(RSI_BLE_ADD_TO_RESOLVE_LIST, keys->Identity_addr_type,
                                keys->Identity_addr, keys->remote_irk, keys->local_irk);
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTag, "rsi_ble_resolvlist status: 0x%08lx", status_bits(status));
        return false;
    }
    // Resolution is enabled with kBleRpaTimeoutSeconds (900) before the privacy mode is set for
    // the identity address.
    status = rsi_ble_set_addr_resolution_enable(1, kBleRpaTimeoutSeconds);
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTag, "line %d -> status: 0x%lx", 271, status_bits(status));
        return false;
    }
    status = rsi_ble_set_privacy_mode(keys->Identity_addr_type, keys->Identity_addr,
                                      RSI_BLE_NETWORK_PRIVACY_MODE);
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTag, "line %d -> status: 0x%lx", 279, status_bits(status));
        return false;
    }
    return true;
}

// Each step is tried even when an earlier one failed. A new random local IRK then replaces the
// bonded one.
void ble_security_rpa_disable() {
    int32_t status = rsi_ble_set_addr_resolution_enable(0, kBleRpaTimeoutSeconds);
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTag, "line %d -> status: 0x%lx", 294, status_bits(status));
    }
    status = rsi_ble_resolvlist(RSI_BLE_CLEAR_RESOLVE_LIST, 0, nullptr, nullptr, nullptr);
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTag, "Unable to clear resolvlist %08lX", status_bits(status));
    }
    set_random_local_irk();
    TEKO_LOG_I(kTag, "RPA disabled");
}
