/*
 * Drives HciController from the host side over a simulated air link. Each HciHost test starts a
 * BleRig device advertising, feeds raw HCI command and ACL packets built by the helpers below into
 * the controller, advances the simulation, and inspects what the controller handed back through
 * its callback. The first test walks through start-up, an active scan, a connection, ATT traffic
 * with flow control and a disconnect in one sequence, so each step relies on the state the
 * previous one left. The second checks the codes the controller refuses with, and the last checks
 * how packet_length frames packets from their headers.
 */
#include "nwp_sim/hci_controller.h"

#include <gtest/gtest.h>

#include "ble_test_rig.h"
#include "controller/hci.h"

namespace nwp::testing {
namespace {

namespace hci = ble::hci;
using Bytes = std::vector<uint8_t>;

// Builds an HCI command packet: the type byte, the opcode low byte first, then a one-byte
// parameter length. Only the low byte of the size is kept, so the parameters must stay under 256
// bytes.
Bytes command(uint16_t op, Bytes parameters = {}) {
    Bytes packet = {hci::kCommandPacket, static_cast<uint8_t>(op), static_cast<uint8_t>(op >> 8),
                    static_cast<uint8_t>(parameters.size())};
    packet.insert(packet.end(), parameters.begin(), parameters.end());
    return packet;
}

Bytes acl(uint16_t handle, uint8_t boundary, Bytes data) {
    // The packet boundary flag sits in bits 12 and up of the 16-bit header, above the connection
    // handle. The data length that follows takes two bytes, low byte first.
    const uint16_t header = static_cast<uint16_t>(handle | (boundary << 12));
    Bytes packet = {hci::kAclPacket, static_cast<uint8_t>(header),
                    static_cast<uint8_t>(header >> 8), static_cast<uint8_t>(data.size()),
                    static_cast<uint8_t>(data.size() >> 8)};
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}

Bytes att(Bytes pdu) {
    // Wraps an ATT PDU in an L2CAP basic frame on channel 0x0004, whose length high byte is left
    // at zero, so the PDU must stay under 256 bytes. The frame goes out as a single first,
    // non-flushable ACL fragment on the connection handle.
    Bytes frame = {static_cast<uint8_t>(pdu.size()), 0, 0x04, 0};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return acl(hci::kConnectionHandle, hci::kFirstNonFlushable, frame);
}

class HciHost : public ::testing::Test {
  protected:
    // The rig device advertises before every test, so scans and connection attempts have something
    // to find.
    void SetUp() override {
        rig.register_callbacks();
        table = rig.build_table();
        rig.advertise();
    }
    // Sends a packet and runs the air for a few connection events.
    void send(const Bytes& packet, sim::Nanoseconds for_ns = 200 * sim::kNsPerMs) {
        // Delivery is scheduled inside the simulation, so the controller sees the packet in
        // simulated time. run_for always runs at least one millisecond, so a for_ns of 0 still
        // lets the packet be processed.
        rig.simulation.schedule_after(0, [this, packet] { controller.receive(packet); });
        rig.run_for(std::max<sim::Nanoseconds>(for_ns, sim::kNsPerMs));
    }
    // What the host received since the last look.
    std::vector<Bytes> take() { return std::exchange(received, {}); }
    // Command Complete layout: type, event code, length, packet count, opcode low and high, and
    // the status at index 6.
    static bool is_complete(const Bytes& p, uint16_t op, uint8_t status) {
        return p.size() >= 7 && p[0] == hci::kEventPacket && p[1] == hci::kCommandComplete &&
               p[4] == static_cast<uint8_t>(op) && p[5] == (op >> 8) && p[6] == status;
    }
    // Command Status puts the status before the packet count, puts the opcode at indexes 5 and 6,
    // and is exactly seven bytes long.
    static bool is_status(const Bytes& p, uint16_t op, uint8_t status) {
        return p.size() == 7 && p[1] == hci::kCommandStatus && p[3] == status &&
               p[5] == static_cast<uint8_t>(op) && p[6] == (op >> 8);
    }
    // The LE Meta subevent code is the first parameter byte, at index 3.
    static bool is_le(const Bytes& p, uint8_t subevent) {
        return p.size() > 3 && p[1] == hci::kLeMeta && p[3] == subevent;
    }
    // Expects Command Status and then an LE Connection Complete for kConnectionHandle. A failed
    // ASSERT here returns only from this helper, so the calling test carries on.
    void connect() {
        send(
            command(hci::kLeCreateConnection, {0x60, 0, 0x30, 0, 0, 0, 2,    0, 0, 0x53, 0x4F, 2, 0,
                                               24,   0, 24,   0, 0, 0, 0xF4, 1, 0, 0,    0,    0}));
        const auto packets = take();
        ASSERT_GE(packets.size(), 2u);
        EXPECT_TRUE(is_status(packets[0], hci::kLeCreateConnection, 0));
        ASSERT_TRUE(is_le(packets[1], hci::kLeConnectionComplete));
        EXPECT_EQ(packets[1][4], hci::kSuccess);
        EXPECT_EQ(packets[1][5] | (packets[1][6] << 8), hci::kConnectionHandle);
    }

    BleRig rig;
    RigTable table;
    std::vector<Bytes> received;
    // Declared after received, so the vector exists before the controller that pushes into it is
    // built.
    HciController controller{rig.controller, [this](Bytes p) { received.push_back(p); }};
};

TEST_F(HciHost, AHostStartsScansConnectsAndTalksAttWithFlowControl) {
    // What a host stack asks at start, each answered by its Command Complete.
    for (uint16_t op : {hci::kReset, hci::kReadBdAddr, hci::kLeClearAcceptList,
                        hci::kLeReadAcceptListSize, hci::kSetEventMask, hci::kLeSetEventMask,
                        hci::kLeReadBufferSize, hci::kLeReadSupportedStates}) {
        // Only the two event mask commands carry parameters, eight bytes with every bit set; the
        // other commands are sent empty.
        const Bytes parameters =
            op == hci::kSetEventMask || op == hci::kLeSetEventMask ? Bytes(8, 0xFF) : Bytes{};
        send(command(op, parameters), 0);
        auto packets = take();
        ASSERT_EQ(packets.size(), 1u) << std::hex << op;
        EXPECT_TRUE(is_complete(packets[0], op, 0)) << std::hex << op;
        if (op == hci::kLeReadAcceptListSize) {
            EXPECT_GE(packets[0][7], 1) << "a host cannot connect without an accept list";
        }
        if (op == hci::kLeReadBufferSize) {
            // Read Buffer Size returns the ACL data length in bytes 7 and 8, low byte first, and
            // the number of ACL buffers in byte 9.
            EXPECT_EQ(packets[0][7] | (packets[0][8] << 8), hci::kAclDataLength);
            EXPECT_EQ(packets[0][9], hci::kAclPackets);
        }
    }

    // An active scan reports the advertising and then its scan response.
    send(command(hci::kLeSetScanParameters, {1, 0x10, 0, 0x10, 0, 0, 0}), 0);
    // The second enable byte asks for duplicate filtering, so 350 ms of advertising yields one
    // report of each kind.
    send(command(hci::kLeSetScanEnable, {1, 1}), 350 * sim::kNsPerMs);
    send(command(hci::kLeSetScanEnable, {0, 0}), 0);
    auto packets = take();
    // Indexes 0 and 1 are the Command Completes of the parameters and the enable, 2 and 3 are the
    // reports, and 4 is the Complete of the disable.
    ASSERT_EQ(packets.size(), 5u) << "duplicates filtered";
    ASSERT_TRUE(is_le(packets[2], hci::kLeAdvertisingReport));
    EXPECT_EQ(packets[2][5], hci::kAdvInd);
    ASSERT_TRUE(is_le(packets[3], hci::kLeAdvertisingReport));
    EXPECT_EQ(packets[3][5], hci::kScanRsp);
    // The report ends in one trailing byte, and the four bytes before it close the scan response
    // data with the name Rig.
    EXPECT_EQ(Bytes(packets[3].end() - 5, packets[3].end() - 1), (Bytes{0x09, 'R', 'i', 'g'}));

    connect();
    // MTU exchange and a read the NWP answers, each packet's buffer given back.
    send(att({0x02, 0xF7, 0x00}));
    packets = take();
    ASSERT_EQ(packets.size(), 2u);
    // The ACL packet's buffer comes back first, as Number Of Completed Packets for one handle with
    // a count of one; the ATT answer follows.
    EXPECT_EQ(packets[0],
              (Bytes{hci::kEventPacket, hci::kNumberOfCompletedPackets, 5, 1, 0x40, 0, 1, 0}));
    EXPECT_EQ(packets[1],
              acl(hci::kConnectionHandle, hci::kFirstFlushable, {3, 0, 4, 0, 0x03, 0xF0, 0x00}));
    // The same read cut in two ACL fragments.
    const uint8_t name = static_cast<uint8_t>(table.name_value);
    // The first fragment holds only three of the four L2CAP header bytes, so the controller must
    // join fragments before it can read the frame length. Only the low byte of the attribute
    // handle is sent, with the high byte written as 0.
    send(acl(hci::kConnectionHandle, hci::kFirstNonFlushable, {3, 0, 4}));
    send(acl(hci::kConnectionHandle, hci::kContinuing, {0, 0x0A, name, 0}));
    packets = take();
    ASSERT_FALSE(packets.empty());
    // back() is used because each send also brings a completed-packets event.
    EXPECT_EQ(packets.back(),
              acl(hci::kConnectionHandle, hci::kFirstFlushable, {4, 0, 4, 0, 0x0B, 'R', 'i', 'g'}));

    // More than the buffers announced: dropped, and the buffer comes back all the same.
    send(acl(hci::kConnectionHandle, hci::kFirstNonFlushable, Bytes(hci::kAclDataLength + 1, 0)));
    packets = take();
    // Only the completed-packets event comes back, and the oversized packet counts once in
    // dropped().
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0][1], hci::kNumberOfCompletedPackets);
    EXPECT_EQ(controller.dropped(), 1u);

    send(command(hci::kDisconnect, {0x40, 0, 0x13}));
    packets = take();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_TRUE(is_status(packets[0], hci::kDisconnect, 0));
    // The reason reported is kLocalHostTerminated, not the one sent in the command.
    EXPECT_EQ(packets[1], (Bytes{hci::kEventPacket, hci::kDisconnectionComplete, 4, 0, 0x40, 0,
                                 hci::kLocalHostTerminated}));
}

TEST_F(HciHost, WhatTheControllerCannotDoItRefusesWithTheRightCode) {
    // Each case gives the opcode and the code to find, and whether the refusal comes as Command
    // Status rather than Command Complete.
    struct Case {
        Bytes packet;
        uint16_t op;
        uint8_t code;
        bool command_status;
    };
    // No connection exists in this test, so Disconnect finds an unknown handle and the cancel has
    // no attempt to stop. The one-byte scan enable and the all-zero Create Connection fail their
    // parameter checks.
    const Case cases[] = {
        {command(0x2006, Bytes(15, 0)), 0x2006, hci::kUnknownCommand, false},  // advertising
        {command(hci::kLeLtkReply, Bytes(18, 0)), hci::kLeLtkReply, hci::kUnknownCommand, false},
        {command(hci::kDisconnect, {0x40, 0, 0x13}), hci::kDisconnect, hci::kUnknownConnection,
         true},
        {command(hci::kLeCreateConnectionCancel), hci::kLeCreateConnectionCancel,
         hci::kCommandDisallowed, false},
        {command(hci::kLeSetScanEnable, {1}), hci::kLeSetScanEnable, hci::kInvalidParameters,
         false},
        {command(hci::kLeCreateConnection, Bytes(25, 0)), hci::kLeCreateConnection,
         hci::kInvalidParameters, true},
    };
    for (const Case& c : cases) {
        send(c.packet, 0);
        auto packets = take();
        ASSERT_EQ(packets.size(), 1u) << std::hex << c.op;
        EXPECT_TRUE(c.command_status ? is_status(packets[0], c.op, c.code)
                                     : is_complete(packets[0], c.op, c.code))
            << std::hex << c.op;
    }

    // Malformed packets and data for a link that does not exist get nothing back.
    Bytes short_command = command(hci::kReset, {1, 2});
    // The header now claims five parameter bytes but only two follow.
    short_command[3] = 5;
    send(short_command);
    // ATT data with no connection is dropped and counted.
    send(att({0x02, 0xF7, 0x00}));
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(controller.dropped(), 1u) << "the ACL packet; a broken command is no packet at all";

    // With the device silent, a connection attempt waits until the host cancels it; the attempt
    // then completes with its own status.
    rig.firmware([] { ASSERT_EQ(BleRig::enable_advertising(0), RSI_SUCCESS); });
    // Advertising is off, so this attempt cannot complete within the second the simulation runs.
    send(command(hci::kLeCreateConnection, {0x60, 0, 0x30, 0, 0, 0, 0,    0, 0, 0, 0, 0, 0,
                                            24,   0, 24,   0, 0, 0, 0xF4, 1, 0, 0, 0, 0}),
         sim::kNsPerSecond);
    send(command(hci::kLeCreateConnectionCancel));
    auto packets = take();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_TRUE(is_status(packets[0], hci::kLeCreateConnection, 0));
    EXPECT_TRUE(is_complete(packets[1], hci::kLeCreateConnectionCancel, 0));
    ASSERT_TRUE(is_le(packets[2], hci::kLeConnectionComplete));
    // The cancelled attempt's LE Connection Complete carries kUnknownConnection as its status.
    EXPECT_EQ(packets[2][4], hci::kUnknownConnection);
}

TEST(HciFraming, PacketLengthsComeFromTheirHeaders) {
    // packet_length returns 0 while the header is incomplete and -1 for a type a host never sends.
    // Once the header is there it returns the whole size, even before the body arrives. For
    // example, the ACL header with length 0x0110 gives 1 type byte + 4 header bytes + 0x110.
    EXPECT_EQ(HciController::packet_length(Bytes{}), 0);
    EXPECT_EQ(HciController::packet_length(Bytes{1, 3, 0x0C}), 0);
    EXPECT_EQ(HciController::packet_length(Bytes{1, 3, 0x0C, 0}), 4);
    EXPECT_EQ(HciController::packet_length(Bytes{2, 0x40, 0, 0x10}), 0);
    EXPECT_EQ(HciController::packet_length(Bytes{2, 0x40, 0, 0x10, 0x01}), 5 + 0x110);
    EXPECT_EQ(HciController::packet_length(Bytes{4, 0x0E}), -1) << "events come from controllers";
}

}  // namespace
}  // namespace nwp::testing
