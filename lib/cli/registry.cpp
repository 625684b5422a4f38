/*
 * Keeps commands in a name-ordered map behind a recursive mutex. Adding builds the entry,
 * including an Exclusive command's run semaphore, before taking the lock, then inserts it or
 * overwrites an existing entry. A replaced semaphore moves to a retired list rather than being
 * freed, and both kinds are freed together when the registry is freed. Lookups copy the entry out
 * under the lock, so callers keep no pointer into the map.
 */
#include "cli/registry.h"

#include <cstring>
#include <vector>

#include "teko/core/check.h"
#include "teko/core/mutex.h"
#include "teko/core/semaphore.h"
#include "teko/core/string.h"

struct CliRegistry {
    CliRegistryCommandTree commands;
    TekoMutex* mutex;
    // Run semaphores of replaced commands: a shell may have looked the old definition up and still
    // hold its semaphore, so they live as long as the registry.
    std::vector<TekoSemaphore*, teko::HeapAllocator<TekoSemaphore*>> retired_semaphores;
};

CliRegistry* cli_registry_alloc() {
    auto* registry = teko::heap_new<CliRegistry>();
    registry->mutex = teko_mutex_alloc(TekoMutexTypeRecursive);
    return registry;
}

void cli_registry_free(CliRegistry* registry) {
    teko_check(registry != nullptr);
    // Waits until no other thread holds the lock before the mutex is freed.
    teko_check(teko_mutex_acquire(registry->mutex, TekoWaitForever) == TekoStatusOk);
    teko_mutex_free(registry->mutex);
    // Semaphores of the commands currently defined; the retired ones follow.
    for (auto& [name, command] : registry->commands) {
        if (command.run_semaphore != nullptr) {
            teko_semaphore_free(command.run_semaphore);
        }
    }
    registry->commands.clear();
    for (TekoSemaphore* semaphore : registry->retired_semaphores) {
        teko_semaphore_free(semaphore);
    }
    teko::heap_delete(registry);
}

void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context) {
    cli_registry_add_command_ex(registry, name, flags, callback, context,
                                kCliRegistryDefaultStackSize);
}

void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context,
                                 size_t stack_size) {
    teko_check(registry != nullptr);
    teko_check(name != nullptr);
    teko_check(callback != nullptr);
    // Running in the shell thread while also taking the pipe directly is refused.
    teko_check(
        !((flags & CliCommandFlagUseShellThread) && (flags & CliCommandFlagDontAttachStdio)));
    teko_check(strchr(name, ' ') == nullptr);

    // The semaphore is created outside the lock; the test sees it start with a count of 1.
    CliRegistryCommand command = {
        .context = context,
        .execute_callback = callback,
        .flags = flags,
        .stack_depth = stack_size,
        .run_semaphore = (flags & CliCommandFlagExclusive) ? teko_semaphore_alloc(1, 1) : nullptr,
    };

    cli_registry_lock(registry);
    // try_emplace inserts only when the name is absent; otherwise `entry` points at the existing
    // command.
    auto [entry, inserted] = registry->commands.try_emplace(CliRegistryName(name), command);
    if (!inserted) {
        if (entry->second.run_semaphore != nullptr) {
            registry->retired_semaphores.push_back(entry->second.run_semaphore);
        }
        // The whole entry is overwritten, so a non-Exclusive replacement leaves run_semaphore
        // null.
        entry->second = command;
    }
    cli_registry_unlock(registry);
}

bool cli_registry_get_command(CliRegistry* registry, const TekoString* name,
                              CliRegistryCommand* result) {
    teko_check(registry != nullptr);
    teko_check(name != nullptr);
    teko_check(result != nullptr);
    cli_registry_lock(registry);
    // std::less<> lets the map compare the string_view directly, so no CliRegistryName is built
    // for a lookup.
    const std::string_view key(teko_string_get_cstr(name), teko_string_size(name));
    auto found = registry->commands.find(key);
    const bool is_found = found != registry->commands.end();
    if (is_found) {
        *result = found->second;
    }
    cli_registry_unlock(registry);
    return is_found;
}

void cli_registry_lock(CliRegistry* registry) {
    teko_check(registry != nullptr);
    // A recursive mutex lets the thread that holds it lock again, as a lookup during iteration
    // does.
    teko_check(teko_mutex_acquire(registry->mutex, TekoWaitForever) == TekoStatusOk);
}

void cli_registry_unlock(CliRegistry* registry) {
    teko_check(registry != nullptr);
    teko_check(teko_mutex_release(registry->mutex) == TekoStatusOk);
}

CliRegistryCommandTree* cli_registry_get_commands(CliRegistry* registry) {
    teko_check(registry != nullptr);
    return &registry->commands;
}
