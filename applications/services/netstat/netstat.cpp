// The `netstat` command: the local IPv6 stack's TCP and UDP endpoints, or the use of its memory
// pools, read under the TCP/IP core lock and printed with line clearing so that it can refresh in
// place.
#include "netstat/netstat.h"

#include <cstdio>

#include "cli/cli.h"
#include "lwip/ip_addr.h"
#include "lwip/memp.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/stats.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "teko/core/string.h"
#include "teko/core/thread.h"

namespace {

// Continuous mode waits this long for an interrupt between refreshes.
constexpr uint32_t kRefreshMs = 1000;
// Room for the address text plus the colon and a port of up to five digits.
constexpr size_t kAddressTextSize = IP6ADDR_STRLEN_MAX + 8;

// Indexed by lwIP's TCP state value, so the order must match its states from CLOSED to TIME-WAIT.
const char* const kTcpStateNames[] = {
    "CLOSED",     "LISTEN",     "SYN-SENT", "SYN-RECEIVED", "ESTABLISHED", "FIN-WAIT-1",
    "FIN-WAIT-2", "CLOSE-WAIT", "CLOSING",  "LAST-ACK",     "TIME-WAIT",
};

// Values past the table print UNKNOWN.
const char* tcp_state_name(unsigned state) {
    return state < sizeof(kTcpStateNames) / sizeof(kTcpStateNames[0]) ? kTcpStateNames[state]
                                                                      : "UNKNOWN";
}

void print_usage() {
    printf("Usage: netstat [options]\r\n");
    printf("Print network stack state.\r\n");
    printf("Options:\r\n");
    printf("  -c, --continuous    Continuous output mode (refresh every 1s)\r\n");
    printf("  -s, --stats         Show lwIP buffer statistics\r\n");
    printf("  -h, --help          Show this help message\r\n");
}

// False (after printing why) when a word is not an option.
bool parse_arguments(TekoString* args, NetstatCliArguments* arguments) {
    TekoString* word = teko_string_alloc();
    bool known = true;
    while (known && args_read_string_and_trim(args, word)) {
        if (teko_string_equal_str(word, "-c") || teko_string_equal_str(word, "--continuous")) {
            arguments->continuous = true;
        } else if (teko_string_equal_str(word, "-s") || teko_string_equal_str(word, "--stats")) {
            arguments->stats = true;
        } else if (teko_string_equal_str(word, "-h") || teko_string_equal_str(word, "--help")) {
            arguments->help = true;
        } else {
            printf("Unknown argument: %s\r\n", teko_string_get_cstr(word));
            known = false;
        }
    }
    teko_string_free(word);
    return known;
}

// An any-address prints "*", and port 0 prints "*". For example, fe80::1 with port 5540 gives
// "fe80::1:5540". Addresses are formatted as IPv6.
void format_endpoint(char* text, size_t size, const ip_addr_t* address, u16_t port) {
    char address_text[IP6ADDR_STRLEN_MAX] = "*";
    if (!ip_addr_isany(address)) {
        ip6addr_ntoa_r(ip_2_ip6(address), address_text, sizeof(address_text));
    }
    if (port == 0) {
        snprintf(text, size, "%s:*", address_text);
    } else {
        snprintf(text, size, "%s:%hu", address_text, port);
    }
}

// Sums unsent and unacknowledged segments. SYN and FIN each add one, so a 100-byte segment with
// FIN counts as 101.
unsigned long tcp_send_queue(const struct tcp_pcb* pcb) {
    unsigned long total = 0;
    for (const struct tcp_seg* list : {pcb->unsent, pcb->unacked}) {
        for (const struct tcp_seg* seg = list; seg != nullptr; seg = seg->next) {
            const u16_t flags = TCPH_FLAGS(seg->tcphdr);
            total += seg->len + ((flags & TCP_SYN) != 0 ? 1 : 0) + ((flags & TCP_FIN) != 0 ? 1 : 0);
        }
    }
    return total;
}

void collect_tcp(TekoString* text, const struct tcp_pcb* pcb) {
    // An all-zero address, which format_endpoint shows as "*".
    static const ip_addr_t kUnset = IPADDR6_INIT(0, 0, 0, 0);
    char local[kAddressTextSize];
    char foreign[kAddressTextSize];
    unsigned long receive_queue = 0;
    unsigned long send_queue = 0;
    format_endpoint(local, sizeof(local), &pcb->local_ip, pcb->local_port);
    if (pcb->state == CLOSED) {
        format_endpoint(foreign, sizeof(foreign), &kUnset, 0);
    } else if (pcb->state == LISTEN) {
        format_endpoint(foreign, sizeof(foreign), &kUnset, 0);
        // A listening pcb is the smaller listen structure, and its count of pending accepts
        // becomes Recv-Q.
        receive_queue = reinterpret_cast<const struct tcp_pcb_listen*>(pcb)->accepts_pending;
    } else {
        format_endpoint(foreign, sizeof(foreign), &pcb->remote_ip, pcb->remote_port);
        // Recv-Q is data the stack holds back for the application.
        receive_queue = pcb->refused_data != nullptr ? pcb->refused_data->tot_len : 0;
        send_queue = tcp_send_queue(pcb);
    }
    teko_string_cat_printf(text, "TCP    %-6lu %-6lu %-22s %-22s %s\033[0K\r\n", receive_queue,
                           send_queue, local, foreign,
                           tcp_state_name(static_cast<unsigned>(pcb->state)));
}

void collect_udp(TekoString* text, const struct udp_pcb* pcb) {
    char local[kAddressTextSize];
    char remote[kAddressTextSize];
    format_endpoint(local, sizeof(local), &pcb->local_ip, pcb->local_port);
    format_endpoint(remote, sizeof(remote), &pcb->remote_ip, pcb->remote_port);
    // UDP rows report both queues as zero and have no state column.
    teko_string_cat_printf(text, "UDP    %-6lu %-6lu %-22s %-22s\033[0K\r\n", 0ul, 0ul, local,
                           remote);
}

void print_endpoints() {
    // Every row ends in ESC[0K so that a shorter line erases the rest of the old one when the
    // table refreshes in place.
    printf("%-6s %-6s %-6s %-22s %-22s %s\033[0K\r\n", "Proto", "Recv-Q", "Send-Q", "Local Address",
           "Foreign Address", "State");
    TekoString* text = teko_string_alloc();
    // Rows are collected into a string under the core lock and printed only after unlocking, so
    // console output never runs while the stack is locked.
    LOCK_TCPIP_CORE();
    for (struct tcp_pcb** list : tcp_pcb_lists) {
        for (const struct tcp_pcb* pcb = *list; pcb != nullptr; pcb = pcb->next) {
            collect_tcp(text, pcb);
        }
    }
    for (const struct udp_pcb* pcb = udp_pcbs; pcb != nullptr; pcb = pcb->next) {
        collect_udp(text, pcb);
    }
    UNLOCK_TCPIP_CORE();
    printf("%s", teko_string_get_cstr(text));
    teko_string_free(text);
}

void print_pools() {
    printf("%-20s %6s %6s %9s %6s %6s\033[0K\r\n", "Pool", "Used", "Total", "Watermark", "Errors",
           "%Util");
    TekoString* text = teko_string_alloc();
    LOCK_TCPIP_CORE();
    // Pools without a statistics entry are skipped.
    for (size_t i = 0; i < MEMP_MAX; ++i) {
        const struct stats_mem* pool = lwip_stats.memp[i];
        if (pool == nullptr) {
            continue;
        }
        const unsigned long utilisation =
            pool->avail == 0 ? 0 : static_cast<unsigned long>(pool->used) * 100 / pool->avail;
        teko_string_cat_printf(text, "%-20s %6u %6u %9u %6hu %6lu\033[0K\r\n", pool->name,
                               static_cast<unsigned>(pool->used),
                               static_cast<unsigned>(pool->avail), static_cast<unsigned>(pool->max),
                               static_cast<unsigned short>(pool->err), utilisation);
    }
    UNLOCK_TCPIP_CORE();
    printf("%s", teko_string_get_cstr(text));
    teko_string_free(text);
}

}  // namespace

void netstat_cli_command_entry(PipeSide* pipe, TekoString* args, void* /*context*/) {
    NetstatCliArguments arguments{};
    if (!parse_arguments(args, &arguments) || arguments.help) {
        print_usage();
        return;
    }
    // --stats selects the pool table in place of the endpoint table.
    void (*print_table)() = arguments.stats ? print_pools : print_endpoints;
    if (!arguments.continuous) {
        print_table();
        return;
    }
    // The first check waits 0 ms, so the first table prints at once; later checks wait 1000 ms,
    // and an interrupt ends the loop.
    for (bool stop = cli_wait_for_interrupt(pipe, 0); !stop;
         stop = cli_wait_for_interrupt(pipe, kRefreshMs)) {
        // Moves the cursor home, redraws, and then clears below the table so rows from a longer
        // previous table disappear.
        printf("\033[1;1H");
        print_table();
        printf("\033[0J");
        fflush(stdout);
    }
}
