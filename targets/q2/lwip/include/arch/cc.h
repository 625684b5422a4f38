/* Compiler and platform glue of lwIP: the core runtime's checks, random numbers and formatted
 * output. */
#ifndef OSTREL_LWIP_ARCH_CC_H
#define OSTREL_LWIP_ARCH_CC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void lwip_port_assert(const char* message, const char* file, int line);
uint32_t lwip_port_rand(void);

#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_ASSERT(message) lwip_port_assert((message), __FILE__, __LINE__)
#define LWIP_PLATFORM_DIAG(message) \
    do {                            \
    } while (0)
#define LWIP_RAND() lwip_port_rand()

#endif /* OSTREL_LWIP_ARCH_CC_H */
