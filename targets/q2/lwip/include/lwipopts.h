/* lwIP configuration of the local network stack: IPv6 only, on the core runtime's threads, with
 * the TCP/IP core lock and statistics for the netstat command. */
#ifndef OSTREL_LWIPOPTS_H
#define OSTREL_LWIPOPTS_H

#include <stdint.h>

/* ---- operating system ---- */
#define NO_SYS 0
#define SYS_LIGHTWEIGHT_PROT 1
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0
#define TCPIP_THREAD_NAME "LwipWorker"
#define TCPIP_THREAD_STACKSIZE 2048
#define TCPIP_THREAD_PRIO 16
#define TCPIP_MBOX_SIZE 6
#define DEFAULT_RAW_RECVMBOX_SIZE 6
#define DEFAULT_UDP_RECVMBOX_SIZE 6
#define DEFAULT_TCP_RECVMBOX_SIZE 6
#define DEFAULT_ACCEPTMBOX_SIZE 6
#define DEFAULT_THREAD_STACKSIZE 2048
#define LWIP_NETCONN_SEM_PER_THREAD 0

/* Interface changes must happen in the TCP/IP thread or under the core lock. */
#ifdef __cplusplus
extern "C" {
#endif
void lwip_port_assert_core_locked(void);
#ifdef __cplusplus
}
#endif
#define LWIP_ASSERT_CORE_LOCKED() lwip_port_assert_core_locked()

/* ---- memory ---- */
/* The heap is the firmware's own; the pools are static. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 0
#if UINTPTR_MAX > 0xFFFFFFFFu
#define MEM_ALIGNMENT 8
/* Reassembly keeps its bookkeeping in the fragment header, which 64-bit pointers outgrow. */
#define IPV6_FRAG_COPYHEADER 1
#else
#define MEM_ALIGNMENT 4
#endif
#define MEMP_NUM_RAW_PCB 2
#define MEMP_NUM_UDP_PCB 6
#define MEMP_NUM_TCP_PCB 6
#define MEMP_NUM_TCP_PCB_LISTEN 4
#define MEMP_NUM_TCP_SEG 16
#define MEMP_NUM_FRAG_PBUF 8
#define MEMP_NUM_NETBUF 4
#define MEMP_NUM_NETCONN 8
#define MEMP_NUM_TCPIP_MSG_API 8
#define MEMP_NUM_TCPIP_MSG_INPKT 8
#define MEMP_NUM_ND6_QUEUE 8
#define MEMP_NUM_REASSDATA 4
#define MEMP_NUM_MLD6_GROUP 6
#define MEMP_NUM_PBUF 16
#define PBUF_POOL_SIZE 16
#define PBUF_POOL_BUFSIZE 1536

/* ---- protocols ---- */
#define LWIP_IPV4 0
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 1
#define LWIP_ICMP 0
#define LWIP_IGMP 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_DNS 0
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_ALTCP 0
#define LWIP_NETCONN 1
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0
/* err_to_errno maps onto the C library's own numbers. */
#define LWIP_ERRNO_STDINCLUDE 1

#define LWIP_IPV6_NUM_ADDRESSES 5
#define LWIP_IPV6_AUTOCONFIG 1
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 1
#define LWIP_IPV6_MLD 1
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_DHCP6 0
#define LWIP_ND6_QUEUEING 1
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 1

#define TCP_MSS 1220
#define TCP_WND (4 * TCP_MSS)
#define TCP_SND_BUF (4 * TCP_MSS)
#define TCP_SND_QUEUELEN 16
#define TCP_LISTEN_BACKLOG 1

/* ---- interfaces ---- */
#define LWIP_NETIF_STATUS_CALLBACK 1
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_NETIF_HOSTNAME 0
#define LWIP_NETIF_TX_SINGLE_PBUF 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_SINGLE_NETIF 0

/* ---- statistics, read by netstat ---- */
#define LWIP_STATS 1
#define LWIP_STATS_DISPLAY 1
#define MEMP_STATS 1
#define MEM_STATS 1
#define SYS_STATS 1
#define LINK_STATS 1
#define IP6_STATS 1
#define ICMP6_STATS 1
#define ND6_STATS 1
#define MLD6_STATS 1
#define IP6_FRAG_STATS 1
#define TCP_STATS 1
#define UDP_STATS 1


#endif /* OSTREL_LWIPOPTS_H */
