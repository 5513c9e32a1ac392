/* lwIP's configuration for the overlay node's userspace TCP/IP stack.
 *
 * One stack per node, owned by the node's own thread (no operating-system
 * layer), with one point-to-point interface whose packets go to and come
 * from the WireGuard layer. Only what the node needs is compiled in: every
 * feature left out is code a peer inside the tunnel cannot reach. */
#ifndef YARVO_LWIPOPTS_H
#define YARVO_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_ALTCP 0

/* Heap and pools come from the C library: many connections at 512 KiB of
 * send buffer each do not fit fixed pools, and ASan then sees lwIP's memory. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_SINGLE_NETIF 1
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0
#define IP_FORWARD 0
#define LWIP_IPV6_FORWARD 0
/* Nothing we send is larger than the tunnel's MTU, and reassembly buffers
 * are memory an attacker inside the tunnel could hold on to. */
#define IP_REASSEMBLY 0
#define IP_FRAG 0
#define LWIP_IPV6_REASS 0
#define LWIP_IPV6_FRAG 0
#define IP_DEFAULT_TTL 64
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_RAW 0
#define LWIP_UDP 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_ND6_ALLOW_RA_UPDATES 0
#define LWIP_ND6_QUEUEING 0
/* The overlay addresses are assigned, never contested: no DAD wait. */
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0

/* TCP sized for a long fat tunnel: 512 KiB windows with window scaling. The
 * MSS fits IPv4 in the tunnel's 1280-byte MTU; lwIP lowers it for IPv6. */
#define LWIP_TCP 1
/* glibc's netinet/tcp.h has a TCP_MSS of its own, for another purpose. */
#undef TCP_MSS
#define TCP_MSS 1240
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 4
#define TCP_WND (512 * 1024)
#define TCP_SND_BUF (512 * 1024)
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / TCP_MSS)
/* lwIP leaves fast recovery on the first new ACK, so a second loss in one
 * window waits for the retransmission timer, whose unit is two timer
 * intervals and whose floor is about three units. With the stock 250 ms
 * that is 1.5 s per such window and 2 % loss in the tunnel cut a stream to
 * about 130 KB/s; at 25 ms it is 150 ms. The retransmission backoff doubles
 * up to 128 units, so giving up still takes over a minute. */
#define TCP_TMR_INTERVAL 25
#define MEMP_NUM_TCP_SEG TCP_SND_QUEUELEN
#define TCP_SNDLOWAT (32 * 1024)
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES TCP_WND
#define TCP_OOSEQ_MAX_PBUFS 1024
#define LWIP_TCP_SACK_OUT 1
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 32
#define LWIP_TCP_KEEPALIVE 1
#define LWIP_CALLBACK_API 1
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1
#define MEMP_NUM_TCP_PCB 1024
#define MEMP_NUM_TCP_PCB_LISTEN 16

/* One contiguous buffer per outgoing segment, copied out once. */
#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define LWIP_CHECKSUM_ON_COPY 1
#define PBUF_LINK_HLEN 0
#define PBUF_LINK_ENCAPSULATION_HLEN 0
#define PBUF_POOL_BUFSIZE 1536
/* Packets from the tunnel are handed to lwIP in their own buffers, uncopied. */
#define LWIP_SUPPORT_CUSTOM_PBUF 1

#define LWIP_STATS 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

#define LWIP_HOOK_FILENAME "lwip_hooks.h"

#endif
