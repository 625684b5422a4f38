/*
 * Runs periodic health checks on the supervisor's event loop once the "wifi" record is open: each
 * second, poll calls every entry of supervisor_polled_health_checks and adds its failures to
 * error_count. Each failing poll restarts a ten-second one-shot cooldown timer whose expiry resets
 * the count. Only failures with no ten-second gap between them add up, and more than
 * kErrorThreshold of them halts the system. The one check listed signs a random message with the
 * TLS device key.
 */
#include "supervisor/supervisor.h"

#include <cstdlib>

#include "teko/core/check.h"
#include "teko/core/event_loop.h"
#include "teko/core/event_loop_timer.h"
#include "teko/core/log.h"
#include "teko/core/record.h"
#include "teko_hal/crypto.h"
#include "teko_hal/key_storage.h"
#include "teko_hal/random.h"

namespace {

constexpr const char* kTag = "Supervisor";
constexpr uint32_t kPollPeriodMs = 1000;
constexpr uint32_t kCooldownMs = 10000;
constexpr uint32_t kErrorThreshold = 10;
constexpr uint32_t kTlsDeviceKeyId = 0x11;
constexpr size_t kCheckMessageSize = 256;

struct Supervisor {
    TekoEventLoop* event_loop;
    TekoEventLoopTimer* poll_timer;
    TekoEventLoopTimer* cooldown_timer;
    uint32_t error_count;
};

void poll(void* context) {
    auto* supervisor = static_cast<Supervisor*>(context);
    uint32_t failures = 0;
    for (size_t i = 0; i < supervisor_polled_health_checks_count; ++i) {
        const SupervisorPolledHealthCheck& check = supervisor_polled_health_checks[i];
        if (!check.handler()) {
            TEKO_LOG_W(kTag, "Health check failed: %s", check.name);
            failures++;
        }
    }
    if (failures == 0) {
        return;
    }
    supervisor->error_count += failures;
    teko_event_loop_timer_start(supervisor->cooldown_timer, kCooldownMs);
    // With one check failing on every poll, the count reaches 11 on the eleventh failing second in
    // a row and crashes; ten seconds without a failure clear it first.
    if (supervisor->error_count > kErrorThreshold) {
        teko_crash("Error threshold exceeded");
    }
}

void cooldown(void* context) {
    static_cast<Supervisor*>(context)->error_count = 0;
    TEKO_LOG_D(kTag, "Resetting error count");
}

bool sign_random_message(const TekoHalCryptoKey* key) {
    TekoHalCryptoEcdsaSign* sign = nullptr;
    if (teko_hal_crypto_ecdsa_sign_init(&sign, TekoHalCryptoEcdsaModeSha256, key) !=
        TekoHalCryptoStatusOk) {
        return false;
    }
    // The message is new random bytes on each poll, and the buffer is freed whatever the signing
    // result.
    auto* message = static_cast<uint8_t*>(malloc(kCheckMessageSize));
    teko_hal_random_fill_buf(message, kCheckMessageSize);
    uint8_t signature[kTekoHalCryptoEcdsaSignatureMaxSize];
    // length is passed in as the capacity of the signature buffer.
    size_t length = sizeof(signature);
    bool signed_ok = teko_hal_crypto_ecdsa_sign(sign, message, kCheckMessageSize, signature,
                                                &length) == TekoHalCryptoStatusOk;
    free(message);
    // The sign context is released on both outcomes; only a failed init returns before it exists.
    teko_hal_crypto_ecdsa_sign_deinit(sign);
    return signed_ok;
}

}  // namespace

bool supervisor_tls_crypto_check() {
    TekoHalCryptoKey* key = nullptr;
    TekoHalCryptoStatus status = teko_hal_crypto_storage_read(
        &key, TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeEcdsaPriv256, kTlsDeviceKeyId);
    // A missing key counts as healthy, so a device with no provisioned key never adds failures.
    if (status == TekoHalCryptoStatusNotFound) {
        return true;  // nothing provisioned yet
    }
    if (status != TekoHalCryptoStatusOk) {
        return false;
    }
    bool healthy = sign_random_message(key);
    // The key is released after signing, whether or not signing succeeded.
    teko_hal_crypto_key_free(key);
    return healthy;
}

const SupervisorPolledHealthCheck supervisor_polled_health_checks[] = {
    {"TlsCrypto", supervisor_tls_crypto_check},
};
// Counted from the array, so adding an entry to it needs no other change here.
const size_t supervisor_polled_health_checks_count =
    sizeof(supervisor_polled_health_checks) / sizeof(supervisor_polled_health_checks[0]);

int32_t supervisor_srv(void* /*arg*/) {
    auto* supervisor = static_cast<Supervisor*>(calloc(1, sizeof(Supervisor)));
    supervisor->event_loop = teko_event_loop_alloc();
    supervisor->poll_timer = teko_event_loop_timer_alloc(
        supervisor->event_loop, poll, TekoEventLoopTimerTypePeriodic, supervisor);
    supervisor->cooldown_timer = teko_event_loop_timer_alloc(
        supervisor->event_loop, cooldown, TekoEventLoopTimerTypeOnce, supervisor);
    // The checks reach the NWP: wait until it is up.
    teko_record_open("wifi");
    teko_event_loop_timer_start(supervisor->poll_timer, kPollPeriodMs);
    teko_event_loop_run(supervisor->event_loop);
    return 0;
}
