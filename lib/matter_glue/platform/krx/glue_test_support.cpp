/*
 * Test harness. run_with_records resets the object store unless keep_store is set, then in a
 * firmware thread resets the platform and stack, creates the "wifi" and "network" records, starts
 * NVM and runs the body. start_matter_thread starts MatterLoop, which initialises the stack,
 * signals a semaphore and runs the event loop, so the caller returns only once the stack is up.
 */
#include "glue_test_support.h"

#include "krx/PlatformManagerImpl.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/support/SimulatedBoot.h"
#include "nvm/nvm.h"
#include "nvm3_sim.h"
#include "teko/core/check.h"
#include "teko/core/pubsub.h"
#include "teko/core/record.h"
#include "teko/core/semaphore.h"
#include "teko/core/thread.h"

namespace krx_test {
namespace {

TekoPubSub* g_wifi = nullptr;
int g_network = 0;
TekoSemaphore* g_started = nullptr;

int32_t matter_loop(void* /*context*/) {
    const CHIP_ERROR err = chip::DeviceLayer::PlatformMgr().InitChipStack();
    teko_check(err == CHIP_NO_ERROR);
    teko_semaphore_release(g_started);
    chip::DeviceLayer::PlatformMgr().RunEventLoop();
    return 0;
}

}  // namespace

teko::testing::FirmwareRun run_with_records(const std::function<void()>& body, bool keep_store) {
    if (!keep_store) {
        nwp::nvm3_reset("");
    }
    return teko::testing::run_in_thread([&] {
        chip::DeviceLayer::ResetPlatformForBoot();
        chip::ResetStackForSimulatedBoot();
        g_wifi = teko_pubsub_alloc();
        teko_record_create("wifi", g_wifi);
        teko_record_create("network", &g_network);
        nvm_on_system_start();
        body();
    });
}

TekoPubSub* wifi_pubsub() {
    return g_wifi;
}

void start_matter_thread() {
    // Allocates a new semaphore on each call, so each start waits only on its own thread's signal.
    g_started = teko_semaphore_alloc(1, 0);
    TekoThread* thread = teko_thread_alloc_ex("MatterLoop", 8192, matter_loop, nullptr);
    teko_thread_start(thread);
    teko_check(teko_semaphore_acquire(g_started, TekoWaitForever) == TekoStatusOk);
}

}  // namespace krx_test

// The Matter service's hook; the platform layer's tests have no service.
void MatterPostAttributeChangeCallback(const chip::app::ConcreteAttributePath& /*path*/,
                                       uint8_t /*type*/, uint16_t /*size*/, uint8_t* /*value*/) {}
