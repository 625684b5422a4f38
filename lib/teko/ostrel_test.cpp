/*
 * Tests ostrel start-up against tables generated from a test application list whose entries are
 * the functions defined below. Each test runs its code in a simulated thread through run_in_thread
 * and then checks the returned stop reason, the log text and the globals written by the services
 * and hooks. The globals are reset at the start of each test because these entries run in every
 * test that starts services.
 */
#include "teko/ostrel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "teko/applications.h"
#include "teko/core/log.h"
#include "teko/core/thread.h"
#include "teko/core/thread_list.h"
#include "teko/testing/harness.h"

// The applications of ostrel_test_applications.list.
namespace {

// Chooses whether test_service_quick returns, which halts the system, or blocks.
bool quick_should_return = false;
std::string quick_appid;
std::vector<std::string> hook_events;

// Keeps a service alive, since returning from a service thread halts the system.
[[noreturn]] void wait_for_ever() {
    for (;;) {
        teko_delay_tick(1000000);
    }
}

}  // namespace

// These have external linkage so that the generated tables can name them.
int32_t test_service_quick(void* /*context*/) {
    quick_appid = teko_thread_get_appid(teko_thread_get_current_id());
    if (quick_should_return) {
        return 0;
    }
    wait_for_ever();
}

int32_t test_service_slow(void* /*context*/) {
    teko_delay_ms(100);
    TEKO_LOG_I("Slow", "ready");
    wait_for_ever();
}

void test_hook_first() {
    // Passing nullptr names the current task, which shows that the hook runs in its own "Hook
    // thread".
    hook_events.push_back(std::string("first in ") + kernel_task_name(nullptr));
    // This delay lets the second hook finish before the first, which proves the hooks run
    // concurrently.
    teko_delay_ms(50);
    hook_events.push_back("first done");
}

void test_hook_second() {
    hook_events.push_back("second done");
}

void test_command(PipeSide* /*pipe*/, TekoString* /*args*/, void* /*context*/) {}

namespace {

using teko::testing::run_in_thread;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// True when `parts` occur in `text` in this order.
bool in_order(const std::string& text, const std::vector<std::string>& parts) {
    // `at` moves past each match, so for the text "abc" the parts {"a","c"} pass, while {"c","a"}
    // fail on "a".
    size_t at = 0;
    for (const auto& part : parts) {
        at = text.find(part, at);
        if (at == std::string::npos) {
            ADD_FAILURE() << "missing or out of order: " << part;
            return false;
        }
        at += part.size();
    }
    return true;
}

size_t hook_threads_listed() {
    TekoThreadList* list = teko_thread_list_alloc();
    teko_thread_enumerate(list);
    size_t count = 0;
    for (size_t i = 0; i < teko_thread_list_size(list); ++i) {
        // The bool comparison adds 1 for each thread named like a hook thread.
        count += std::string(teko_thread_list_get_at(list, i)->name) == "Hook thread";
    }
    teko_thread_list_free(list);
    return count;
}

TEST(OstrelTest, TablesComeFromTheApplicationList) {
    ASSERT_EQ(OSTREL_SERVICES_COUNT, 2u);
    EXPECT_EQ(OSTREL_SERVICES[0].app, test_service_quick);
    EXPECT_STREQ(OSTREL_SERVICES[0].name, "QuickSrv");
    EXPECT_STREQ(OSTREL_SERVICES[0].appid, "quick");
    EXPECT_EQ(OSTREL_SERVICES[0].stack_size, 1024u);
    EXPECT_EQ(OSTREL_SERVICES[1].app, test_service_slow);
    EXPECT_EQ(OSTREL_SERVICES[1].stack_size, 2048u);
    ASSERT_EQ(OSTREL_ON_SYSTEM_START_COUNT, 2u);
    EXPECT_EQ(OSTREL_ON_SYSTEM_START[0].callback, test_hook_first);
    EXPECT_EQ(OSTREL_ON_SYSTEM_START[1].callback, test_hook_second);
    EXPECT_EQ(OSTREL_ON_SYSTEM_START[1].stack_size, 512u);
    ASSERT_EQ(OSTREL_CLI_COMMANDS_COUNT, 1u);
    EXPECT_EQ(OSTREL_CLI_COMMANDS[0].callback, test_command);
    EXPECT_STREQ(OSTREL_CLI_COMMANDS[0].name, "test");
    EXPECT_EQ(OSTREL_CLI_COMMANDS[0].stack_size, 4096u);
    // The flag enum is opaque here, so it is compared as its underlying value.
    EXPECT_EQ(static_cast<int>(OSTREL_CLI_COMMANDS[0].flags), 4);
}

TEST(OstrelTest, StartUpStartsServicesThenHooksAndDoesNotWaitForThem) {
    quick_should_return = false;
    quick_appid.clear();
    hook_events.clear();
    // hook_threads_after starts at 1 so that the test fails if the lambda never reaches its
    // assignment.
    size_t hook_threads_while_running = 0, hook_threads_after = 1;
    const auto run = run_in_thread([&] {
        ostrel_init();
        // The hook threads are listed as soon as they are started, before either runs.
        hook_threads_while_running = hook_threads_listed();
        teko_delay_ms(200);
        hook_threads_after = hook_threads_listed();
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    // Each log line starts with the tick count, followed by the level's colour code and the tag.
    const std::string info = " \x1b[0;32m[I]";
    const std::string debug = " \x1b[0;34m[D]";
    EXPECT_TRUE(
        in_order(run.log, {
                              "0" + info + "[Ostrel] \x1b[0m\r\n\tFirmware version:\t",
                              "0" + info + "[Ostrel] \x1b[0mBoot mode 0\r\n",
                              "0" + info + "[SvcStartup] \x1b[0mStarting 2 services\r\n",
                              "0" + debug + "[SvcStartup] \x1b[0mStarting service QuickSrv\r\n",
                              "0" + debug + "[SvcStartup] \x1b[0mStarting service SlowSrv\r\n",
                              "0" + info + "[SvcStartup] \x1b[0mRunning 2 startup hooks\r\n",
                              "0" + info + "[Ostrel] \x1b[0mStartup complete\r\n",
                              "101" + info + "[Slow] \x1b[0mready\r\n",
                          }));
    EXPECT_EQ(quick_appid, "quick");
    // The second hook ends while the first still waits; both run in their own "Hook thread".
    EXPECT_THAT(hook_events, ElementsAre("first in Hook thread", "second done", "first done"));
    EXPECT_EQ(hook_threads_while_running, 2u);  // neither has run yet
    EXPECT_EQ(hook_threads_after, 0u);          // freed by their state callback once reaped
}

TEST(OstrelTest, AServiceThatReturnsStopsTheSystem) {
    quick_should_return = true;
    const auto run = run_in_thread([] {
        ostrel_init_services();
        teko_delay_ms(10);
    });
    // This is reset so that later tests get a blocking quick service again.
    quick_should_return = false;
    EXPECT_EQ(run.reason, sim::StopReason::kHalted);
    EXPECT_EQ(run.halt_message, "Service threads MUST NOT return");
    EXPECT_THAT(run.log, HasSubstr("[CRASH][QuickSrv] Service threads MUST NOT return"));
}

struct BannerCase {
    bool dirty;
    const char* commit_tail;  // after the branch number
};

TEST(OstrelTest, BannerShowsTheRecordAndADirtyMark) {
    const BannerCase cases[] = {{false, ")"}, {true, ") (dirty)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dirty);
        // The banner shows the record's version, build date, hash, branch number and branch; the
        // other fields are not checked.
        const Version record = {0xBE40, 1, 1,       "0badcafe", "feature", "2024-02-29",
                                "r7",   2, c.dirty, "Official", ""};
        const auto run = run_in_thread([&] {
            // The delay makes both lines carry tick 3, which ties them to this run.
            teko_delay_tick(3);
            ostrel_print_version("Firmware", &record);
            ostrel_print_version("Bootloader", nullptr);
        });
        ASSERT_EQ(run.reason, sim::StopReason::kCondition);
        // Only the tail after the branch number depends on the dirty flag.
        EXPECT_THAT(run.log, HasSubstr(std::string("3 \x1b[0;32m[I][Ostrel] \x1b[0m"
                                                   "\r\n\tFirmware version:\tr7"
                                                   "\r\n\tBuild date:\t\t2024-02-29"
                                                   "\r\n\tGit Commit:\t\t0badcafe (0") +
                                       c.commit_tail + "\r\n\tGit Branch:\t\tfeature\r\n"));
        EXPECT_THAT(run.log,
                    HasSubstr("3 \x1b[0;32m[I][Ostrel] \x1b[0mNo build info for Bootloader\r\n"));
    }
}

}  // namespace
