/* Platform glue of the project's lwIP build: Linux, glibc, little or big endian as the host. */
#ifndef SARN_LWIP_ARCH_CC_H
#define SARN_LWIP_ARCH_CC_H

#include <endian.h>
#include <stdio.h>
#include <stdlib.h>

#if __BYTE_ORDER == __LITTLE_ENDIAN
#define BYTE_ORDER LITTLE_ENDIAN
#else
#define BYTE_ORDER BIG_ENDIAN
#endif

#define LWIP_TIMEVAL_PRIVATE 0

/* Initial sequence numbers and IPv6 fragment ids come from here: unpredictable, not rand(). */
#define LWIP_RAND() ((u32_t)arc4random())

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    printf x;                 \
  } while (0)

/* A broken invariant of the stack stops the process, as lwIP's own ports do. */
#define LWIP_PLATFORM_ASSERT(x)                                                    \
  do {                                                                             \
    fprintf(stderr, "lwIP assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); \
    fflush(stderr);                                                                \
    abort();                                                                       \
  } while (0)

#endif
