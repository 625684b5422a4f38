// One ATT bearer (the fixed channel of one connection), in either role: its MTU, and the one
// transaction each side may have open (a client's request, a server's indication). A transaction
// that is not answered within 30 s fails and, as the protocol requires, closes the bearer: nothing
// more is sent on it until the link is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "att.h"

namespace nwp::ble::att {

// Time for the bearer's transaction timer (virtual time in the simulator, a fake in tests).
class Clock {
  public:
    virtual ~Clock() = default;
    virtual uint64_t schedule(uint64_t delay_ns, std::function<void()> action) = 0;
    virtual void cancel(uint64_t id) = 0;
};

class Bearer {
  public:
    using Send = std::function<void(std::vector<uint8_t>)>;
    Bearer(Clock& clock, Send send, std::function<void()> on_timeout);
    ~Bearer();
    Bearer(const Bearer&) = delete;
    Bearer& operator=(const Bearer&) = delete;

    uint16_t mtu() const { return mtu_; }
    void set_mtu(uint16_t mtu) { mtu_ = mtu; }
    bool closed() const { return closed_; }
    bool busy() const { return timer_ != 0; }

    // A PDU that needs no answer (a response, a command, a notification, a confirmation).
    // False when the bearer is closed or the PDU exceeds the MTU.
    bool send(std::vector<uint8_t> pdu);
    // A PDU that opens a transaction (request or indication); false when one is open already.
    bool begin(std::vector<uint8_t> pdu);
    // The answer arrived: the transaction ends.
    void end();

  private:
    Clock& clock_;
    Send send_;
    std::function<void()> on_timeout_;
    uint16_t mtu_ = kDefaultMtu;
    bool closed_ = false;
    uint64_t timer_ = 0;
};

}  // namespace nwp::ble::att
