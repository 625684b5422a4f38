/*
 * Runs PASE end to end between two simulated sides: a hand-written commissioner drives a
 * PaseResponder on the device over an unsecured session, and the tests check the result from both
 * ends. The fixture arms the responder with a verifier built from the same passcode, salt and
 * iterations the commissioner uses. It registers an echo handler so a finished session can be
 * tried with real traffic, and it opens the commissioner's unsecured session. Each test calls Run
 * or Start, then advances the network with RunUntil, and only after that reads the Commissioner's
 * recorded status, the Outcomes listener and the device's counters.
 */
#include <gtest/gtest.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>

#include <cstring>
#include <optional>

#include "loopback.h"
#include "matter/core/TLV.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "protocols/secure_channel/pase_responder.h"
#include "protocols/secure_channel/secure_channel.h"

namespace matter_net {
namespace {

using chip::TLV::AnonymousTag;
using chip::TLV::ContextTag;
using chip::TLV::TLVReader;
using chip::TLV::TLVType;
using chip::TLV::TLVWriter;
using matter_test::Bytes;
using matter_test::Net;
using matter_test::Side;
using namespace secure_channel;

// The fixture's verifier and the default commissioner share these three values, so changing only
// the passcode is enough to make an attempt fail.
constexpr uint32_t kPasscode = 20202021;
constexpr uint32_t kIterations = 1000;
const uint8_t kSalt[16] = {'S', 'P', 'A', 'K', 'E', '2', 'P', ' ',
                           'K', 'e', 'y', ' ', 'S', 'a', 'l', 't'};

// Fixed results handed to each Side's Start, so every run of a test sees the same values.
uint32_t random_client() {
    return 77;
}
uint32_t random_device() {
    return 5000;
}

// w0 and w1 of a passcode, as a commissioner derives them.
void derive_w(uint32_t passcode, uint8_t w0[32], uint8_t w1[32]) {
    // Passcode as four little-endian bytes: 0x01020304 would give {04, 03, 02, 01}.
    uint8_t pin[4];
    for (int i = 0; i < 4; ++i) {
        pin[i] = static_cast<uint8_t>(passcode >> (8 * i));
    }
    // 80 bytes of PBKDF2 output, split below into two 40-byte halves.
    uint8_t ws[80];
    chip::Crypto::PBKDF2_sha256 pbkdf;
    ASSERT_EQ(pbkdf.pbkdf2_sha256(pin, 4, kSalt, sizeof(kSalt), kIterations, sizeof(ws), ws),
              CHIP_NO_ERROR);
    mbedtls_ecp_group group;
    mbedtls_ecp_group_init(&group);
    mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1);
    // Each 40-byte half is read as a big-endian integer and reduced modulo the curve order N, so
    // w0 and w1 come out as 32-byte scalars; the proof only passes when the device's verifier was
    // built from the same w0.
    for (int half = 0; half < 2; ++half) {
        mbedtls_mpi value;
        mbedtls_mpi_init(&value);
        mbedtls_mpi_read_binary(&value, ws + 40 * half, 40);
        mbedtls_mpi_mod_mpi(&value, &value, &group.N);
        mbedtls_mpi_write_binary(&value, half == 0 ? w0 : w1, 32);
        mbedtls_mpi_free(&value);
    }
    mbedtls_ecp_group_free(&group);
}

// A commissioner's side of PASE, written from the protocol, with knobs for misbehaving.
struct Commissioner : ExchangeDelegate {
    uint32_t passcode = kPasscode;
    // Sends Pake3 even when the device's confirmation is wrong.
    bool ignoreBadConfirmation = false;

    ExchangeContext* exchange = nullptr;
    // The exact PBKDFParamRequest bytes as sent, kept because the PASE context hash covers them
    // and must match the device's hash byte for byte.
    Bytes request;
    uint16_t deviceSessionId = 0;
    Spake2p spake;
    // Set only when a status report ends the exchange; left empty when the device never answers.
    std::optional<StatusReport> finalStatus;
    bool sentFailure = false;
    // The 48 bytes of HKDF output: the I2R key, the R2I key and the attestation challenge, in that
    // order, as the success test reads them.
    uint8_t keys[48] = {};

    void Start(ExchangeManager& exchanges, Session& session) {
        exchange = exchanges.NewExchange(session, this);
        uint8_t buffer[128];
        TLVWriter writer;
        writer.Init(buffer, sizeof(buffer));
        TLVType outer;
        // Only the first three bytes are set; the rest stay zero.
        uint8_t random[32] = {1, 2, 3};
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, outer);
        writer.Put(ContextTag(1), chip::ByteSpan(random));
        // The commissioner's session id. The success test expects it as the device session's
        // peerSessionId and allocates its own session under it.
        writer.Put(ContextTag(2), static_cast<uint16_t>(0x0BAD));
        writer.Put(ContextTag(3), static_cast<uint16_t>(0));
        // The response parsed in OnParamResponse carries the iterations and salt under
        // ContextTag(4).
        writer.Put(ContextTag(4), false);
        writer.EndContainer(outer);
        writer.Finalize();
        request.assign(buffer, buffer + writer.GetLengthWritten());
        ASSERT_EQ(exchange->Send(kProtocolSecureChannel, kPBKDFParamRequest,
                                 chip::ByteSpan(request.data(), request.size())),
                  CHIP_NO_ERROR);
    }

    void OnMessage(ExchangeContext& ex, const ReceivedMessage& message) override {
        switch (message.payloadHeader.opcode) {
            case kPBKDFParamResponse:
                OnParamResponse(ex, message.payload);
                break;
            case kPasePake2:
                OnPake2(ex, message.payload);
                break;
            // A status report always ends this exchange, whether it reports success or failure.
            case kStatusReport: {
                StatusReport report;
                ASSERT_EQ(report.Decode(message.payload), CHIP_NO_ERROR);
                finalStatus = report;
                ex.Close();
                break;
            }
            default:
                ADD_FAILURE() << "unexpected opcode " << int(message.payloadHeader.opcode);
        }
    }

    void OnParamResponse(ExchangeContext& ex, chip::ByteSpan payload) {
        TLVReader reader;
        reader.Init(payload);
        TLVType outer, pbkdf;
        ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
        ASSERT_EQ(reader.EnterContainer(outer), CHIP_NO_ERROR);
        ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);  // our random, echoed
        ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);  // the device's random
        ASSERT_EQ(reader.Next(chip::TLV::kTLVType_UnsignedInteger, ContextTag(3)), CHIP_NO_ERROR);
        // The device's session id, needed later so the commissioner's secure session addresses the
        // device.
        ASSERT_EQ(reader.Get(deviceSessionId), CHIP_NO_ERROR);
        ASSERT_EQ(reader.Next(chip::TLV::kTLVType_Structure, ContextTag(4)), CHIP_NO_ERROR);
        ASSERT_EQ(reader.EnterContainer(pbkdf), CHIP_NO_ERROR);
        uint32_t iterations = 0;
        ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
        ASSERT_EQ(reader.Get(iterations), CHIP_NO_ERROR);
        EXPECT_EQ(iterations, kIterations);
        chip::ByteSpan salt;
        ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
        ASSERT_EQ(reader.Get(salt), CHIP_NO_ERROR);
        EXPECT_TRUE(salt.data_equal(chip::ByteSpan(kSalt)));

        // The SPAKE2+ context is SHA-256 over the prefix, then the request as sent, then this
        // response's payload; a single differing byte on either side changes the transcript, and
        // the confirmations then fail.
        chip::Crypto::Hash_SHA256_stream hash;
        hash.Begin();
        static constexpr char kPrefix[] = "CHIP PAKE V1 Commissioning";
        hash.AddData(
            chip::ByteSpan(reinterpret_cast<const uint8_t*>(kPrefix), sizeof(kPrefix) - 1));
        hash.AddData(chip::ByteSpan(request.data(), request.size()));
        hash.AddData(payload);
        uint8_t context[32];
        chip::MutableByteSpan contextSpan(context);
        hash.Finish(contextSpan);
        uint8_t w0[32], w1[32];
        derive_w(passcode, w0, w1);
        // The prover side needs w0 and w1, while the device holds w0 and L instead.
        ASSERT_EQ(spake.InitProver(chip::ByteSpan(context), w0, w1), CHIP_NO_ERROR);
        uint8_t X[kP256PointLength];
        // ComputeX must come before RespondToY on the same Spake2p, because it picks the random
        // scalar and stores X for the transcript.
        ASSERT_EQ(spake.ComputeX(X), CHIP_NO_ERROR);
        SendBytes(ex, kPasePake1, X, sizeof(X));
    }

    void OnPake2(ExchangeContext& ex, chip::ByteSpan payload) {
        TLVReader reader;
        reader.Init(payload);
        TLVType outer;
        ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
        ASSERT_EQ(reader.EnterContainer(outer), CHIP_NO_ERROR);
        // cA starts zeroed because RespondToY writes nothing when it rejects cB, so a commissioner
        // that ignores the failure sends all zero bytes as its confirmation.
        uint8_t Y[kP256PointLength], cB[kSpakeConfirmLength], cA[kSpakeConfirmLength] = {};
        ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
        ASSERT_EQ(reader.GetBytes(Y, sizeof(Y)), CHIP_NO_ERROR);
        ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
        ASSERT_EQ(reader.GetBytes(cB, sizeof(cB)), CHIP_NO_ERROR);
        // Fails when Y is not a valid point, or when cB does not match the confirmation computed
        // from this side's transcript, as happens with a wrong passcode.
        const CHIP_ERROR err = spake.RespondToY(Y, cB, cA);
        if (err != CHIP_NO_ERROR && !ignoreBadConfirmation) {
            StatusReport report;
            // protocolId is left at its default of 0.
            report.generalCode = kFailure;
            report.protocolCode = kInvalidParameter;
            uint8_t bytes[StatusReport::kLength];
            ex.Send(kProtocolSecureChannel, kStatusReport,
                    chip::ByteSpan(bytes, report.Encode(bytes)));
            sentFailure = true;
            ex.Close();
            return;
        }
        SendBytes(ex, kPasePake3, cA, sizeof(cA));
        // HKDF-SHA256 with no salt and the info "SessionKeys" over the SPAKE2+ shared key; the
        // success test shows these keys match the ones the device installs.
        static constexpr char kInfo[] = "SessionKeys";
        chip::Crypto::HKDF_sha hkdf;
        hkdf.HKDF_SHA256(spake.SharedKey(), kSpakeSharedKeyLength, nullptr, 0,
                         reinterpret_cast<const uint8_t*>(kInfo), sizeof(kInfo) - 1, keys,
                         sizeof(keys));
    }

    // Wraps the bytes as the single context tag 1 field of an anonymous structure, the shape used
    // for Pake1 and Pake3.
    void SendBytes(ExchangeContext& ex, uint8_t opcode, const uint8_t* data, size_t size) {
        uint8_t buffer[128];
        TLVWriter writer;
        writer.Init(buffer, sizeof(buffer));
        TLVType outer;
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, outer);
        writer.Put(ContextTag(1), chip::ByteSpan(data, size));
        writer.EndContainer(outer);
        writer.Finalize();
        ASSERT_EQ(ex.Send(kProtocolSecureChannel, opcode,
                          chip::ByteSpan(buffer, writer.GetLengthWritten())),
                  CHIP_NO_ERROR);
    }
};

// Records what the responder reports: the established session, the closed session, and one
// wrongPasscode flag per failed attempt, in order.
struct Outcomes : PaseListener {
    void OnPaseEstablished(SecureSession& s) override { session = &s; }
    void OnPaseFailed(bool wrongPasscode) override { failures.push_back(wrongPasscode); }
    void OnPeerClosedSession(SecureSession& s) override { closed = &s; }
    SecureSession* closed = nullptr;
    SecureSession* session = nullptr;
    std::vector<bool> failures;
};

struct PaseTest : ::testing::Test {
    PaseTest() {
        net.sides[0] = &client;
        net.sides[1] = &device;
        client.Start(random_client);
        device.Start(random_device);
        responder.Init(device.exchanges, &outcomes);
        // Interaction model messages reaching the device are echoed back, so a secure session can
        // be checked with real traffic.
        device.exchanges.RegisterUnsolicitedHandler(kProtocolInteractionModel, &echo);
        chip::Crypto::Spake2pVerifier verifier;
        // The device side gets only w0 and L from the verifier, never the passcode or w1.
        EXPECT_EQ(verifier.Generate(kIterations, chip::ByteSpan(kSalt), kPasscode), CHIP_NO_ERROR);
        std::memcpy(parameters.w0, verifier.mW0, sizeof(parameters.w0));
        std::memcpy(parameters.L, verifier.mL, sizeof(parameters.L));
        parameters.iterations = kIterations;
        std::memcpy(parameters.salt, kSalt, sizeof(kSalt));
        parameters.saltLength = sizeof(kSalt);
        // Armed here, so every test starts with the window open; AClosedWindowAnswersNothing
        // disarms it first.
        responder.Arm(parameters);
        // The commissioner's unsecured session toward the device; each Commissioner opens its own
        // exchange on it.
        session = client.sessions.UnsecuredSessionFor(0xC0FFEE, device.self);
    }
    void Run() {
        commissioner.Start(client.exchanges, *session);
        net.RunUntil(30'000);
    }

    Net net;
    Side client{net, 1};
    Side device{net, 2};
    PaseParameters parameters;
    PaseResponder responder;
    Outcomes outcomes;
    matter_test::Echo echo;
    Commissioner commissioner;
    UnsecuredSession* session = nullptr;
};

TEST_F(PaseTest, TheRightPasscodeGivesBothSidesTheSameSessionKeys) {
    Run();
    ASSERT_TRUE(commissioner.finalStatus.has_value());
    EXPECT_TRUE(commissioner.finalStatus->IsSuccess());
    ASSERT_NE(outcomes.session, nullptr);
    EXPECT_TRUE(outcomes.failures.empty());
    EXPECT_EQ(outcomes.session->peerSessionId, 0x0BAD);

    // The commissioner's session: it sends with I2R and receives with R2I.
    SecureSession* mine = client.sessions.AllocateSecureSession(SecureSessionKind::kPase, 0x0BAD);
    ASSERT_NE(mine, nullptr);
    mine->peerSessionId = commissioner.deviceSessionId;
    mine->peer = device.self;
    // The commissioner encrypts with the first key (I2R), which the device decrypts with, and
    // decrypts with the second key (R2I).
    std::memcpy(mine->encryptKey, commissioner.keys, 16);
    std::memcpy(mine->decryptKey, commissioner.keys + 16, 16);
    matter_test::EchoClient echoClient;
    ExchangeContext* exchange = client.exchanges.NewExchange(*mine, &echoClient);
    const uint8_t hello[] = {'r', 'e', 'a', 'd'};
    ASSERT_EQ(exchange->Send(kProtocolInteractionModel, 2, chip::ByteSpan(hello)), CHIP_NO_ERROR);
    net.RunUntil(60'000);
    EXPECT_EQ(echoClient.reply, Bytes(hello, hello + sizeof(hello)));
    // Zero authentication drops on the device mean it decrypted the echo request with its I2R key.
    EXPECT_EQ(device.sessions.Drops().authentication, 0u);
    // The third 16-byte block must equal the device's attestation challenge.
    EXPECT_EQ(std::memcmp(outcomes.session->attestationChallenge, commissioner.keys + 32, 16), 0);

    // The commissioner ends the session with a CloseSession report on it.
    Commissioner closer;
    // closer only serves as the exchange's delegate; nothing is expected back except the
    // acknowledgement.
    ExchangeContext* close = client.exchanges.NewExchange(*mine, &closer);
    StatusReport report;
    // The other fields keep their defaults: general code success and protocolId 0.
    report.protocolCode = kCloseSession;
    uint8_t bytes[StatusReport::kLength];
    ASSERT_EQ(close->Send(kProtocolSecureChannel, kStatusReport,
                          chip::ByteSpan(bytes, report.Encode(bytes))),
              CHIP_NO_ERROR);
    net.RunUntil(90'000);
    EXPECT_EQ(outcomes.closed, outcomes.session);
    // The device acknowledged the report even though its listener received OnPeerClosedSession
    // while handling it.
    EXPECT_FALSE(close->HasUnackedMessage());
}

TEST_F(PaseTest, AWrongPasscodeIsAFailedAttemptWhicheverSideNoticesIt) {
    // An honest commissioner finds the device's confirmation wrong and says so.
    commissioner.passcode = kPasscode + 1;
    Run();
    EXPECT_TRUE(commissioner.sentFailure);
    // A single entry: one failed attempt, flagged as a wrong passcode.
    EXPECT_EQ(outcomes.failures, std::vector<bool>{true});
    EXPECT_EQ(outcomes.session, nullptr);

    // One that carries on regardless gets the device's refusal.
    Commissioner stubborn;
    // A different wrong passcode on the same unsecured session; with ignoreBadConfirmation set,
    // this commissioner sends a zero cA in Pake3, which the device rejects.
    stubborn.passcode = kPasscode - 1;
    stubborn.ignoreBadConfirmation = true;
    stubborn.Start(client.exchanges, *session);
    net.RunUntil(60'000);
    ASSERT_TRUE(stubborn.finalStatus.has_value());
    EXPECT_EQ(stubborn.finalStatus->generalCode, kFailure);
    EXPECT_EQ(stubborn.finalStatus->protocolId, 0u);
    EXPECT_EQ(stubborn.finalStatus->protocolCode, kInvalidParameter);
    // Both attempts count as wrong passcodes, whichever side found the mismatch.
    EXPECT_EQ(outcomes.failures, (std::vector<bool>{true, true}));
    EXPECT_EQ(outcomes.session, nullptr);
}

TEST_F(PaseTest, ANewPaseSessionReplacesThePreviousOne) {
    Run();
    ASSERT_NE(outcomes.session, nullptr);
    const uint16_t first = outcomes.session->localSessionId;
    Commissioner second;
    // A second full PASE on the same unsecured session while the first secure session still
    // exists.
    second.Start(client.exchanges, *session);
    net.RunUntil(60'000);
    ASSERT_TRUE(second.finalStatus.has_value() && second.finalStatus->IsSuccess());
    EXPECT_NE(outcomes.session->localSessionId, first);
    // The first session's id no longer finds a session on the device.
    EXPECT_EQ(device.sessions.FindSecureSession(first), nullptr);
}

TEST_F(PaseTest, AClosedWindowAnswersNothing) {
    // Disarmed before any request arrives.
    responder.Disarm();
    Run();
    EXPECT_FALSE(commissioner.finalStatus.has_value());
    // The request reached the device but no handler took it, so it is counted once as unhandled
    // and gets no reply.
    EXPECT_EQ(device.exchanges.Counts().unhandled, 1u);
    EXPECT_TRUE(outcomes.failures.empty());
}

}  // namespace
}  // namespace matter_net
