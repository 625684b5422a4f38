/*
 * Helpers shared by PASE and CASE: they encode and decode the fixed-size status report, read
 * fields from the handshakes' TLV messages, send a secure channel status report, and turn a
 * handshake's shared secret into a session's keys. The readers work on a TLVReader that the caller
 * positions. enter_message opens the top-level structure, after which get_fixed_bytes and
 * read_session_parameters consume fields in the order the caller expects them.
 */
#include "protocols/secure_channel/secure_channel.h"

#include <cstring>

#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/support/CodeUtils.h"
#include "transport/wire.h"

namespace matter_net::secure_channel {

// Fixed layout of kLength bytes: general code (2), protocol id (4), protocol code (2).
size_t StatusReport::Encode(uint8_t out[kLength]) const {
    WireWriter writer(chip::MutableByteSpan(out, kLength));
    writer.U16(generalCode).U32(protocolId).U16(protocolCode);
    return writer.Length();
}

CHIP_ERROR StatusReport::Decode(chip::ByteSpan in) {
    WireReader reader(in);
    // Fields are read in the same order Encode writes them; only the returned error tells whether
    // the payload was long enough, so the fields should be used only on CHIP_NO_ERROR.
    generalCode = reader.U16();
    protocolId = reader.U32();
    protocolCode = reader.U16();
    return reader.Ok() ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_MESSAGE_LENGTH;
}

CHIP_ERROR enter_message(chip::TLV::TLVReader& reader, chip::ByteSpan payload,
                         chip::TLV::TLVType& outer) {
    reader.Init(payload);
    // Fails unless the first element is an anonymous structure.
    ReturnErrorOnFailure(reader.Next(chip::TLV::kTLVType_Structure, chip::TLV::AnonymousTag()));
    return reader.EnterContainer(outer);
}

CHIP_ERROR get_fixed_bytes(chip::TLV::TLVReader& reader, uint8_t tag, uint8_t* out, size_t length,
                           CHIP_ERROR wrongLength) {
    ReturnErrorOnFailure(reader.Next(chip::TLV::kTLVType_ByteString, chip::TLV::ContextTag(tag)));
    // Checking the length before copying makes both short and long strings fail with the caller's
    // chosen error rather than with GetBytes's.
    VerifyOrReturnError(reader.GetLength() == length, wrongLength);
    return reader.GetBytes(out, length);
}

CHIP_ERROR read_session_parameters(chip::TLV::TLVReader& reader, MrpIntervals& out) {
    chip::TLV::TLVType outer;
    ReturnErrorOnFailure(reader.EnterContainer(outer));
    CHIP_ERROR err;
    // Unknown tags and values that do not fit a uint32 are skipped. Tags that never appear leave
    // the fields of `out` as they were, so `out` should hold defaults beforehand.
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        const uint32_t tag = chip::TLV::TagNumFromTag(reader.GetTag());
        uint32_t value = 0;
        if (tag >= 1 && tag <= 3 && reader.Get(value) == CHIP_NO_ERROR) {
            (tag == 1 ? out.idleMs : tag == 2 ? out.activeMs : out.activeThresholdMs) = value;
        }
    }
    // END_OF_TLV is the normal end of the container; any other error from Next is returned as is.
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return reader.ExitContainer(outer);
}

CHIP_ERROR send_status(ExchangeContext& exchange, uint16_t generalCode, uint16_t protocolCode) {
    StatusReport report;
    report.generalCode = generalCode;
    // Every report sent from here carries the secure channel protocol id.
    report.protocolId = kProtocolSecureChannel;
    report.protocolCode = protocolCode;
    uint8_t bytes[StatusReport::kLength];
    const size_t length = report.Encode(bytes);
    return exchange.Send(kProtocolSecureChannel, kStatusReport, chip::ByteSpan(bytes, length));
}

CHIP_ERROR install_session_keys(SecureSession& session, chip::ByteSpan secret, chip::ByteSpan salt,
                                ExchangeContext& exchange, uint16_t peerSessionId,
                                const MrpIntervals& peerMrp) {
    static constexpr char kInfo[] = "SessionKeys";
    // Three blocks derived in one HKDF call: I2R, then R2I, then the attestation challenge.
    uint8_t keys[3 * kSessionKeyLength];
    chip::Crypto::HKDF_sha hkdf;
    ReturnErrorOnFailure(hkdf.HKDF_SHA256(secret.data(), secret.size(), salt.data(), salt.size(),
                                          reinterpret_cast<const uint8_t*>(kInfo),
                                          sizeof(kInfo) - 1, keys, sizeof(keys)));
    // The responder decrypts with I2R and encrypts with R2I; the initiator uses them the other way
    // round.
    std::memcpy(session.decryptKey, keys, kSessionKeyLength);
    std::memcpy(session.encryptKey, keys + kSessionKeyLength, kSessionKeyLength);
    std::memcpy(session.attestationChallenge, keys + 2 * kSessionKeyLength, kSessionKeyLength);
    // The stack copy of the keys is wiped once the session holds them.
    std::memset(keys, 0, sizeof(keys));
    session.peerSessionId = peerSessionId;
    // The peer's address is taken from the session of the handshake's exchange.
    session.peer = exchange.GetSession().peer;
    session.peerMrp = peerMrp;
    return CHIP_NO_ERROR;
}

}  // namespace matter_net::secure_channel
