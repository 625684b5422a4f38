// A stand-in for the Intercom link in unit tests of the services that use it: the record
// "intercom" with a status the test sets, channels that record what is sent on them, and frames
// from the other side handed to a channel's receive callback. Every operation runs in the
// simulation's firmware threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "intercom/intercom.h"

struct TekoEventFlag;

namespace lights_test {

class FakeIntercom {
  public:
    // Creates the record "intercom" with status Unknown; call from a firmware thread. Keep the
    // fake until the run has ended.
    static std::unique_ptr<FakeIntercom> install();
    ~FakeIntercom();
    FakeIntercom(const FakeIntercom&) = delete;
    FakeIntercom& operator=(const FakeIntercom&) = delete;

    // Tells the status subscribers; Ok also releases the threads blocked in a channel open.
    void set_status(IntercomStatus status);
    // Sends wait `timeout_ms` and accept nothing while busy, as when the other side holds CTS.
    void set_busy(bool busy) { busy_ = busy; }
    // Whether the other side has opened `channel` (every channel has, unless told otherwise).
    void set_other_side_ready(IntercomChannelId channel, bool ready) {
        not_ready_[channel] = !ready;
    }
    bool other_side_ready(IntercomChannelId channel) const { return !not_ready_[channel]; }
    // Hands `bytes` to the receive callback of `channel`, as the receive thread does.
    void deliver(IntercomChannelId channel, std::span<const uint8_t> bytes);

    bool opened(IntercomChannelId channel) const { return opens_[channel] > 0; }
    int opens(IntercomChannelId channel) const { return opens_[channel]; }
    // Every message accepted on `channel`, in order.
    const std::vector<std::vector<uint8_t>>& sent(IntercomChannelId channel) const {
        return sent_[channel];
    }
    void clear_sent(IntercomChannelId channel) { sent_[channel].clear(); }

    // ---- behind the link's operations ----
    IntercomChannel* open(IntercomChannelId channel, IntercomRxCallback callback, void* context);
    size_t send(IntercomChannel* channel, const void* data, size_t size, uint32_t timeout_ms);
    TekoState* state() const { return state_; }

  private:
    FakeIntercom();

    Intercom* link_;
    TekoState* state_;
    TekoEventFlag* link_up_;
    bool busy_ = false;
    IntercomRxCallback callbacks_[IntercomChannelIdMax] = {};
    void* contexts_[IntercomChannelIdMax] = {};
    int opens_[IntercomChannelIdMax] = {};
    bool not_ready_[IntercomChannelIdMax] = {};
    std::vector<std::vector<uint8_t>> sent_[IntercomChannelIdMax];
};

}  // namespace lights_test
