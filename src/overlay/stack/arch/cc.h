/* The compiler and platform glue lwIP asks for. */
#ifndef YARVO_LWIP_ARCH_CC_H
#define YARVO_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Defined by the node's C++ side; shared by every stack in the process. */
uint32_t yarvo_lwip_rand(void);
void yarvo_lwip_assert(const char* msg, const char* file, int line);
void yarvo_lwip_diag(const char* fmt, ...);
#ifdef __cplusplus
}
#endif

#define LWIP_RAND() yarvo_lwip_rand()
/* A broken lwIP invariant would corrupt the stack's memory if it went on. */
#define LWIP_PLATFORM_ASSERT(x) yarvo_lwip_assert((x), __FILE__, __LINE__)
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    yarvo_lwip_diag x;        \
  } while (0)
#define LWIP_ERR_T int
/* The C++ side also sees the system's htons and friends (through asio);
   lwIP's own code calls lwip_htons, so its macros of the usual names would
   only clash with the system's. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS

#endif
