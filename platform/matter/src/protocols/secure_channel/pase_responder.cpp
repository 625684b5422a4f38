/*
 * Answers PASE commissioning on the device as a three-step state machine over one unsecured
 * exchange. A PBKDFParamRequest yields the response and sets up the SPAKE2+ verifier; Pake1 yields
 * Pake2; a matching Pake3 installs a PASE secure session and answers with a success status. It
 * acts only after Arm has supplied parameters. mState, mExchange and mContext describe the single
 * attempt in flight, and Reset returns them to idle and closes the exchange. Refusals go through
 * Fail, which informs both the peer and the listener.
 */
#include "protocols/secure_channel/pase_responder.h"

#include <cstring>

#include "matter/core/TLV.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/support/CodeUtils.h"
#include "matter/support/logging/CHIPLogging.h"
#include "protocols/secure_channel/secure_channel.h"

namespace matter_net {
namespace {

using chip::TLV::AnonymousTag;
using chip::TLV::ContextTag;
using chip::TLV::TLVReader;
using chip::TLV::TLVType;
using chip::TLV::TLVWriter;
using namespace secure_channel;

constexpr char kContextPrefix[] = "CHIP PAKE V1 Commissioning";
constexpr size_t kRandomLength = 32;

// Writes the local MRP values as structure 5 {1: idle, 2: active, 3: active threshold as a 16-bit
// value}.
CHIP_ERROR write_session_parameters(TLVWriter& writer, const MrpIntervals& local) {
    TLVType outer;
    ReturnErrorOnFailure(
        writer.StartContainer(ContextTag(5), chip::TLV::kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.Put(ContextTag(1), local.idleMs));
    ReturnErrorOnFailure(writer.Put(ContextTag(2), local.activeMs));
    ReturnErrorOnFailure(writer.Put(ContextTag(3), static_cast<uint16_t>(local.activeThresholdMs)));
    return writer.EndContainer(outer);
}

}  // namespace

void PaseResponder::Init(ExchangeManager& exchanges, PaseListener* listener) {
    mExchanges = &exchanges;
    mListener = listener;
    // Starts disarmed, so PBKDFParamRequests are ignored until Arm is called.
    mArmed = false;
    Reset();
    exchanges.RegisterUnsolicitedHandler(kProtocolSecureChannel, this);
}

void PaseResponder::Arm(const PaseParameters& parameters) {
    // Leaves any attempt already in flight untouched; the new parameters are read by the next
    // request.
    mParameters = parameters;
    mArmed = true;
}

void PaseResponder::Disarm() {
    mArmed = false;
    // Reset runs first so an open attempt's exchange is closed; then the verifier, salt and
    // iteration count are cleared.
    Reset();
    mParameters = PaseParameters();
}

void PaseResponder::Reset() {
    if (mExchange != nullptr) {
        mExchange->Close();
        mExchange = nullptr;
    }
    mState = State::kIdle;
    std::memset(mContext, 0, sizeof(mContext));
}

ExchangeDelegate* PaseResponder::OnUnsolicited(const ReceivedMessage& message) {
    const PayloadHeader& header = message.payloadHeader;
    // On a secure session only a status report carrying CloseSession is acted on. Returning
    // nullptr means no exchange is opened for it.
    if (message.session->IsSecure() && header.opcode == kStatusReport) {
        StatusReport report;
        if (report.Decode(message.payload) == CHIP_NO_ERROR &&
            report.protocolCode == kCloseSession && mListener != nullptr) {
            mListener->OnPeerClosedSession(static_cast<SecureSession&>(*message.session));
        }
        return nullptr;
    }
    constexpr uint8_t kSigma1 = 0x30;
    // An unsecured Sigma1 goes to mSigma, which decides for itself; without an mSigma it is
    // dropped.
    if (!message.session->IsSecure() && header.opcode == kSigma1) {
        return mSigma != nullptr ? mSigma->OnUnsolicited(message) : nullptr;
    }
    // Anything else must be a PBKDFParamRequest on an unsecured session while armed.
    if (!mArmed || message.session->IsSecure() || header.opcode != kPBKDFParamRequest) {
        return nullptr;
    }
    // A new request replaces an attempt that stalled.
    Reset();
    return this;
}

void PaseResponder::OnMessage(ExchangeContext& exchange, const ReceivedMessage& message) {
    const uint8_t opcode = message.payloadHeader.opcode;
    // Any other protocol on this exchange is refused, and never counted as a wrong passcode.
    if (message.payloadHeader.protocolId != kProtocolSecureChannel) {
        Fail(exchange, false);
        return;
    }
    if (opcode == kStatusReport) {
        HandlePeerStatus(exchange, message);
        return;
    }
    CHIP_ERROR err = CHIP_ERROR_INVALID_MESSAGE_TYPE;
    // Each step needs the expected state and, after the first step, the exchange that started the
    // attempt. Anything else leaves err as CHIP_ERROR_INVALID_MESSAGE_TYPE.
    if (mState == State::kIdle && opcode == kPBKDFParamRequest) {
        mExchange = &exchange;
        err = HandleParamRequest(exchange, message);
    } else if (mState == State::kWaitPake1 && opcode == kPasePake1 && &exchange == mExchange) {
        err = HandlePake1(exchange, message);
    } else if (mState == State::kWaitPake3 && opcode == kPasePake3 && &exchange == mExchange) {
        err = HandlePake3(exchange, message);
    }
    if (err != CHIP_NO_ERROR) {
        ChipLogError(SecureChannel, "PASE step refused: %s", chip::ErrorStr(err));
        // wrongPasscode is true only for CHIP_ERROR_INVALID_PASE_PARAMETER while waiting for
        // Pake3. That covers a confirmation mismatch, or a Pake3 whose tag 1 get_fixed_bytes
        // refuses with that same error.
        Fail(exchange, err == CHIP_ERROR_INVALID_PASE_PARAMETER && mState == State::kWaitPake3);
    }
}

void PaseResponder::OnDeliveryFailed(ExchangeContext& exchange) {
    // Only the exchange of an attempt in flight counts. mExchange is cleared before Close so that
    // Reset does not close it again.
    if (&exchange == mExchange && mState != State::kIdle) {
        ChipLogError(SecureChannel, "PASE peer went silent");
        mExchange = nullptr;
        exchange.Close();
        Reset();
        if (mListener != nullptr) {
            mListener->OnPaseFailed(false);
        }
    }
}

CHIP_ERROR PaseResponder::HandleParamRequest(ExchangeContext& exchange,
                                             const ReceivedMessage& message) {
    TLVReader reader;
    TLVType outer;
    // Fields must come in order: tag 1 random, tag 2 peer session id, tag 3 passcode id (which
    // must be 0), tag 4 hasParameters. Tag 5 MRP values are optional; without them, defaults
    // apply.
    ReturnErrorOnFailure(enter_message(reader, message.payload, outer));
    uint8_t initiatorRandom[kRandomLength];
    ReturnErrorOnFailure(get_fixed_bytes(reader, 1, initiatorRandom, sizeof(initiatorRandom),
                                         CHIP_ERROR_INVALID_PASE_PARAMETER));
    ReturnErrorOnFailure(reader.Next(chip::TLV::kTLVType_UnsignedInteger, ContextTag(2)));
    ReturnErrorOnFailure(reader.Get(mPeerSessionId));
    uint16_t passcodeId = 0;
    ReturnErrorOnFailure(reader.Next(chip::TLV::kTLVType_UnsignedInteger, ContextTag(3)));
    ReturnErrorOnFailure(reader.Get(passcodeId));
    VerifyOrReturnError(passcodeId == 0, CHIP_ERROR_INVALID_PASE_PARAMETER);
    // True means the initiator already holds the PBKDF parameters, so tag 4 is left out of the
    // response.
    bool hasParameters = false;
    ReturnErrorOnFailure(reader.Next(chip::TLV::kTLVType_Boolean, ContextTag(4)));
    ReturnErrorOnFailure(reader.Get(hasParameters));
    mPeerMrp = MrpIntervals();
    if (reader.Next() == CHIP_NO_ERROR && reader.GetTag() == ContextTag(5)) {
        ReturnErrorOnFailure(read_session_parameters(reader, mPeerMrp));
    }

    // This id is promised to the peer now and is used when the session is allocated after Pake3.
    mLocalSessionId = mExchanges->Sessions().NextFreeSessionId();
    uint8_t responderRandom[kRandomLength];
    ReturnErrorOnFailure(chip::Crypto::DRBG_get_bytes(responderRandom, sizeof(responderRandom)));
    uint8_t response[160];
    TLVWriter writer;
    writer.Init(response, sizeof(response));
    TLVType container;
    ReturnErrorOnFailure(
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, container));
    ReturnErrorOnFailure(writer.Put(ContextTag(1), chip::ByteSpan(initiatorRandom)));
    ReturnErrorOnFailure(writer.Put(ContextTag(2), chip::ByteSpan(responderRandom)));
    ReturnErrorOnFailure(writer.Put(ContextTag(3), mLocalSessionId));
    if (!hasParameters) {
        TLVType pbkdf;
        ReturnErrorOnFailure(
            writer.StartContainer(ContextTag(4), chip::TLV::kTLVType_Structure, pbkdf));
        ReturnErrorOnFailure(writer.Put(ContextTag(1), mParameters.iterations));
        ReturnErrorOnFailure(
            writer.Put(ContextTag(2), chip::ByteSpan(mParameters.salt, mParameters.saltLength)));
        ReturnErrorOnFailure(writer.EndContainer(pbkdf));
    }
    ReturnErrorOnFailure(write_session_parameters(writer, mParameters.local));
    ReturnErrorOnFailure(writer.EndContainer(container));
    ReturnErrorOnFailure(writer.Finalize());
    const chip::ByteSpan responseSpan(response, writer.GetLengthWritten());

    // The SPAKE2+ context binds both messages as sent.
    chip::Crypto::Hash_SHA256_stream hash;
    ReturnErrorOnFailure(hash.Begin());
    // The prefix is hashed without its terminating NUL (sizeof - 1), and the request is hashed
    // exactly as received.
    ReturnErrorOnFailure(hash.AddData(chip::ByteSpan(
        reinterpret_cast<const uint8_t*>(kContextPrefix), sizeof(kContextPrefix) - 1)));
    ReturnErrorOnFailure(hash.AddData(message.payload));
    ReturnErrorOnFailure(hash.AddData(responseSpan));
    chip::MutableByteSpan context(mContext);
    ReturnErrorOnFailure(hash.Finish(context));
    // The verifier is set up before the send, so a failure here sends no response.
    ReturnErrorOnFailure(
        mSpake.InitVerifier(chip::ByteSpan(mContext), mParameters.w0, mParameters.L));

    ReturnErrorOnFailure(exchange.Send(kProtocolSecureChannel, kPBKDFParamResponse, responseSpan));
    // Peer MRP values go onto the unsecured session only after the response is sent, and the state
    // advances only once both steps have succeeded.
    message.session->peerMrp = mPeerMrp;
    mState = State::kWaitPake1;
    return CHIP_NO_ERROR;
}

CHIP_ERROR PaseResponder::HandlePake1(ExchangeContext& exchange, const ReceivedMessage& message) {
    TLVReader reader;
    TLVType outer;
    ReturnErrorOnFailure(enter_message(reader, message.payload, outer));
    uint8_t X[kP256PointLength];
    ReturnErrorOnFailure(
        get_fixed_bytes(reader, 1, X, sizeof(X), CHIP_ERROR_INVALID_PASE_PARAMETER));
    uint8_t Y[kP256PointLength];
    uint8_t cB[kSpakeConfirmLength];
    // RespondToX computes our share Y and confirmation cB from the peer's X; any error from it
    // refuses the step.
    ReturnErrorOnFailure(mSpake.RespondToX(X, Y, cB));

    uint8_t pake2[128];
    TLVWriter writer;
    writer.Init(pake2, sizeof(pake2));
    TLVType container;
    ReturnErrorOnFailure(
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, container));
    ReturnErrorOnFailure(writer.Put(ContextTag(1), chip::ByteSpan(Y)));
    ReturnErrorOnFailure(writer.Put(ContextTag(2), chip::ByteSpan(cB)));
    ReturnErrorOnFailure(writer.EndContainer(container));
    ReturnErrorOnFailure(writer.Finalize());
    ReturnErrorOnFailure(exchange.Send(kProtocolSecureChannel, kPasePake2,
                                       chip::ByteSpan(pake2, writer.GetLengthWritten())));
    mState = State::kWaitPake3;
    return CHIP_NO_ERROR;
}

CHIP_ERROR PaseResponder::HandlePake3(ExchangeContext& exchange, const ReceivedMessage& message) {
    TLVReader reader;
    TLVType outer;
    ReturnErrorOnFailure(enter_message(reader, message.payload, outer));
    uint8_t cA[kSpakeConfirmLength];
    ReturnErrorOnFailure(
        get_fixed_bytes(reader, 1, cA, sizeof(cA), CHIP_ERROR_INVALID_PASE_PARAMETER));
    // A mismatch returns CHIP_ERROR_INVALID_PASE_PARAMETER while in kWaitPake3, which OnMessage
    // passes to Fail as a wrong passcode.
    VerifyOrReturnError(mSpake.ConfirmationMatches(cA), CHIP_ERROR_INVALID_PASE_PARAMETER);
    return EstablishSession(exchange);
}

CHIP_ERROR PaseResponder::EstablishSession(ExchangeContext& exchange) {
    SessionManager& sessions = mExchanges->Sessions();
    // One commissioner at a time: a new PASE session replaces the one before.
    while (SecureSession* previous = sessions.FindSecureSessionOfKind(SecureSessionKind::kPase)) {
        // The old session's exchanges are aborted before the session is released.
        mExchanges->AbortExchangesOn(*previous);
        sessions.ReleaseSecureSession(*previous);
    }
    SecureSession* session =
        sessions.AllocateSecureSession(SecureSessionKind::kPase, mLocalSessionId);
    // Previous PASE sessions are already gone at this point, even if allocation or a later step
    // fails.
    VerifyOrReturnError(session != nullptr, CHIP_ERROR_NO_MEMORY);
    // From Ke, without a salt.
    CHIP_ERROR err =
        install_session_keys(*session, chip::ByteSpan(mSpake.SharedKey(), kSpakeSharedKeyLength),
                             chip::ByteSpan(), exchange, mPeerSessionId, mPeerMrp);
    // Each failed step releases the new session before returning, and OnMessage then sends a
    // failure status.
    if (err != CHIP_NO_ERROR) {
        sessions.ReleaseSecureSession(*session);
        return err;
    }

    err = send_status(exchange, kSuccess, kSessionEstablishmentSuccess);
    if (err != CHIP_NO_ERROR) {
        sessions.ReleaseSecureSession(*session);
        return err;
    }
    ChipLogProgress(SecureChannel, "PASE session %u established",
                    static_cast<unsigned>(mLocalSessionId));
    // The exchange stays until the status report is acknowledged.
    mExchange = nullptr;
    exchange.Close();
    Reset();
    // The listener runs with the responder already idle.
    if (mListener != nullptr) {
        mListener->OnPaseEstablished(*session);
    }
    return CHIP_NO_ERROR;
}

void PaseResponder::HandlePeerStatus(ExchangeContext& exchange, const ReceivedMessage& message) {
    StatusReport report;
    const bool parsed = report.Decode(message.payload) == CHIP_NO_ERROR;
    // A commissioner that finds our confirmation wrong (it used another passcode) says so
    // instead of sending Pake3.
    const bool wrongPasscode = parsed && !report.IsSuccess() && mState == State::kWaitPake3;
    // The codes are logged even if decoding failed.
    ChipLogError(SecureChannel, "PASE ended by the peer (status %u, code %u)",
                 static_cast<unsigned>(report.generalCode),
                 static_cast<unsigned>(report.protocolCode));
    // Our own exchange is closed by Reset. Reset runs either way and ends any attempt in flight.
    if (&exchange != mExchange) {
        exchange.Close();
    }
    Reset();
    if (mListener != nullptr) {
        mListener->OnPaseFailed(wrongPasscode);
    }
}

void PaseResponder::Fail(ExchangeContext& exchange, bool wrongPasscode) {
    // Always sends Failure/InvalidParameter, whatever the cause; a send error is ignored because
    // the attempt ends regardless.
    send_status(exchange, kFailure, kInvalidParameter);
    // Cleared first so that Reset does not close the same exchange twice.
    if (&exchange == mExchange) {
        mExchange = nullptr;
    }
    exchange.Close();
    Reset();
    if (mListener != nullptr) {
        mListener->OnPaseFailed(wrongPasscode);
    }
}

}  // namespace matter_net
