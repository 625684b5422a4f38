/*
 * Brings the firmware up. It logs the version banner and the boot mode, starts each entry of the
 * generated service table as a service thread tagged with its app id, and then launches each start
 * hook in its own thread. ostrel_init waits for neither services nor hooks, so the hooks may
 * finish in any order. Each hook thread frees itself through a state callback once it has stopped.
 */
#include "teko/ostrel.h"

#include "teko/applications.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/thread.h"
#include "teko_hal/platform.h"

namespace {

constexpr const char* kTag = "Ostrel";
constexpr const char* kStartupTag = "SvcStartup";
constexpr const char* kHookThreadName = "Hook thread";

void run_service(const OstrelInternalApplication& service) {
    TEKO_LOG_D(kStartupTag, "Starting service %s", service.name);
    // A service thread must not return; if it does, the system halts, as the tests expect.
    TekoThread* thread =
        teko_thread_alloc_service(service.name, service.stack_size, service.app, nullptr);
    teko_thread_set_appid(thread, service.appid);
    teko_thread_start(thread);
}

void run_all_services() {
    TEKO_LOG_I(kStartupTag, "Starting %d services", static_cast<int>(OSTREL_SERVICES_COUNT));
    for (size_t i = 0; i < OSTREL_SERVICES_COUNT; ++i) {
        run_service(OSTREL_SERVICES[i]);
    }
}

// The context is the hook's row in the constant table.
int32_t startup_hook_thread_callback(void* context) {
    static_cast<const OstrelInternalOnStartHook*>(context)->callback();
    return 0;
}

// Runs in the reaper once the hook's task is gone, so nothing uses the thread any more.
void startup_hook_thread_state_callback(TekoThread* thread, TekoThreadState state,
                                        void* /*context*/) {
    teko_assert(thread != nullptr);
    // Other states are ignored, so the thread is freed exactly once, on stop.
    if (state == TekoThreadStateStopped) {
        teko_thread_free(thread);
    }
}

void run_startup_hook(const OstrelInternalOnStartHook& hook) {
    TekoThread* thread =
        teko_thread_alloc_ex(kHookThreadName, hook.stack_size, startup_hook_thread_callback,
                             const_cast<OstrelInternalOnStartHook*>(&hook));
    teko_thread_set_state_callback(thread, startup_hook_thread_state_callback, nullptr);
    teko_thread_start(thread);
}

void run_all_startup_hooks() {
    TEKO_LOG_I(kStartupTag, "Running %d startup hooks",
               static_cast<int>(OSTREL_ON_SYSTEM_START_COUNT));
    for (size_t i = 0; i < OSTREL_ON_SYSTEM_START_COUNT; ++i) {
        run_startup_hook(OSTREL_ON_SYSTEM_START[i]);
    }
}

}  // namespace

void ostrel_print_version(const char* target, const Version* version) {
    // A missing record logs a one-line notice instead of the banner.
    if (version == nullptr) {
        TEKO_LOG_I(kTag, "No build info for %s", target);
        return;
    }
    // The dirty flag appends " (dirty)" after the branch number.
    TEKO_LOG_I(kTag,
               "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s"
               "\r\n\tGit Branch:\t\t%s",
               target, version_get_version(version), version_get_builddate(version),
               version_get_githash(version), version_get_gitbranchnum(version),
               version_get_dirty_flag(version) ? " (dirty)" : "", version_get_gitbranch(version));
}

void ostrel_init_services() {
    // Every service is started before any hook thread exists.
    run_all_services();
    run_all_startup_hooks();
}

void ostrel_init() {
    ostrel_print_version("Firmware", version_get());
    TEKO_LOG_I(kTag, "Boot mode %d", static_cast<int>(teko_hal_nvm_get_boot_mode()));
    ostrel_init_services();
    TEKO_LOG_I(kTag, "Startup complete");
}
