/* lwIP's operating-system objects as handles of the core runtime's. */
#ifndef OSTREL_LWIP_ARCH_SYS_ARCH_H
#define OSTREL_LWIP_ARCH_SYS_ARCH_H

#include <stddef.h>

/* Only declared, so lwIP's sources can hold the runtime's handles without seeing their layout. */
struct TekoSemaphore;
struct TekoMutex;
struct TekoMessageQueue;
struct TekoThread;

/* Each object wraps one handle so lwIP can pass its address; a null handle marks it invalid. */
typedef struct {
    struct TekoSemaphore* semaphore;
} sys_sem_t;

typedef struct {
    struct TekoMutex* mutex;
} sys_mutex_t;

typedef struct {
    struct TekoMessageQueue* queue;
} sys_mbox_t;

/* A thread is the runtime's handle itself. */
typedef struct TekoThread* sys_thread_t;
/* sys_arch_protect always returns 1 and sys_arch_unprotect ignores it, as the lock is one
   recursive mutex. */
typedef int sys_prot_t;

#define sys_sem_valid(sem) (((sem) != NULL) && ((sem)->semaphore != NULL))
/* Only nulls the handle and frees nothing, so free the object first. */
#define sys_sem_set_invalid(sem) \
    do {                         \
        if ((sem) != NULL) {     \
            (sem)->semaphore = NULL; \
        }                        \
    } while (0)
#define sys_mutex_valid(m) (((m) != NULL) && ((m)->mutex != NULL))
#define sys_mutex_set_invalid(m) \
    do {                         \
        if ((m) != NULL) {       \
            (m)->mutex = NULL;   \
        }                        \
    } while (0)
#define sys_mbox_valid(mbox) (((mbox) != NULL) && ((mbox)->queue != NULL))
#define sys_mbox_set_invalid(mbox) \
    do {                           \
        if ((mbox) != NULL) {      \
            (mbox)->queue = NULL;  \
        }                          \
    } while (0)

#endif /* OSTREL_LWIP_ARCH_SYS_ARCH_H */
