// The secure channel protocol's wire definitions: opcodes, status reports and their codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/core/TLV.h"
#include "matter/support/Span.h"
#include "messaging/exchange_manager.h"
#include "transport/session.h"

namespace matter_net::secure_channel {

enum Opcode : uint8_t {
    kMsgCounterSyncReq = 0x00,
    kMsgCounterSyncRsp = 0x01,
    kStandaloneAck = 0x10,
    kPBKDFParamRequest = 0x20,
    kPBKDFParamResponse = 0x21,
    kPasePake1 = 0x22,
    kPasePake2 = 0x23,
    kPasePake3 = 0x24,
    kStatusReport = 0x40,
};

enum GeneralCode : uint16_t {
    kSuccess = 0,
    kFailure = 1,
    kBusy = 4,
};

// Protocol codes of the secure channel in a status report.
enum ProtocolCode : uint16_t {
    kSessionEstablishmentSuccess = 0,
    kNoSharedTrustRoots = 1,
    kInvalidParameter = 2,
    kCloseSession = 3,
    kBusyCode = 4,
};

struct StatusReport {
    uint16_t generalCode = kSuccess;
    uint32_t protocolId = 0;  // vendor id << 16 | protocol id
    uint16_t protocolCode = kSessionEstablishmentSuccess;

    static constexpr size_t kLength = 8;
    size_t Encode(uint8_t out[kLength]) const;
    CHIP_ERROR Decode(chip::ByteSpan in);
    bool IsSuccess() const { return generalCode == kSuccess; }
};

// ---- what PASE and CASE messages share ----

// Opens the anonymous structure every PASE and CASE message is.
CHIP_ERROR enter_message(chip::TLV::TLVReader& reader, chip::ByteSpan payload,
                         chip::TLV::TLVType& outer);
// The byte string under context tag `tag`, exactly `length` bytes long; another length fails with
// `wrongLength`.
CHIP_ERROR get_fixed_bytes(chip::TLV::TLVReader& reader, uint8_t tag, uint8_t* out, size_t length,
                           CHIP_ERROR wrongLength);
// The session parameters a peer may send (intervals in milliseconds), into `out`.
CHIP_ERROR read_session_parameters(chip::TLV::TLVReader& reader, MrpIntervals& out);
CHIP_ERROR send_status(ExchangeContext& exchange, uint16_t generalCode, uint16_t protocolCode);
// Derives the session's keys from the handshake's shared secret with HKDF-SHA256 ("SessionKeys"):
// I2R (the responder decrypts with it), R2I and the attestation challenge; the peer's session id,
// address and intervals come from the handshake.
CHIP_ERROR install_session_keys(SecureSession& session, chip::ByteSpan secret, chip::ByteSpan salt,
                                ExchangeContext& exchange, uint16_t peerSessionId,
                                const MrpIntervals& peerMrp);

}  // namespace matter_net::secure_channel
