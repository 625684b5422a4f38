// The data path between the radio, the main processor and the local IPv6 interface; the
// interface's address wait; and the netstat command over the running stack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "containers/pipe.h"
#include "lwip/ip_addr.h"
#include "lwip/stats.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "netstat/netstat.h"
#include "nwp/net.h"
#include "teko/core/string.h"
#include "teko/core/thread.h"
#include "wifi/wifi_net.h"
#include "wifi_rig.h"

namespace wifi_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// EtherType values for the frames built below; ethernet_frame writes them into bytes 12 and 13 of
// the header.
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
// The station's link-local address in the default world (from 02:4f:53:00:00:01).
constexpr uint8_t kStationLinkLocal[16] = {0xfe, 0x80, 0,    0,    0,    0,    0,    0,
                                           0x00, 0x4f, 0x53, 0xff, 0xfe, 0x00, 0x00, 0x01};
// The peer's link-local address, used as the source of every echo request built here and in the
// checksum's pseudo-header.
constexpr uint8_t kPeerLinkLocal[16] = {0xfe, 0x80, 0,    0,    0,    0,    0,    0,
                                        0x08, 0x00, 0x00, 0xff, 0xfe, 0x00, 0x00, 0xfe};

// Internet checksum: sums big-endian 16-bit words, pads an odd last byte as the high half, folds
// carries and complements. For {0x00, 0x01, 0xff} the sum is 0x0001 + 0xff00 = 0xff01 and the
// result is 0x00fe.
uint16_t checksum(const std::vector<uint8_t>& bytes, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        sum += (bytes[i] << 8) | bytes[i + 1];
    }
    if (bytes.size() % 2 != 0) {
        sum += bytes.back() << 8;
    }
    // Folding repeats, since one fold can carry again: 0x1fffe becomes 0xfffe + 1 = 0xffff.
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    // After folding the sum fits in 16 bits, so the low half of its complement is the checksum.
    return static_cast<uint16_t>(~sum);
}

// An ICMPv6 echo request from the peer to the station's link-local address.
std::vector<uint8_t> echo_request(const std::array<uint8_t, 6>& station_mac) {
    // ICMPv6 echo request: type 128, code 0, checksum zeroed until computed, identifier 0x1234,
    // sequence 1, then a 4-byte payload; 12 bytes in all.
    std::vector<uint8_t> icmp = {128, 0, 0, 0, 0x12, 0x34, 0x00, 0x01, 'p', 'i', 'n', 'g'};
    // The pseudo-header is source, destination, a 32-bit upper-layer length and three zero bytes
    // before next header 58, followed by the message itself with its checksum field still zero.
    std::vector<uint8_t> pseudo(kPeerLinkLocal, kPeerLinkLocal + 16);
    pseudo.insert(pseudo.end(), kStationLinkLocal, kStationLinkLocal + 16);
    pseudo.insert(pseudo.end(), {0, 0, 0, static_cast<uint8_t>(icmp.size()), 0, 0, 0, 58});
    pseudo.insert(pseudo.end(), icmp.begin(), icmp.end());
    const uint16_t sum = checksum(pseudo);
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
    // A payload size of 0 yields the 14-byte Ethernet header alone; the 40-byte IPv6 header and
    // the 12-byte message are appended after it, giving 66 bytes.
    std::vector<uint8_t> frame = ethernet_frame(station_mac, kPeerMac, kEtherTypeIpv6, 0);
    // IPv6 header words: version 6 with zero traffic class and flow label, a payload length of 12,
    // next header 58 and hop limit 255.
    const uint8_t header[8] = {0x60, 0, 0, 0, 0, static_cast<uint8_t>(icmp.size()), 58, 255};
    frame.insert(frame.end(), header, header + 8);
    frame.insert(frame.end(), kPeerLinkLocal, kPeerLinkLocal + 16);
    frame.insert(frame.end(), kStationLinkLocal, kStationLinkLocal + 16);
    frame.insert(frame.end(), icmp.begin(), icmp.end());
    return frame;
}

// Looks only at the EtherType in bytes 12 and 13; frames shorter than the Ethernet header are
// never IPv6.
bool is_ipv6(const std::vector<uint8_t>& frame) {
    return frame.size() >= 14 && frame[12] == 0x86 && frame[13] == 0xDD;
}

// Each test starts associated with Home, with the peer's recorded frames cleared, so only frames
// sent by the test itself are seen on the air.
class WifiData : public ::testing::Test {
  protected:
    WifiData() : rig(small_world()) {
        rig.boot_until_ready();
        rig.connect_home();
        rig.peer.frames.clear();
    }
    std::array<uint8_t, 6> station() const { return rig.radio->mac(); }

    WifiRig rig;
};

// A 42-byte ARP broadcast and a 1019-byte IPv4 unicast go out through WifiData; the peer must
// receive them byte for byte, in order of sending.
TEST_F(WifiData, FramesFromTheMainProcessorReachTheAirUnchanged) {
    const auto frame = ethernet_frame(kBroadcast, station(), kEtherTypeArp, 28, 0x5A);
    ASSERT_TRUE(rig.data.send(frame));
    const auto unicast = ethernet_frame(kPeerMac, station(), kEtherTypeIpv4, 1005, 0x11);
    ASSERT_TRUE(rig.data.send(unicast));
    ASSERT_TRUE(rig.run_until([&] { return rig.peer.frames.size() >= 2; }, kSecond));
    EXPECT_EQ(rig.peer.frames[0], frame);
    EXPECT_EQ(rig.peer.frames[1], unicast);
}

// After Disconnect the host still accepts the frames, and the firmware hands each one to the
// radio, which refuses it; the log's drop total climbs once per frame and nothing reaches the air.
TEST_F(WifiData, AFrameTheRadioRefusesIsCountedAsATransmitDrop) {
    ASSERT_TRUE(rig.request(ostrel::wifi::RequestType::kDisconnect));
    ASSERT_TRUE(rig.data.send(ethernet_frame(kPeerMac, station(), kEtherTypeIpv4, 50)));
    ASSERT_TRUE(rig.data.send(ethernet_frame(kPeerMac, station(), kEtherTypeIpv4, 50)));
    rig.run_for(100 * kMs);
    EXPECT_TRUE(rig.log_contains("TX: Dropped packet (1 total), reason: 0x10030"));
    EXPECT_TRUE(rig.log_contains("TX: Dropped packet (2 total), reason: 0x10030"));
    EXPECT_TRUE(rig.peer.frames.empty());
}

// 14 header bytes plus 28 payload bytes give 42; the firmware delivers 60 bytes, the original 42
// followed by 18 zero bytes.
TEST_F(WifiData, A42ByteFrameFromTheRadioReachesTheMainProcessorAs60) {
    const auto arp = ethernet_frame(kBroadcast, kPeerMac, kEtherTypeArp, 28, 0x77);
    ASSERT_EQ(arp.size(), 42u);
    rig.radio->send_to_station(arp);
    ASSERT_TRUE(rig.run_until([&] { return !rig.frames_to_main_processor.empty(); }, kSecond));
    const auto& delivered = rig.frames_to_main_processor[0];
    ASSERT_EQ(delivered.size(), 60u);
    EXPECT_TRUE(std::equal(arp.begin(), arp.end(), delivered.begin()));
    EXPECT_TRUE(
        std::all_of(delivered.begin() + 42, delivered.end(), [](uint8_t b) { return b == 0; }));
}

// 14 + 1005 = 1019 bytes, the largest frame passed on: it arrives once, unpadded and unchanged.
TEST_F(WifiData, IPv4FramesUpToTheLinksLimitReachTheMainProcessorUnchanged) {
    const auto frame = ethernet_frame(station(), kPeerMac, kEtherTypeIpv4, 1005, 0x3C);
    ASSERT_EQ(frame.size(), 1019u);
    rig.radio->send_to_station(frame);
    ASSERT_TRUE(rig.run_until([&] { return !rig.frames_to_main_processor.empty(); }, kSecond));
    EXPECT_EQ(rig.frames_to_main_processor[0], frame);
    EXPECT_EQ(rig.frames_to_main_processor.size(), 1u);
}

// 14 + 1186 = 1200 bytes, above the 1019 limit. The frame sent after it is the only one delivered,
// so no part of the large frame is passed on.
TEST_F(WifiData, AFrameAboveTheLinksLimitIsDroppedWholeNotSplit) {
    const auto large = ethernet_frame(station(), kPeerMac, kEtherTypeIpv4, 1186);
    ASSERT_EQ(large.size(), 1200u);
    rig.radio->send_to_station(large);
    const auto after = ethernet_frame(station(), kPeerMac, kEtherTypeIpv4, 100, 0x42);
    rig.radio->send_to_station(after);
    ASSERT_TRUE(rig.run_until([&] { return !rig.frames_to_main_processor.empty(); }, kSecond));
    // Runs a little longer after the first delivery so that any piece of the large frame would
    // have time to arrive before the count is checked.
    rig.run_for(100 * kMs);
    ASSERT_EQ(rig.frames_to_main_processor.size(), 1u);
    EXPECT_EQ(rig.frames_to_main_processor[0], after);
    EXPECT_TRUE(rig.log_contains("RX: Dropped packet of 1200 bytes, above 1019 (1 total)"));
}

// The stack must learn the peer's link-layer address before it can answer, so a neighbor
// solicitation from the station shows that the request was received; the main processor must see
// no IPv6 at all.
TEST_F(WifiData, IPv6FromTheRadioStaysWithTheLocalStack) {
    const auto before = lwip_stats.icmp6.recv;
    rig.radio->send_to_station(echo_request(station()));
    // The stack takes the request and looks for the sender to answer it.
    ASSERT_TRUE(rig.run_until(
        [&] {
            // Byte 54 follows the 14-byte Ethernet and 40-byte IPv6 headers, which is the ICMPv6
            // type when ICMPv6 comes directly after IPv6; 135 is neighbor solicitation.
            return std::any_of(rig.peer.frames.begin(), rig.peer.frames.end(),
                               [](const auto& f) { return is_ipv6(f) && f[54] == 135; });
        },
        2 * kSecond));
    EXPECT_EQ(lwip_stats.icmp6.recv, before + 1);
    EXPECT_TRUE(std::none_of(rig.frames_to_main_processor.begin(),
                             rig.frames_to_main_processor.end(), is_ipv6));
}

TEST_F(WifiData, TheOwnEchoIsDroppedOnlyWhileTheAddressIsTentative) {
    // Connecting ran duplicate-address detection: the access point repeated the station's own
    // multicast solicitations, and the data path discarded them.
    EXPECT_GT(rig.log_count("Dropping packet"), 0u);
    // Drop count and IPv6 receive count before the test frame, both taken after connect_home
    // finished address configuration.
    const size_t dropped = rig.log_count("Dropping packet");
    const auto received = lwip_stats.ip6.recv;
    // Once the address is preferred, a frame with the station's source is taken.
    const std::array<uint8_t, 6> own = station();
    auto frame = echo_request(own);
    // Overwrites the source MAC (bytes 6 to 11) with the station's own address, so the frame looks
    // like the station's own echo.
    std::copy(own.begin(), own.end(), frame.begin() + 6);
    const std::array<uint8_t, 6> all_nodes = {0x33, 0x33, 0, 0, 0, 1};
    // Overwrites the destination MAC (bytes 0 to 5) with the all-nodes multicast address; the IPv6
    // destination is still the station's link-local address.
    std::copy(all_nodes.begin(), all_nodes.end(), frame.begin());
    const auto taken = rig.radio->counters().frames_received;
    rig.radio->send_to_station(frame);
    rig.run_for(200 * kMs);
    // The radio passed the frame on, the data path logged no new drop, and the stack counted at
    // least one more IPv6 packet.
    EXPECT_GE(rig.radio->counters().frames_received, taken + 1);
    EXPECT_EQ(rig.log_count("Dropping packet"), dropped);
    EXPECT_GE(lwip_stats.ip6.recv, received + 1);
}

// A second thread holds the TCP/IP core lock for 5500 ms while the interface comes up, longer than
// the 5000 ms address wait, so the wait must end on its timeout and log the warning.
TEST(WifiNet, TheAddressWaitEndsAfter5000MsWhenTheStackCannotFinish) {
    WifiRig rig(small_world());
    rig.boot_until_ready();
    Wifi* wifi = nullptr;
    sim::Nanoseconds started = 0;
    ASSERT_TRUE(rig.run_firmware([&] {
        wifi = wifi_net_get_instance();
        ASSERT_NE(wifi, nullptr);
        // Another thread holds the stack up once the interface is being brought up.
        TekoThread* holder = teko_thread_alloc_ex(
            "Holder", 2048,
            [](void*) -> int32_t {
                // Waiting 1 ms lets the test thread call wifi_net_tcpip_netif_up before the core
                // lock is taken.
                teko_delay_ms(1);
                LOCK_TCPIP_CORE();
                teko_delay_ms(5500);
                UNLOCK_TCPIP_CORE();
                return 0;
            },
            nullptr);
        // `started` is read after the holder starts, so the measured wait counts from the call
        // below.
        teko_thread_start(holder);
        started = rig.simulation.now();
        wifi_net_tcpip_netif_up(wifi);
        // Joins before freeing the holder, so the lock is released and the thread has ended first.
        teko_thread_join(holder);
        teko_thread_free(holder);
    }));
    auto warned = rig.log_time("IPv6 configuration failed in 5000 ms, continuing anyway");
    ASSERT_TRUE(warned) << rig.log;
    // Lower bound: the wait ran its full 5000 ms. Upper bound: the warning came before the holder
    // released the lock at about 5501 ms plus a margin.
    EXPECT_GE(*warned - started, 5000 * kMs);
    EXPECT_LT(*warned - started, 5600 * kMs);
    EXPECT_TRUE(rig.log_contains("IPv6 link-local addr:"));
}

// Here nothing blocks the stack, so duplicate-address detection ends and the wait returns on a
// valid address, within 3 s of the connect request and without the timeout warning.
TEST(WifiNet, TheAddressWaitEndsEarlyWhenTheAddressBecomesValid) {
    WifiRig rig(small_world());
    rig.boot_until_ready();
    const sim::Nanoseconds asked = rig.simulation.now();
    rig.connect_home();
    auto valid = rig.log_time("IPv6 address is valid");
    ASSERT_TRUE(valid);
    EXPECT_LT(*valid - asked, 3 * kSecond);
    EXPECT_FALSE(rig.log_contains("IPv6 configuration failed"));
}

// A new association waits for its own address: the state the previous one left preferred must
// not end the wait before duplicate-address detection of the new one has run.
TEST(WifiNet, OnReassociationTheAddressWaitRunsAgain) {
    // The first association gives a reference wait, from the address status change to the address
    // becoming valid.
    WifiRig rig(small_world());
    rig.boot_until_ready();
    rig.connect_home();
    const auto first_up = rig.log_time("Netif ipv6 addr status changed");
    const auto first_valid = rig.log_time("IPv6 address is valid");
    ASSERT_TRUE(first_up && first_valid) << rig.log;
    ASSERT_TRUE(rig.request(ostrel::wifi::RequestType::kDisconnect));
    rig.run_for(500 * kMs);
    // Drains the Disconnect answer and its link report, so the next connect_home sees its own
    // messages first.
    while (rig.control.take()) {  // the answer and the link report
    }
    // Log offsets from here on belong to the second association only.
    const size_t second_round = rig.log.size();
    rig.connect_home();
    const auto second_up = rig.log_time("Netif ipv6 addr status changed", second_round);
    const auto second_valid = rig.log_time("IPv6 address is valid", second_round);
    ASSERT_TRUE(second_up && second_valid) << rig.log;
    const sim::Nanoseconds first_wait = *first_valid - *first_up;
    const sim::Nanoseconds second_wait = *second_valid - *second_up;
    EXPECT_GT(first_wait, 0);
    // A wait ended at once by the address left preferred by the first association would be near
    // zero; requiring at least half the first wait shows detection ran again.
    EXPECT_GE(second_wait, first_wait / 2) << rig.log.substr(second_round);
}

// An unknown client profile and the access-point interface are both refused before anything
// happens: no address status change and no association request reaches the radio.
TEST(WifiNet, ClientUpWithAnUnknownProfileLeavesTheInterfaceAlone) {
    WifiRig rig(small_world());
    rig.boot_until_ready();
    ASSERT_TRUE(rig.run_firmware([] {
        EXPECT_EQ(sl_net_wifi_client_up(SL_NET_WIFI_CLIENT_1_INTERFACE, SL_NET_PROFILE_ID_3),
                  SL_STATUS_NOT_FOUND);
        EXPECT_EQ(sl_net_wifi_ap_up(SL_NET_WIFI_AP_1_INTERFACE, SL_NET_PROFILE_ID_0),
                  SL_STATUS_NOT_SUPPORTED);
    }));
    EXPECT_FALSE(rig.log_contains("Netif ipv6 addr status changed"));
    EXPECT_EQ(rig.radio->last_connect(), std::nullopt);
}

// ---- netstat ----

struct CommandRun {
    // The test's end of the pipe, read for netstat's output and written to for input such as ETX.
    PipeSide* terminal;
    // The command's end, installed as the netstat thread's standard I/O.
    PipeSide* command;
    TekoThread* thread;
    // Borrowed, not copied: the string must live until the thread has read it; callers pass
    // literals.
    const char* args;
};

// The run is heap-allocated so its address, passed to the thread as context, stays the same while
// the unique_ptr is returned to the caller.
std::unique_ptr<CommandRun> start_netstat(const char* args) {
    PipeSideBundle pipe = pipe_alloc(16384, 1);
    auto run =
        std::make_unique<CommandRun>(CommandRun{pipe.alices_side, pipe.bobs_side, nullptr, args});
    run->thread = teko_thread_alloc_ex(
        "netstat", 2048,
        [](void* context) -> int32_t {
            auto* run = static_cast<CommandRun*>(context);
            pipe_install_as_stdio(run->command);
            TekoString* args = teko_string_alloc_set_str(run->args);
            netstat_cli_command_entry(run->command, args, nullptr);
            teko_string_free(args);
            // Flushes standard output so all of netstat's output is in the pipe before the thread
            // ends and the caller reads it.
            teko_thread_stdout_flush();
            return 0;
        },
        run.get());
    teko_thread_start(run->thread);
    return run;
}

// Reads only what is already in the pipe and returns when it is empty, without waiting for more;
// callers join or wait first.
std::string read_all(PipeSide* side) {
    std::string text;
    while (size_t available = pipe_bytes_available(side)) {
        std::string chunk(available, '\0');
        chunk.resize(pipe_receive(side, chunk.data(), available));
        text += chunk;
    }
    return text;
}

// Joins before freeing, so the command has stopped using its pipe side; a continuous run must be
// told to stop before this call.
void finish(const CommandRun& run) {
    teko_thread_join(run.thread);
    teko_thread_free(run.thread);
    pipe_free(run.command);
    pipe_free(run.terminal);
}

// Joining first means the command has written and flushed everything, so a single read_all gets
// the whole output.
std::string run_netstat(const char* args) {
    auto run = start_netstat(args);
    teko_thread_join(run->thread);
    std::string output = read_all(run->terminal);
    finish(*run);
    return output;
}

// A TCP pcb listening on the IPv6 wildcard address at port 5540 is created under the core lock,
// then netstat runs without it; each row ends with the erase-to-end-of-line sequence and CRLF.
TEST(Netstat, AListeningSocketOn5540) {
    WifiRig rig(small_world());
    rig.boot_until_ready();
    std::string output;
    ASSERT_TRUE(rig.run_firmware([&] {
        LOCK_TCPIP_CORE();
        struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V6);
        ASSERT_EQ(tcp_bind(pcb, IP6_ADDR_ANY, 5540), ERR_OK);
        pcb = tcp_listen(pcb);
        UNLOCK_TCPIP_CORE();
        output = run_netstat("");
    }));
    EXPECT_THAT(output,
                HasSubstr("Proto  Recv-Q Send-Q Local Address          Foreign Address        "
                          "State\033[0K\r\n"));
    EXPECT_THAT(output,
                HasSubstr("TCP    0      0      *:5540                 *:*                    "
                          "LISTEN\033[0K\r\n"));
}

// Pools are found by a newline, the pool name and a space, so a name that is a prefix of another
// cannot match it; each pool must appear after the previous one.
TEST(Netstat, StatsListTheSixteenPools) {
    WifiRig rig(small_world());
    rig.boot_until_ready();
    std::string output;
    ASSERT_TRUE(rig.run_firmware([&] { output = run_netstat("-s"); }));
    EXPECT_THAT(output,
                HasSubstr("Pool                   Used  Total Watermark Errors  %Util\033[0K\r\n"));
    const char* pools[] = {"RAW_PCB",       "UDP_PCB",         "TCP_PCB",      "TCP_PCB_LISTEN",
                           "TCP_SEG",       "FRAG_PBUF",       "NETBUF",       "NETCONN",
                           "TCPIP_MSG_API", "TCPIP_MSG_INPKT", "SYS_TIMEOUT",  "ND6_QUEUE",
                           "IP6_REASSDATA", "MLD6_GROUP",      "PBUF_REF/ROM", "PBUF_POOL"};
    size_t previous = 0;
    for (const char* pool : pools) {
        const size_t at = output.find(std::string("\n") + pool + " ");
        ASSERT_NE(at, std::string::npos) << pool << "\n" << output;
        EXPECT_GT(at, previous) << pool;
        previous = at;
    }
    // One header line plus sixteen pool lines give 17 newlines.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 17);
}

// An unknown option prints an error line followed by the usage, --help prints the usage alone, and
// "-c -s" keeps redrawing the statistics until it reads ETX.
TEST(Netstat, OptionsAndTheContinuousMode) {
    WifiRig rig(small_world());
    rig.boot_until_ready();
    std::string unknown;
    std::string help;
    std::string continuous;
    ASSERT_TRUE(rig.run_firmware([&] {
        unknown = run_netstat("-x");
        help = run_netstat("--help");
        auto run = start_netstat("-c -s");
        // With one refresh a second, 2500 ms covers the redraws at about 0, 1000 and 2000 ms,
        // hence the three screens counted below.
        teko_delay_ms(2500);
        continuous = read_all(run->terminal);
        const char etx = 0x03;
        // ETX on the terminal side stops the continuous mode, so finish can join the thread.
        pipe_send(run->terminal, &etx, 1);
        finish(*run);
    }));
    const std::string usage =
        "Usage: netstat [options]\r\nPrint network stack state.\r\nOptions:\r\n"
        "  -c, --continuous    Continuous output mode (refresh every 1s)\r\n"
        "  -s, --stats         Show lwIP buffer statistics\r\n"
        "  -h, --help          Show this help message\r\n";
    EXPECT_EQ(unknown, "Unknown argument: -x\r\n" + usage);
    EXPECT_EQ(help, usage);
    // Refreshed in place once a second: home, table, clear to the end.
    size_t screens = 0;
    // Each redraw starts by moving the cursor home, so the number of home sequences is the number
    // of screens.
    for (size_t at = continuous.find("\033[1;1H"); at != std::string::npos;
         at = continuous.find("\033[1;1H", at + 1)) {
        screens++;
    }
    EXPECT_EQ(screens, 3u);
    EXPECT_THAT(continuous, HasSubstr("PBUF_POOL"));
    EXPECT_THAT(continuous, HasSubstr("\033[0J"));
}

}  // namespace
}  // namespace wifi_test
