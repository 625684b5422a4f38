// Start-up synchronisation: wait for the other side's RTS, then exchange the version string one
// character at a time. Runs once, in the service thread, within one budget.
#include "intercom_internal.h"
#include "teko/core/log.h"
#include "teko/core/thread.h"

namespace {

constexpr const char* kTag = "IntercomSync";
// Polls of an empty receiver before the thread sleeps a tick; the other side normally answers
// within a few character times, so a short spin avoids a tick of delay per character.
constexpr int kRxSpinPolls = 64;

class SyncBudget {
  public:
    SyncBudget() : start_(teko_get_tick()) {}
    uint32_t left() const {
        const uint32_t elapsed = teko_get_tick() - start_;
        return elapsed < kIntercomSyncBudgetTicks ? kIntercomSyncBudgetTicks - elapsed : 0;
    }

  private:
    uint32_t start_;
};

// The other side asserts its RTS, which is our CTS pin, low.
bool wait_for_presence(TekoHalSerialHandle* serial, const SyncBudget& budget) {
    int32_t confidence = 0;
    while (budget.left() > 0) {
        const bool cts_low = !teko_hal_serial_get_pin_state(serial, TekoHalSerialPinCts);
        if (intercom_presence_sample(&confidence, cts_low)) {
            return true;
        }
        teko_delay_ms(1);
    }
    TEKO_LOG_E(kTag, "No presence signal from the other side");
    return false;
}

bool receive_char(TekoHalSerialHandle* serial, uint8_t expected, const SyncBudget& budget) {
    int idle_polls = 0;
    while (budget.left() > 0) {
        if (teko_hal_serial_rx_available(serial)) {
            idle_polls = 0;
            if (teko_hal_serial_rx(serial) == expected) {
                return true;
            }
        } else if (++idle_polls >= kRxSpinPolls) {
            idle_polls = 0;
            teko_delay_tick(1);
        }
    }
    return false;
}

bool exchange_char(TekoHalSerialHandle* serial, uint8_t c, const SyncBudget& budget) {
    return teko_hal_serial_tx(serial, &c, 1, budget.left()) == 1 &&
           teko_hal_serial_tx_wait_complete(serial, budget.left()) &&
           receive_char(serial, c, budget);
}

bool exchange_version(TekoHalSerialHandle* serial, const SyncBudget& budget) {
    for (const char* c = intercom_get_version_string(); *c != '\0'; ++c) {
        if (!exchange_char(serial, static_cast<uint8_t>(*c), budget)) {
            TEKO_LOG_E(kTag, "Handshake failure, possible version mismatch");
            return false;
        }
    }
    return true;
}

}  // namespace

bool intercom_presence_sample(int32_t* confidence, bool cts_low) {
    const int32_t sum = *confidence + (cts_low ? 1 : -1);
    if (sum > kIntercomPresenceThreshold) {
        return true;
    }
    *confidence = sum > 0 ? sum : 0;
    return false;
}

bool intercom_sync_serial(TekoHalSerialHandle* serial) {
    const SyncBudget budget;
    return wait_for_presence(serial, budget) && exchange_version(serial, budget);
}
