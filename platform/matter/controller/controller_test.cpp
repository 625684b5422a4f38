/*
 * Drives a Controller through a simulated run. One request is made before the server starts, two
 * after. The test checks that ready flips with the server start, that the early request is
 * answered once the server is up, and that replies come back under ids 1 to 3. The loop gives the
 * commissioner's task one tick at a time and then runs the Matter work it scheduled, for at most
 * 20 rounds.
 */
#include "matter_sim/controller.h"

#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "matter/app/server/Server.h"
#include "teko/testing/harness.h"
#include "test_platform.h"

namespace {

// The test thread plays the Matter thread: it runs the work the commissioner's task schedules.
TEST(ControllerTest, RequestsRunAsWorkOnTheMatterThread) {
    matter_sim::Controller controller;
    std::optional<matter_sim::Reply> window;
    std::optional<matter_sim::Reply> pase;
    std::optional<matter_sim::Reply> early;
    bool ready_before = true;
    bool ready_after = false;
    const auto run = teko::testing::run_in_thread([&] {
        matter_test::TestPlatform platform;
        // Read before StartServer, so the hook has not yet run start_task.
        ready_before = controller.ready();
        // A request before the server runs waits for it.
        const uint64_t first = controller.submit([] { return matter_sim::device_state(); });
        platform.StartServer();
        ready_after = controller.ready();
        const uint64_t second =
            controller.submit([] { return matter_sim::open_commissioning_window(900); });
        const uint64_t third =
            controller.submit([] { return matter_sim::establish_pase(matter_test::kPasscode); });
        // Stops as soon as the third reply exists. Replies before it are answered by then, since
        // the task queues work in submit order.
        for (int i = 0; i < 20 && !controller.result(third); ++i) {
            kernel_task_delay(1);  // the commissioner's task runs
            platform.RunPending();
        }
        early = controller.result(first);
        window = controller.result(second);
        pase = controller.result(third);
    });
    // On failure the halt message is printed.
    EXPECT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    EXPECT_FALSE(ready_before);
    EXPECT_TRUE(ready_after);
    ASSERT_TRUE(early && window && pase);
    EXPECT_EQ(early->text, "window closed pase no fail-safe disarmed fabrics 0");
    EXPECT_TRUE(window->ok) << window->text;
    EXPECT_EQ(pase->text, "pase established");
    // Three submissions get ids 1, 2 and 3; the last answered is the last submitted.
    EXPECT_EQ(controller.last_answered(), 3u);
}

}  // namespace
