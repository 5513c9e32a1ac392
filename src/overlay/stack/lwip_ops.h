/* One copy of lwIP, seen through a table of its entry points.
 *
 * lwIP keeps its whole state in globals, so one copy of it is one stack. The
 * build links several copies (each with its globals made private to it) so
 * that two nodes can live in one process, as the tests and benchmarks need;
 * each copy exports nothing but its table, named yl_ops_N. Code outside the
 * copy reaches lwIP only through a table, never by calling lwIP's functions
 * by name, and only from the one thread that owns that copy.
 *
 * Types and field-access macros (struct tcp_pcb, pbuf, tcp_sndbuf) are the
 * same for every copy, since every copy is built with one lwipopts.h. */
#ifndef YARVO_LWIP_OPS_H
#define YARVO_LWIP_OPS_H

#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ylOps {
  void (*init)(void);
  void (*check_timeouts)(void);
  u32_t (*timeouts_sleeptime)(void);

  struct netif* (*netif_add)(struct netif* netif, const ip4_addr_t* ipaddr, const ip4_addr_t* netmask,
                             const ip4_addr_t* gw, void* state, netif_init_fn init, netif_input_fn input);
  void (*netif_remove)(struct netif* netif);
  void (*netif_set_default)(struct netif* netif);
  void (*netif_set_up)(struct netif* netif);
  void (*netif_set_link_up)(struct netif* netif);
  void (*netif_ip6_addr_set)(struct netif* netif, s8_t addr_idx, const ip6_addr_t* addr6);
  void (*netif_ip6_addr_set_state)(struct netif* netif, s8_t addr_idx, u8_t state);
  err_t (*ip_input)(struct pbuf* p, struct netif* inp);

  struct pbuf* (*pbuf_alloc)(pbuf_layer l, u16_t length, pbuf_type type);
  u8_t (*pbuf_free)(struct pbuf* p);
  err_t (*pbuf_take)(struct pbuf* buf, const void* dataptr, u16_t len);
  u16_t (*pbuf_copy_partial)(const struct pbuf* p, void* dataptr, u16_t len, u16_t offset);

  struct tcp_pcb* (*tcp_new_ip_type)(u8_t type);
  void (*tcp_arg)(struct tcp_pcb* pcb, void* arg);
  void (*tcp_recv)(struct tcp_pcb* pcb, tcp_recv_fn recv);
  void (*tcp_sent)(struct tcp_pcb* pcb, tcp_sent_fn sent);
  void (*tcp_err)(struct tcp_pcb* pcb, tcp_err_fn err);
  void (*tcp_accept)(struct tcp_pcb* pcb, tcp_accept_fn accept);
  err_t (*tcp_bind)(struct tcp_pcb* pcb, const ip_addr_t* ipaddr, u16_t port);
  struct tcp_pcb* (*tcp_listen_with_backlog_and_err)(struct tcp_pcb* pcb, u8_t backlog, err_t* err);
  err_t (*tcp_connect)(struct tcp_pcb* pcb, const ip_addr_t* ipaddr, u16_t port, tcp_connected_fn connected);
  err_t (*tcp_write)(struct tcp_pcb* pcb, const void* dataptr, u16_t len, u8_t apiflags);
  err_t (*tcp_output)(struct tcp_pcb* pcb);
  void (*tcp_recved)(struct tcp_pcb* pcb, u16_t len);
  err_t (*tcp_shutdown)(struct tcp_pcb* pcb, int shut_rx, int shut_tx);
  err_t (*tcp_close)(struct tcp_pcb* pcb);
  void (*tcp_abort)(struct tcp_pcb* pcb);
  void (*tcp_backlog_delayed)(struct tcp_pcb* pcb);
  void (*tcp_backlog_accepted)(struct tcp_pcb* pcb);
  struct pbuf* (*pbuf_alloced_custom)(pbuf_layer l, u16_t length, pbuf_type type, struct pbuf_custom* p,
                                      void* payload_mem, u16_t payload_mem_len);
  /* Aborts every connection and closes every listener of this copy, so a
   * stack that ends leaves the copy as clean as it found it. */
  void (*reset)(void);
  /* The coordination service assigns the addresses once the stack runs. */
  void (*netif_set_ipaddr)(struct netif* netif, const ip4_addr_t* ipaddr);
};

#ifdef __cplusplus
}
#endif

#endif
