// lwIP's operating-system layer on the core runtime: the protection lock, mutexes, semaphores,
// mailboxes and threads. One tick is one millisecond.
#include "lwip_port.h"

#include "lwip/sys.h"

#include <cstdlib>
#include <cstring>

#include "lwip/err.h"
#include "lwip/stats.h"
#include "lwip/tcpip.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/message_queue.h"
#include "teko/core/mutex.h"
#include "teko/core/semaphore.h"
#include "teko/core/thread.h"
#include "teko_hal/random.h"

namespace {

constexpr const char* kTag = "Lwip";

TekoMutex* protection_mutex = nullptr;

struct LwipThread {
    TekoThread* thread;
    lwip_thread_fn function;
    void* argument;
};

void count_created(stats_syselem& element) {
    element.used++;
    if (element.used > element.max) {
        element.max = element.used;
    }
}

void count_freed(stats_syselem& element) {
    if (element.used > 0) {
        element.used--;
    }
}

int32_t lwip_thread_body(void* context) {
    auto* record = static_cast<LwipThread*>(context);
    record->function(record->argument);
    free(record);
    return 0;
}

// A thread cannot free itself while it runs; the reaper reports it stopped and it goes then.
void free_when_stopped(TekoThread* thread, TekoThreadState state, void* /*context*/) {
    if (state == TekoThreadStateStopped) {
        teko_thread_free(thread);
    }
}

}  // namespace

#if OSTREL_TARGET_SIM
// On the chip a reset re-initialises lwIP's variables; the simulator boots many devices in one
// process, so it puts them back by hand. The build moves every writable variable of lwIP's own
// sources into these two sections.
extern "C" {
extern char __start_lwip_state_data[];
extern char __stop_lwip_state_data[];
extern char __start_lwip_state_bss[];
extern char __stop_lwip_state_bss[];
}

namespace {

char* pristine_data = nullptr;

// Byte by byte and uninstrumented: the sanitizers guard the space between variables.
__attribute__((no_sanitize("address", "thread"))) void copy_bytes(volatile char* to,
                                                                  const volatile char* from,
                                                                  size_t size) {
    for (size_t i = 0; i < size; ++i) {
        to[i] = from[i];
    }
}

__attribute__((no_sanitize("address", "thread"))) void zero_bytes(volatile char* to, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        to[i] = 0;
    }
}

}  // namespace

void lwip_port_boot() {
    const size_t data_size = static_cast<size_t>(__stop_lwip_state_data - __start_lwip_state_data);
    if (pristine_data == nullptr) {
        // The first boot of the process: nothing has run yet, so this is the initial image. It
        // lives outside the firmware heap, which every boot resets. Sanitizer builds pad every
        // global with guard zones: with clang's AddressSanitizer lwIP's data is near 120 KiB.
        static char image[1 << 18];
        teko_check(data_size <= sizeof(image));
        pristine_data = image;
        copy_bytes(pristine_data, __start_lwip_state_data, data_size);
    } else {
        copy_bytes(__start_lwip_state_data, pristine_data, data_size);
    }
    zero_bytes(__start_lwip_state_bss,
               static_cast<size_t>(__stop_lwip_state_bss - __start_lwip_state_bss));
    protection_mutex = nullptr;
}
#else
void lwip_port_boot() {}
#endif

extern "C" {

void lwip_port_assert(const char* message, const char* file, int line) {
    TEKO_LOG_E(kTag, "Assertion \"%s\" failed at %s:%d", message, file, line);
    teko_crash("lwIP assertion failed");
}

uint32_t lwip_port_rand(void) {
    uint32_t value = 0;
    teko_hal_random_fill_buf(reinterpret_cast<uint8_t*>(&value), sizeof(value));
    return value;
}

void lwip_port_assert_core_locked(void) {
    // lwIP sets up its timers before the lock exists, while nothing else can run yet.
    if (!sys_mutex_valid(&lock_tcpip_core)) {
        return;
    }
    teko_check(teko_mutex_get_owner(lock_tcpip_core.mutex) == teko_thread_get_current_id());
}

void sys_init(void) {
    teko_check(protection_mutex == nullptr);
    protection_mutex = teko_mutex_alloc(TekoMutexTypeRecursive);
}

u32_t sys_now(void) {
    return teko_get_tick();
}

sys_prot_t sys_arch_protect(void) {
    teko_check(teko_mutex_acquire(protection_mutex, TekoWaitForever) == TekoStatusOk);
    return 1;
}

void sys_arch_unprotect(sys_prot_t /*previous*/) {
    teko_check(teko_mutex_release(protection_mutex) == TekoStatusOk);
}

// ---- mutexes ----
err_t sys_mutex_new(sys_mutex_t* mutex) {
    teko_check(mutex != nullptr && mutex->mutex == nullptr);
    mutex->mutex = teko_mutex_alloc(TekoMutexTypeNormal);
    count_created(lwip_stats.sys.mutex);
    return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t* mutex) {
    teko_check(teko_mutex_acquire(mutex->mutex, TekoWaitForever) == TekoStatusOk);
}

void sys_mutex_unlock(sys_mutex_t* mutex) {
    teko_check(teko_mutex_release(mutex->mutex) == TekoStatusOk);
}

void sys_mutex_free(sys_mutex_t* mutex) {
    teko_mutex_free(mutex->mutex);
    mutex->mutex = nullptr;
    count_freed(lwip_stats.sys.mutex);
}

// ---- semaphores (binary, as lwIP uses them) ----
err_t sys_sem_new(sys_sem_t* semaphore, u8_t count) {
    teko_check(semaphore != nullptr && semaphore->semaphore == nullptr);
    semaphore->semaphore = teko_semaphore_alloc(1, count > 0 ? 1 : 0);
    count_created(lwip_stats.sys.sem);
    return ERR_OK;
}

void sys_sem_signal(sys_sem_t* semaphore) {
    const TekoStatus status = teko_semaphore_release(semaphore->semaphore);
    // A binary semaphore that is already given stays given.
    teko_check(status == TekoStatusOk || status == TekoStatusErrorResource);
}

u32_t sys_arch_sem_wait(sys_sem_t* semaphore, u32_t timeout_ms) {
    const uint32_t timeout = timeout_ms == 0 ? TekoWaitForever : teko_ms_to_ticks(timeout_ms);
    const TekoStatus status = teko_semaphore_acquire(semaphore->semaphore, timeout);
    if (status == TekoStatusOk) {
        return 1;
    }
    teko_check(status == TekoStatusErrorTimeout || status == TekoStatusErrorResource);
    return SYS_ARCH_TIMEOUT;
}

void sys_sem_free(sys_sem_t* semaphore) {
    teko_semaphore_free(semaphore->semaphore);
    semaphore->semaphore = nullptr;
    count_freed(lwip_stats.sys.sem);
}

// ---- mailboxes ----
err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
    teko_check(mbox != nullptr && size > 0);
    mbox->queue = teko_message_queue_alloc(static_cast<uint32_t>(size), sizeof(void*));
    count_created(lwip_stats.sys.mbox);
    return ERR_OK;
}

void sys_mbox_post(sys_mbox_t* mbox, void* message) {
    teko_check(teko_message_queue_put(mbox->queue, &message, TekoWaitForever) == TekoStatusOk);
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* message) {
    if (teko_message_queue_put(mbox->queue, &message, 0) != TekoStatusOk) {
        lwip_stats.sys.mbox.err++;
        return ERR_MEM;
    }
    return ERR_OK;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* message) {
    return sys_mbox_trypost(mbox, message);
}

u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** message, u32_t timeout_ms) {
    void* received = nullptr;
    const uint32_t timeout = timeout_ms == 0 ? TekoWaitForever : teko_ms_to_ticks(timeout_ms);
    const TekoStatus status = teko_message_queue_get(mbox->queue, &received, timeout);
    if (status == TekoStatusOk) {
        if (message != nullptr) {
            *message = received;
        }
        return 1;
    }
    if (status == TekoStatusErrorTimeout || status == TekoStatusErrorResource) {
        if (message != nullptr) {
            *message = nullptr;
        }
        return SYS_ARCH_TIMEOUT;
    }
    teko_crash("sys_arch_mbox_fetch: unexpected error");
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** message) {
    void* received = nullptr;
    if (teko_message_queue_get(mbox->queue, &received, 0) != TekoStatusOk) {
        return SYS_MBOX_EMPTY;
    }
    if (message != nullptr) {
        *message = received;
    }
    return 0;
}

void sys_mbox_free(sys_mbox_t* mbox) {
    teko_message_queue_free(mbox->queue);
    mbox->queue = nullptr;
    count_freed(lwip_stats.sys.mbox);
}

// ---- threads ----
sys_thread_t sys_thread_new(const char* name, lwip_thread_fn function, void* argument,
                            int stack_size, int /*priority*/) {
    teko_check(function != nullptr && stack_size > 0);
    auto* record = static_cast<LwipThread*>(malloc(sizeof(LwipThread)));
    record->function = function;
    record->argument = argument;
    record->thread =
        teko_thread_alloc_ex(name, static_cast<size_t>(stack_size), lwip_thread_body, record);
    teko_thread_set_state_callback(record->thread, free_when_stopped, nullptr);
    TekoThread* thread = record->thread;
    teko_thread_start(thread);
    return thread;
}

}  // extern "C"
