/*
 * Simulates the NWP's firmware-version request and its host-side controls. One process-wide
 * IdentityState, guarded by a mutex, is reset by identity_reset and consumed by
 * sl_wifi_get_firmware_version. That counts each accepted request before deciding whether it times
 * out, fails or answers.
 */
#include <mutex>

#include "identity_sim.h"
#include "nwp/identity.h"
#include "wifi_radio.h"

namespace nwp {
namespace {

struct IdentityState {
    std::mutex mutex;
    IdentityOptions options;
    uint32_t version_requests = 0;
};

// Constructed on first use and shared by every caller.
IdentityState& state() {
    static IdentityState instance;
    return instance;
}

bool nwp_started() {
    const WifiRadio* radio = WifiRadio::current();
    return radio != nullptr && radio->initialised();
}

}  // namespace

void identity_reset(const IdentityOptions& options) {
    std::lock_guard lock(state().mutex);
    state().options = options;
    state().version_requests = 0;
}

// Returns a reference without taking the lock.
const IdentityOptions& identity_options() {
    return state().options;
}

uint32_t identity_version_requests() {
    std::lock_guard lock(state().mutex);
    return state().version_requests;
}

}  // namespace nwp

sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version) {
    if (version == nullptr) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // The null check comes first, so a null pointer is refused even before start-up.
    if (!nwp::nwp_started()) {
        return SL_STATUS_NOT_INITIALIZED;
    }
    nwp::IdentityState& identity = nwp::state();
    std::lock_guard lock(identity.mutex);
    // Counted even when the request then times out. With failed_reads 2, requests 0 and 1 fail and
    // the third is answered.
    const uint32_t request = identity.version_requests++;
    if (!identity.options.responds) {
        return SL_STATUS_TIMEOUT;
    }
    if (request < identity.options.failed_reads) {
        return SL_STATUS_FAIL;
    }
    *version = identity.options.firmware;
    return SL_STATUS_OK;
}
