/*
 * Fakes the Intercom link's C functions for tests. install() builds a FakeIntercom and registers
 * its Intercom handle as the record "intercom", and each C entry point reaches the fake through
 * Intercom::fake or IntercomChannel::owner. The status lives in a TekoState. set_status(Ok) sets a
 * flag bit that open() waits on, so channel opens block until the test first reports the link up.
 * send() records a copy of the message, or, when the link is busy, not Ok or the peer isn't ready,
 * it sleeps for the timeout and accepts nothing.
 */
#include "fake_intercom.h"

#include "teko/core/check.h"
#include "teko/core/event_flag.h"
#include "teko/core/record.h"
#include "teko/core/state.h"
#include "teko/core/thread.h"

namespace {

constexpr uint32_t kLinkUp = 1;

}  // namespace

// The link's handle is the fake itself; each channel handle points back at it.
struct IntercomChannel {
    lights_test::FakeIntercom* owner;
    IntercomChannelId id;
};

struct Intercom {
    lights_test::FakeIntercom* fake;
    // One handle per channel id, built once in the constructor, so opening the same channel again
    // returns the same pointer.
    IntercomChannel channels[IntercomChannelIdMax];
};

namespace lights_test {

FakeIntercom::FakeIntercom()
    : link_(new Intercom{}),
      state_(teko_state_alloc(sizeof(IntercomStatus))),
      link_up_(teko_event_flag_alloc()) {
    link_->fake = this;
    for (uint8_t id = 0; id < IntercomChannelIdMax; ++id) {
        link_->channels[id] = {this, static_cast<IntercomChannelId>(id)};
    }
    *static_cast<IntercomStatus*>(teko_state_acquire(state_)) = IntercomStatusUnknown;
    teko_state_release(state_);
}

// The state and the flag live on the run's firmware heap, which the next run starts afresh.
FakeIntercom::~FakeIntercom() {
    delete link_;
}

std::unique_ptr<FakeIntercom> FakeIntercom::install() {
    std::unique_ptr<FakeIntercom> fake(new FakeIntercom());
    teko_record_create("intercom", fake->link_);
    return fake;
}

void FakeIntercom::set_status(IntercomStatus status) {
    *static_cast<IntercomStatus*>(teko_state_acquire(state_)) = status;
    teko_state_release(state_);
    // Only Ok sets the bit and nothing clears it, so once the link has been Ok later opens never
    // block, even after a failing status.
    if (status == IntercomStatusOk) {
        teko_event_flag_set(link_up_, kLinkUp);
    }
}

void FakeIntercom::deliver(IntercomChannelId channel, std::span<const uint8_t> bytes) {
    // Fails the check for a channel that was never opened, or was opened with a null callback.
    teko_check(callbacks_[channel] != nullptr);
    callbacks_[channel](bytes.data(), bytes.size(), contexts_[channel]);
}

IntercomChannel* FakeIntercom::open(IntercomChannelId channel, IntercomRxCallback callback,
                                    void* context) {
    teko_event_flag_wait(link_up_, kLinkUp, TekoFlagWaitAny | TekoFlagNoClear, TekoWaitForever);
    callbacks_[channel] = callback;
    contexts_[channel] = context;
    // A repeat open replaces the callback and context and counts again: two opens give opens() ==
    // 2.
    opens_[channel]++;
    return &link_->channels[channel];
}

size_t FakeIntercom::send(IntercomChannel* channel, const void* data, size_t size,
                          uint32_t timeout_ms) {
    IntercomStatus status{};
    teko_state_get(state_, &status);
    // Any one of the three conditions refuses the message: with timeout_ms 100 the caller sleeps
    // 100 ms, gets 0, and nothing is recorded.
    if (busy_ || status != IntercomStatusOk || not_ready_[channel->id]) {
        teko_delay_ms(timeout_ms);
        return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    sent_[channel->id].emplace_back(bytes, bytes + size);
    return size;
}

}  // namespace lights_test

TekoState* intercom_get_state(const Intercom* instance) {
    teko_check(instance != nullptr);
    return instance->fake->state();
}

IntercomChannel* intercom_channel_open(Intercom* instance, IntercomChannelId channel_id,
                                       IntercomRxCallback callback, void* context) {
    teko_check(instance != nullptr && channel_id < IntercomChannelIdMax);
    return instance->fake->open(channel_id, callback, context);
}

size_t intercom_tx(IntercomChannel* channel, const void* data, size_t size, uint32_t timeout_ms) {
    // A null buffer or a zero size fails the check instead of returning 0.
    teko_check(channel != nullptr && data != nullptr && size > 0);
    return channel->owner->send(channel, data, size, timeout_ms);
}

bool intercom_channel_is_ready(IntercomChannel* channel) {
    teko_check(channel != nullptr);
    return channel->owner->other_side_ready(channel->id);
}
