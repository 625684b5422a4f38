/*
 * Tests for the registry, each run on its own thread through run_in_thread and judged by
 * expect_completed or expect_crash. The lookup and names helpers wrap a lookup by C string and a
 * locked walk of the map, and the tests check ordering, copy-out, replacement, Exclusive
 * semaphores, nested locking and the checks that reject bad definitions.
 */
#include "cli/registry.h"

#include <string>
#include <vector>

#include "cli_test/support.h"
#include "teko/core/semaphore.h"
#include "teko/core/string.h"

namespace {

using cli_test::expect_completed;
using cli_test::expect_crash;
using cli_test::kCheckFailed;
using cli_test::TestThread;
using teko::testing::run_in_thread;

// Two distinct callbacks, so a test can tell which definition is stored.
void first(PipeSide*, TekoString*, void*) {}
void second(PipeSide*, TekoString*, void*) {}

bool lookup(CliRegistry* registry, const char* name, CliRegistryCommand* result) {
    TekoString* key = teko_string_alloc_set_str(name);
    const bool found = cli_registry_get_command(registry, key, result);
    teko_string_free(key);
    return found;
}

// Collects the names under the lock, in the map's order.
std::vector<std::string> names(CliRegistry* registry) {
    std::vector<std::string> result;
    cli_registry_lock(registry);
    for (const auto& [name, command] : *cli_registry_get_commands(registry)) {
        result.emplace_back(name.c_str());
    }
    cli_registry_unlock(registry);
    return result;
}

TEST(CliRegistryTest, StoresCommandsInByteOrderAndCopiesThemOut) {
    expect_completed(run_in_thread([] {
        CliRegistry* registry = cli_registry_alloc();
        int context = 0;
        cli_registry_add_command(registry, "top", CliCommandFlagDefault, first, &context);
        cli_registry_add_command_ex(registry, "free_blocks", CliCommandFlagDontAttachStdio, second,
                                    nullptr, 2048);
        cli_registry_add_command(registry, "free", CliCommandFlagDefault, first, nullptr);
        cli_registry_add_command(registry, "?", CliCommandFlagUseShellThread, first, nullptr);
        // Byte order puts "?" (0x3F) before any lowercase letter, and "free" before "free_blocks"
        // because a prefix sorts first.
        EXPECT_EQ(names(registry), (std::vector<std::string>{"?", "free", "free_blocks", "top"}));

        CliRegistryCommand command{};
        ASSERT_TRUE(lookup(registry, "top", &command));
        EXPECT_EQ(command.execute_callback, first);
        EXPECT_EQ(command.context, &context);
        // cli_registry_add_command passes kCliRegistryDefaultStackSize.
        EXPECT_EQ(command.stack_depth, 4096u);
        EXPECT_EQ(command.run_semaphore, nullptr);
        ASSERT_TRUE(lookup(registry, "free_blocks", &command));
        EXPECT_EQ(command.flags, CliCommandFlagDontAttachStdio);
        EXPECT_EQ(command.stack_depth, 2048u);

        // A value that no lookup would write shows that a miss leaves `result` alone.
        CliRegistryCommand untouched{};
        untouched.stack_depth = 77;
        // Names match whole: a prefix of a stored name is not found.
        EXPECT_FALSE(lookup(registry, "fre", &untouched));
        EXPECT_FALSE(lookup(registry, "", &untouched));
        EXPECT_EQ(untouched.stack_depth, 77u);
        cli_registry_free(registry);
    }));
}

TEST(CliRegistryTest, AddingANameTwiceKeepsTheSecondDefinition) {
    expect_completed(run_in_thread([] {
        CliRegistry* registry = cli_registry_alloc();
        // The Exclusive definition's semaphore is retired when the second definition replaces it.
        cli_registry_add_command(registry, "echo", CliCommandFlagExclusive, first, nullptr);
        cli_registry_add_command_ex(registry, "echo", CliCommandFlagDefault, second, nullptr, 1024);
        CliRegistryCommand command{};
        ASSERT_TRUE(lookup(registry, "echo", &command));
        EXPECT_EQ(command.execute_callback, second);
        EXPECT_EQ(command.stack_depth, 1024u);
        EXPECT_EQ(command.run_semaphore, nullptr);
        EXPECT_EQ(names(registry).size(), 1u);
        cli_registry_free(registry);
    }));
}

TEST(CliRegistryTest, ExclusiveCommandsCarryAFreeRunSemaphore) {
    expect_completed(run_in_thread([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "crypto", CliCommandFlagExclusive, first, nullptr);
        CliRegistryCommand command{};
        ASSERT_TRUE(lookup(registry, "crypto", &command));
        ASSERT_NE(command.run_semaphore, nullptr);
        // A count of 1 means no instance is running.
        EXPECT_EQ(teko_semaphore_get_count(command.run_semaphore), 1u);
        cli_registry_free(registry);
    }));
}

TEST(CliRegistryTest, ALookupWorksWhileTheSameThreadIterates) {
    expect_completed(run_in_thread([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "a", CliCommandFlagDefault, first, nullptr);
        // The test thread holds the lock across the lookup below, which locks again on the same
        // thread.
        cli_registry_lock(registry);
        CliRegistryCommand command{};
        EXPECT_TRUE(lookup(registry, "a", &command));
        // Another thread waits for the walk to end.
        bool added = false;
        // The adder blocks on the registry lock until the test thread unlocks it.
        TestThread adder("Adder", [&] {
            cli_registry_add_command(registry, "b", CliCommandFlagDefault, first, nullptr);
            added = true;
        });
        // Gives the adder time to reach the lock; `added` is still false because the lock is held.
        teko_delay_ms(5);
        EXPECT_FALSE(added);
        cli_registry_unlock(registry);
        // After the unlock the adder can finish, so joining it sees `added` set.
        adder.join();
        EXPECT_TRUE(added);
        cli_registry_free(registry);
    }));
}

// Each case must end its thread through a failed teko_check rather than complete.
TEST(CliRegistryTest, InvalidDefinitionsFailAChecks) {
    struct Case {
        const char* name;
        void (*add)(CliRegistry* registry);
    };
    const Case cases[] = {
        {"space in the name",
         [](CliRegistry* r) {
             cli_registry_add_command(r, "free blocks", CliCommandFlagDefault, first, nullptr);
         }},
        {"shell thread without stdio",
         [](CliRegistry* r) {
             cli_registry_add_command(r, "x",
                                      CliCommandFlagUseShellThread | CliCommandFlagDontAttachStdio,
                                      first, nullptr);
         }},
        {"null name",
         [](CliRegistry* r) {
             cli_registry_add_command(r, nullptr, CliCommandFlagDefault, first, nullptr);
         }},
        {"null callback",
         [](CliRegistry* r) {
             cli_registry_add_command(r, "x", CliCommandFlagDefault, nullptr, nullptr);
         }},
        {"null registry",
         [](CliRegistry*) {
             cli_registry_add_command(nullptr, "x", CliCommandFlagDefault, first, nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The registry is allocated inside the thread whose crash is expected.
        expect_crash(run_in_thread([&c] { c.add(cli_registry_alloc()); }), kCheckFailed);
    }
}

}  // namespace
