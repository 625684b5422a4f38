// HCI on the wire (Core Vol 4 Part A 2 and Part E 5.4, 7): packet types, the opcodes, events and
// error codes the virtual controller serves.
#pragma once

#include <cstdint>

namespace nwp::ble::hci {

// Packet indicators that prefix each packet on the transport; receive and packet_length switch on
// this first byte.
inline constexpr uint8_t kCommandPacket = 0x01;
inline constexpr uint8_t kAclPacket = 0x02;
inline constexpr uint8_t kEventPacket = 0x04;

// The OGF goes in the top 6 bits and the OCF in the low 10. For example, opcode(0x08, 0x000D) is
// 0x2000 | 0x000D = 0x200D, sent on the wire as 0D 20.
constexpr uint16_t opcode(uint8_t ogf, uint16_t ocf) {
    return static_cast<uint16_t>((ogf << 10) | ocf);
}

// Link control (OGF 1).
inline constexpr uint16_t kDisconnect = opcode(0x01, 0x0006);
inline constexpr uint16_t kReadRemoteVersion = opcode(0x01, 0x001D);
// Controller and baseband (OGF 3).
inline constexpr uint16_t kSetEventMask = opcode(0x03, 0x0001);
inline constexpr uint16_t kReset = opcode(0x03, 0x0003);
inline constexpr uint16_t kSetEventMaskPage2 = opcode(0x03, 0x0063);
inline constexpr uint16_t kWriteLeHostSupport = opcode(0x03, 0x006D);
// Informational (OGF 4).
inline constexpr uint16_t kReadLocalVersion = opcode(0x04, 0x0001);
inline constexpr uint16_t kReadLocalFeatures = opcode(0x04, 0x0003);
inline constexpr uint16_t kReadBufferSize = opcode(0x04, 0x0005);
inline constexpr uint16_t kReadBdAddr = opcode(0x04, 0x0009);
// Status (OGF 5).
inline constexpr uint16_t kReadRssi = opcode(0x05, 0x0005);
// LE (OGF 8).
inline constexpr uint16_t kLeSetEventMask = opcode(0x08, 0x0001);
inline constexpr uint16_t kLeReadBufferSize = opcode(0x08, 0x0002);
inline constexpr uint16_t kLeReadLocalFeatures = opcode(0x08, 0x0003);
inline constexpr uint16_t kLeSetRandomAddress = opcode(0x08, 0x0005);
inline constexpr uint16_t kLeSetScanParameters = opcode(0x08, 0x000B);
inline constexpr uint16_t kLeSetScanEnable = opcode(0x08, 0x000C);
inline constexpr uint16_t kLeCreateConnection = opcode(0x08, 0x000D);
inline constexpr uint16_t kLeCreateConnectionCancel = opcode(0x08, 0x000E);
inline constexpr uint16_t kLeReadAcceptListSize = opcode(0x08, 0x000F);
inline constexpr uint16_t kLeClearAcceptList = opcode(0x08, 0x0010);
inline constexpr uint16_t kLeAddToAcceptList = opcode(0x08, 0x0011);
inline constexpr uint16_t kLeRemoveFromAcceptList = opcode(0x08, 0x0012);
inline constexpr uint16_t kLeConnectionUpdate = opcode(0x08, 0x0013);
inline constexpr uint16_t kLeReadRemoteFeatures = opcode(0x08, 0x0016);
inline constexpr uint16_t kLeRand = opcode(0x08, 0x0018);
inline constexpr uint16_t kLeStartEncryption = opcode(0x08, 0x0019);
inline constexpr uint16_t kLeLtkReply = opcode(0x08, 0x001A);
inline constexpr uint16_t kLeLtkNegativeReply = opcode(0x08, 0x001B);
inline constexpr uint16_t kLeReadSupportedStates = opcode(0x08, 0x001C);
inline constexpr uint16_t kLeSetDataLength = opcode(0x08, 0x0022);
inline constexpr uint16_t kLeReadDefaultDataLength = opcode(0x08, 0x0023);
inline constexpr uint16_t kLeWriteDefaultDataLength = opcode(0x08, 0x0024);
inline constexpr uint16_t kLeReadMaxDataLength = opcode(0x08, 0x002F);
inline constexpr uint16_t kLeSetDefaultPhy = opcode(0x08, 0x0031);
inline constexpr uint16_t kLeSetPhy = opcode(0x08, 0x0032);

// Events.
inline constexpr uint8_t kDisconnectionComplete = 0x05;
inline constexpr uint8_t kEncryptionChange = 0x08;
inline constexpr uint8_t kReadRemoteVersionComplete = 0x0C;
// Command Complete answers commands that finish at once; Command Status acknowledges commands
// whose outcome arrives in a later event.
inline constexpr uint8_t kCommandComplete = 0x0E;
inline constexpr uint8_t kCommandStatus = 0x0F;
inline constexpr uint8_t kNumberOfCompletedPackets = 0x13;
// Every LE event travels under this code with its subevent as the first parameter byte, which
// le_event prepends.
inline constexpr uint8_t kLeMeta = 0x3E;
// LE meta subevents.
inline constexpr uint8_t kLeConnectionComplete = 0x01;
// report sends one of these per advertisement, and a second one when it passes on a scan response.
inline constexpr uint8_t kLeAdvertisingReport = 0x02;
inline constexpr uint8_t kLeConnectionUpdateComplete = 0x03;
inline constexpr uint8_t kLeReadRemoteFeaturesComplete = 0x04;
inline constexpr uint8_t kLeDataLengthChange = 0x07;
inline constexpr uint8_t kLePhyUpdateComplete = 0x0C;

// Advertising report event types.
inline constexpr uint8_t kAdvInd = 0x00;
// report uses ADV_IND for a connectable advertiser, this type for one that is only scannable, and
// nonconnectable otherwise; kScanRsp marks a scan response that follows.
inline constexpr uint8_t kAdvScanInd = 0x02;
inline constexpr uint8_t kAdvNonconnInd = 0x03;
inline constexpr uint8_t kScanRsp = 0x04;

// Error codes (Core Vol 1 Part F).
inline constexpr uint8_t kSuccess = 0x00;
// Status bytes carried in Command Complete, Command Status and the completion events.
inline constexpr uint8_t kUnknownCommand = 0x01;
inline constexpr uint8_t kUnknownConnection = 0x02;
inline constexpr uint8_t kPinOrKeyMissing = 0x06;
inline constexpr uint8_t kConnectionTimeout = 0x08;
// Given when the link or scan state forbids a command, such as a second LE Create Connection while
// not idle.
inline constexpr uint8_t kCommandDisallowed = 0x0C;
inline constexpr uint8_t kInvalidParameters = 0x12;
inline constexpr uint8_t kLocalHostTerminated = 0x16;

// ACL packet boundary flags.
inline constexpr uint8_t kContinuing = 0x01;
// Boundary flags sit in bits 12-13 of the ACL handle field. to_host marks a frame's first fragment
// flushable and later fragments continuing; acl maps continuing to a continuation PDU and any
// other flag to a start.
inline constexpr uint8_t kFirstFlushable = 0x02;
inline constexpr uint8_t kFirstNonFlushable = 0x00;

// What the controller offers its host.
inline constexpr uint16_t kAclDataLength = 251;
// Announced with kAclDataLength in both buffer-size replies, so the host may send 8 packets of up
// to 251 bytes before Number Of Completed Packets returns credits.
inline constexpr uint8_t kAclPackets = 8;
// The only handle. At most one connection exists, so every event and outgoing ACL packet carries
// it, and incoming ACL or commands naming any other handle are refused.
inline constexpr uint16_t kConnectionHandle = 0x0040;
// An LE Add To Accept List that would exceed this many entries is answered with a capacity error.
inline constexpr uint8_t kAcceptListSize = 8;

}  // namespace nwp::ble::hci
