// What the Matter platform layer finds on the device before the Matter service starts it: the
// object store, the Wi-Fi record (a pubsub) and the network record. For the layer's unit tests.
#pragma once

#include <functional>
#include <string>

#include "teko/testing/harness.h"

struct TekoPubSub;

namespace krx_test {

// Runs `body` in a firmware thread after the records exist (fresh object store unless
// `keep_store`).
teko::testing::FirmwareRun run_with_records(const std::function<void()>& body,
                                            bool keep_store = false);
// The "wifi" record's pubsub of the current run.
TekoPubSub* wifi_pubsub();
// Initialises the stack on a thread "MatterLoop" that then runs the event loop; returns once
// the stack is up. The calling thread does not hold the lock afterwards.
void start_matter_thread();

}  // namespace krx_test
