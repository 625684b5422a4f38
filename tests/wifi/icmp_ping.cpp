// icmp_ping ADDRESS [TIMEOUT_MS]: sends ICMP (or ICMPv6) echo requests every 200 ms until one is
// answered (exit 0) or the timeout passes (exit 1). For the end-to-end test, which runs it inside
// network namespaces; needs a raw socket (root).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Internet checksum: sums big-endian 16-bit words, pads an odd last byte with a zero low byte,
// folds carries back into 16 bits, and returns the complement in network order so it can be copied
// straight into the packet. Example: words 0x0800 and 0x0001 sum to 0x0801, giving 0xF7FE.
uint16_t checksum(const uint8_t* bytes, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) {
        sum += (bytes[i] << 8) | bytes[i + 1];
    }
    if (size % 2 != 0) {
        sum += bytes[size - 1] << 8;
    }
    // Folding repeats because adding the carry can itself carry, e.g. 0x1FFFF becomes 0xFFFF + 0x1
    // = 0x10000, then 0x0001.
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return htons(static_cast<uint16_t>(~sum));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: icmp_ping ADDRESS [TIMEOUT_MS]\n");
        return 2;
    }
    // atoi gives 0 for text that is not a number; the deadline is then already past, no request is
    // sent, and the program exits 1.
    const int timeout_ms = argc > 2 ? std::atoi(argv[2]) : 10000;
    addrinfo hints{};
    // Only the socket type is given, so a literal IPv6 address resolves to AF_INET6 and selects
    // ICMPv6 below.
    hints.ai_socktype = SOCK_RAW;
    addrinfo* found = nullptr;
    if (getaddrinfo(argv[1], nullptr, &hints, &found) != 0 || found == nullptr) {
        std::fprintf(stderr, "icmp_ping: cannot resolve %s\n", argv[1]);
        return 2;
    }
    const bool v6 = found->ai_family == AF_INET6;
    const int fd = socket(found->ai_family, SOCK_RAW, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
    if (fd < 0) {
        std::perror("icmp_ping: socket");
        return 2;
    }
    // The identifier is the low 16 bits of the PID; replies are matched on it alone.
    const uint16_t id = static_cast<uint16_t>(getpid());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (uint16_t sequence = 1; std::chrono::steady_clock::now() < deadline; ++sequence) {
        // An 8-byte ICMP header followed by 16 bytes of text, which are the 15 characters and
        // their terminating NUL.
        uint8_t request[24] = {};
        request[0] = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
        request[4] = static_cast<uint8_t>(id >> 8);
        request[5] = static_cast<uint8_t>(id);
        request[6] = static_cast<uint8_t>(sequence >> 8);
        request[7] = static_cast<uint8_t>(sequence);
        std::memcpy(request + 8, "ostrel echo req", 16);
        // The ICMPv6 checksum stays zero because Linux fills it in for raw ICMPv6 sockets, as it
        // covers a pseudo-header the program does not build.
        if (!v6) {
            // Computed while the checksum field is still zero, as the checksum requires.
            const uint16_t sum = checksum(request, sizeof(request));
            std::memcpy(request + 2, &sum, 2);
        }
        sendto(fd, request, sizeof(request), 0, found->ai_addr, found->ai_addrlen);
        // Each request gets a 200 ms window for replies before the next one is sent with the next
        // sequence number.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < until) {
            pollfd pfd{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            // The +1 keeps a remainder below one millisecond, truncated to 0, from making poll
            // return immediately in a busy loop.
            if (poll(&pfd, 1, static_cast<int>(left.count()) + 1) <= 0) {
                continue;
            }
            uint8_t reply[1500];
            const ssize_t length = recv(fd, reply, sizeof(reply), 0);
            // IPv4 raw sockets deliver the IP header too.
            const size_t offset = v6 ? 0 : static_cast<size_t>((reply[0] & 0x0F) * 4);
            if (length < static_cast<ssize_t>(offset + 8)) {
                continue;
            }
            const uint8_t* icmp = reply + offset;
            const bool echo_reply = icmp[0] == (v6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY);
            // Only the identifier is compared, not the sequence, so a late reply to an earlier
            // request also ends the program with success.
            if (echo_reply && icmp[4] == request[4] && icmp[5] == request[5]) {
                std::printf("reply from %s\n", argv[1]);
                return 0;
            }
        }
    }
    std::fprintf(stderr, "icmp_ping: no reply from %s\n", argv[1]);
    return 1;
}
