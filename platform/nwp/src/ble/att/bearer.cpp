/*
 * Sends PDUs on one ATT bearer and times its one open transaction. begin arms a 30 s timer on the
 * given clock and end cancels it; a timer that fires closes the bearer before telling the owner.
 */
#include "bearer.h"

namespace nwp::ble::att {

Bearer::Bearer(Clock& clock, Send send, std::function<void()> on_timeout)
    : clock_(clock), send_(std::move(send)), on_timeout_(std::move(on_timeout)) {}

// Cancels a pending timer, whose callback captures this, so it cannot run after destruction.
Bearer::~Bearer() {
    if (timer_ != 0) {
        clock_.cancel(timer_);
    }
}

bool Bearer::send(std::vector<uint8_t> pdu) {
    if (closed_ || pdu.empty() || pdu.size() > mtu_) {
        return false;
    }
    send_(std::move(pdu));
    return true;
}

bool Bearer::begin(std::vector<uint8_t> pdu) {
    if (busy() || closed_ || pdu.empty() || pdu.size() > mtu_) {
        return false;
    }
    // A timer id of 0 means no transaction, which is what busy() reads.
    timer_ = clock_.schedule(kTransactionTimeoutNs, [this] {
        timer_ = 0;
        closed_ = true;
        if (on_timeout_) {
            on_timeout_();
        }
    });
    send_(std::move(pdu));
    return true;
}

void Bearer::end() {
    if (timer_ != 0) {
        clock_.cancel(timer_);
        timer_ = 0;
    }
}

}  // namespace nwp::ble::att
