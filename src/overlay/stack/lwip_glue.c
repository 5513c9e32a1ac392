/* The table of one lwIP copy. Built once per copy, together with lwIP's own
 * sources; the build then renames yl_ops to yl_ops_N. */
#include "lwip_ops.h"
#include "lwip/priv/tcp_priv.h"

static void reset(void) {
  while (tcp_active_pcbs) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
  while (tcp_bound_pcbs) tcp_close(tcp_bound_pcbs);
  while (tcp_listen_pcbs.pcbs) tcp_close(tcp_listen_pcbs.pcbs);
}

const struct ylOps yl_ops = {
    lwip_init,
    sys_check_timeouts,
    sys_timeouts_sleeptime,
    netif_add,
    netif_remove,
    netif_set_default,
    netif_set_up,
    netif_set_link_up,
    netif_ip6_addr_set,
    netif_ip6_addr_set_state,
    ip_input,
    pbuf_alloc,
    pbuf_free,
    pbuf_take,
    pbuf_copy_partial,
    tcp_new_ip_type,
    tcp_arg,
    tcp_recv,
    tcp_sent,
    tcp_err,
    tcp_accept,
    tcp_bind,
    tcp_listen_with_backlog_and_err,
    tcp_connect,
    tcp_write,
    tcp_output,
    tcp_recved,
    tcp_shutdown,
    tcp_close,
    tcp_abort,
    tcp_backlog_delayed,
    tcp_backlog_accepted,
    pbuf_alloced_custom,
    reset,
    netif_set_ipaddr,
};
