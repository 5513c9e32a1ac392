/* lwIP's hooks, included by its sources only. */
#ifndef YARVO_LWIP_HOOKS_H
#define YARVO_LWIP_HOOKS_H

#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif
/* Initial sequence numbers as RFC 6528 has them: a keyed hash of the
 * connection's four values plus a clock, so an observer cannot guess the
 * next connection's numbers from the last one. */
u32_t yarvo_lwip_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip, u16_t remote_port);
#ifdef __cplusplus
}
#endif

#define LWIP_HOOK_TCP_ISN yarvo_lwip_isn

#endif
