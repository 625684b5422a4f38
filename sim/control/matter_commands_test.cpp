/*
 * Drives the matter command through CommandSet::execute with no simulation running, so each
 * accepted request only gets its id and stays pending, while each malformed line must get a reply
 * starting with error:.
 */
#include <gtest/gtest.h>

#include "control/matter_commands.h"

namespace {

// Without a running simulation requests stay queued: the replies show the parsing.
TEST(MatterCommandsTest, RequestsAreQueuedAndBadArgumentsRejected) {
    matter_sim::Controller controller;
    control::CommandSet commands;
    control::add_matter_commands(commands, controller);
    EXPECT_EQ(commands.execute("matter result"), "error: no request answered yet");
    // Request ids start at 1 and grow by one per accepted request, so these three submissions get
    // 1, 2 and 3.
    EXPECT_EQ(commands.execute("matter pase 20202021"), "ok request 1");
    EXPECT_EQ(commands.execute("matter result 1"), "ok 1 pending");
    EXPECT_EQ(commands.execute("matter complete living room"), "ok request 2");
    EXPECT_EQ(commands.execute("matter read 1 0x6 0"), "ok request 3");
    const char* rejected[] = {
        "matter",
        "matter pase",
        "matter pase 123456789",
        "matter pase -1",
        "matter window 0",
        "matter window 901",
        "matter arm x",
        "matter startup 3",
        "matter read 1 6",
        "matter read 1 6 0x1g",
        "matter remove 0",
        "matter remove 255",
        "matter identify 65536",
        "matter on 1",
        "matter result x",
        "matter fly",
    };
    for (const char* line : rejected) {
        // rfind at position 0 only checks that the reply starts with error:, whatever text
        // follows.
        EXPECT_EQ(commands.execute(line).rfind("error:", 0), 0u) << line;
    }
    EXPECT_FALSE(controller.ready());
}

}  // namespace
