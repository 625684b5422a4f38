/*
 * Runs CaseResponder through complete CASE handshakes on a simulated two-node network. Initiator
 * plays the controller, built from the protocol alone, so the device's messages are checked
 * against a separate implementation. FakeFabric is the device's single fabric and trusts only the
 * controller identity the fixture installs, and Established records the session the responder
 * reports. The first test builds the controller's half of the session from the keys Initiator
 * derived and sends an echo over it, so both key directions must agree. The second test sends an
 * unknown destination and then a forged Sigma3, and expects a failure status and no session.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>

#include "loopback.h"
#include "matter/core/TLV.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "protocols/secure_channel/case_responder.h"
#include "protocols/secure_channel/secure_channel.h"
#include "tinycrypt/ecc.h"

namespace matter_net {
namespace {

using chip::ByteSpan;
using chip::TLV::AnonymousTag;
using chip::TLV::ContextTag;
using chip::TLV::TLVReader;
using chip::TLV::TLVType;
using chip::TLV::TLVWriter;
using matter_test::Bytes;
using matter_test::Net;
using matter_test::Side;
using namespace secure_channel;

constexpr uint8_t kDestination[32] = {0xDE, 0x57};
constexpr uint8_t kIpk[16] = {0x1B};
constexpr uint64_t kDeviceNode = 0xABCD;
constexpr uint64_t kControllerNode = 0x1234;
const Bytes kDeviceNoc = {'d', 'e', 'v', 'i', 'c', 'e'};
const Bytes kControllerNoc = {'c', 't', 'l'};

uint32_t random_client() {
    return 77;
}
uint32_t random_device() {
    return 5000;
}

// Encodes a TBS structure {1: NOC, 3: first key, 4: second key} with no tag 2, because this fabric
// has no ICAC. Both keys are 65-byte uncompressed P-256 points. Sigma2's signature covers (device
// NOC, responder key, initiator key) and Sigma3's covers (controller NOC, initiator key, responder
// key), so the argument order decides which message the result matches.
Bytes tbs(const Bytes& noc, const uint8_t* first, const uint8_t* second) {
    uint8_t buffer[400];
    TLVWriter writer;
    writer.Init(buffer, sizeof(buffer));
    TLVType outer;
    writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, outer);
    writer.Put(ContextTag(1), ByteSpan(noc.data(), noc.size()));
    writer.Put(ContextTag(3), ByteSpan(first, 65));
    writer.Put(ContextTag(4), ByteSpan(second, 65));
    writer.EndContainer(outer);
    writer.Finalize();
    return Bytes(buffer, buffer + writer.GetLengthWritten());
}

// SHA-256 over the parts joined in the given order. For example, hash({&sigma1, &sigma2}) is the
// transcript hash of Sigma1 followed by Sigma2, using the bytes as they were sent.
Bytes hash(std::initializer_list<const Bytes*> parts) {
    chip::Crypto::Hash_SHA256_stream stream;
    stream.Begin();
    for (const Bytes* part : parts) {
        stream.AddData(ByteSpan(part->data(), part->size()));
    }
    uint8_t out[32];
    chip::MutableByteSpan span(out);
    stream.Finish(span);
    return Bytes(out, out + 32);
}

// One fabric: the device's identity in it and the controller's key it trusts.
struct FakeFabric : CaseCredentials {
    chip::Crypto::P256Keypair deviceKey;
    chip::Crypto::P256PublicKey controllerKey;
    // Matches only kDestination and ignores the initiator random, so flipping one byte of the
    // destination is enough to miss. The fabric it returns has index 3 and no ICAC, since
    // icacLength stays 0.
    bool FindFabric(const uint8_t* destinationId, const uint8_t*, CaseFabric& out) override {
        if (std::memcmp(destinationId, kDestination, sizeof(kDestination)) != 0) {
            return false;
        }
        out.fabricIndex = 3;
        out.nodeId = kDeviceNode;
        std::memcpy(out.operationalIpk, kIpk, sizeof(kIpk));
        std::memcpy(out.noc, kDeviceNoc.data(), kDeviceNoc.size());
        out.nocLength = kDeviceNoc.size();
        return true;
    }
    CHIP_ERROR Sign(uint8_t, ByteSpan message, chip::Crypto::P256ECDSASignature& out) override {
        return deviceKey.ECDSA_sign_msg(message.data(), message.size(), out);
    }
    // Accepts only the exact controller NOC bytes with an empty ICAC, then hands back
    // controllerKey. The Sigma3 signature is therefore checked against whatever key the fixture
    // installed there.
    CHIP_ERROR VerifyPeer(uint8_t, ByteSpan noc, ByteSpan icac, uint64_t& node,
                          chip::Crypto::P256PublicKey& key) override {
        if (!noc.data_equal(ByteSpan(kControllerNoc.data(), kControllerNoc.size())) ||
            !icac.empty()) {
            return CHIP_ERROR_CERT_NOT_TRUSTED;
        }
        node = kControllerNode;
        key = controllerKey;
        return CHIP_NO_ERROR;
    }
};

struct Established : CaseListener {
    // Keeps only the last session reported; it stays null if the responder never establishes one.
    void OnCaseEstablished(SecureSession& s) override { session = &s; }
    SecureSession* session = nullptr;
};

// The controller's side of CASE, written from the protocol, with a knob for a forged Sigma3.
struct Initiator : ExchangeDelegate {
    chip::Crypto::P256Keypair ephemeral;
    chip::Crypto::P256Keypair identity;
    uint8_t destination[32] = {};
    // When set, SendSigma3 signs bytes that differ from the true TBS in their last bit.
    bool forgeSignature = false;
    Bytes sigma1, sigma2, sigma3;
    uint8_t secret[32] = {};
    uint16_t deviceSessionId = 0;
    // Recorded rather than asserted, so the handshake still goes on to Sigma3 and the test checks
    // the result afterwards.
    bool deviceSignatureValid = false;
    std::optional<StatusReport> status;
    // HKDF output over Sigma1, Sigma2 and Sigma3. Bytes 0-15 are the initiator-to-responder key,
    // 16-31 the responder-to-initiator key and 32-47 the attestation challenge, as the first test
    // uses them.
    uint8_t keys[48] = {};
    chip::Crypto::P256PublicKey deviceKey;

    // Sigma1 is {1: initiator random, 2: our session id, 3: destination, 4: ephemeral key}, with
    // no tag 5. The bytes are kept in sigma1 because the Sigma2 key and every later transcript
    // hash are computed over them exactly as sent.
    void Start(ExchangeManager& exchanges, Session& session) {
        ephemeral.Initialize(chip::Crypto::ECPKeyTarget::ECDH);
        uint8_t buffer[256];
        TLVWriter writer;
        writer.Init(buffer, sizeof(buffer));
        TLVType outer;
        const uint8_t random[32] = {9};
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, outer);
        writer.Put(ContextTag(1), ByteSpan(random));
        // The device stores this as peerSessionId, and the first test allocates the controller's
        // session under the same id.
        writer.Put(ContextTag(2), static_cast<uint16_t>(0x0CA5));
        writer.Put(ContextTag(3), ByteSpan(destination));
        writer.Put(ContextTag(4), ByteSpan(ephemeral.Pubkey().ConstBytes(), 65));
        writer.EndContainer(outer);
        writer.Finalize();
        sigma1.assign(buffer, buffer + writer.GetLengthWritten());
        ExchangeContext* exchange = exchanges.NewExchange(session, this);
        ASSERT_EQ(
            exchange->Send(kProtocolSecureChannel, 0x30, ByteSpan(sigma1.data(), sigma1.size())),
            CHIP_NO_ERROR);
    }

    // HKDF-SHA256 with the ECDH secret as input key, the IPK followed by the tail as salt, and
    // info as the label. kIpk is used directly, so it must equal the IPK that FakeFabric returns.
    void Key(const char* info, const Bytes& tail, uint8_t* out, size_t length) {
        Bytes salt(kIpk, kIpk + sizeof(kIpk));
        salt.insert(salt.end(), tail.begin(), tail.end());
        chip::Crypto::HKDF_sha hkdf;
        hkdf.HKDF_SHA256(secret, sizeof(secret), salt.data(), salt.size(),
                         reinterpret_cast<const uint8_t*>(info), std::strlen(info), out, length);
    }

    void OnMessage(ExchangeContext& exchange, const ReceivedMessage& message) override {
        // A status report ends the attempt, whether it reports success after Sigma3 or a failure
        // from one of the device's checks; the exchange is closed here.
        if (message.payloadHeader.opcode == kStatusReport) {
            StatusReport report;
            ASSERT_EQ(report.Decode(message.payload), CHIP_NO_ERROR);
            status = report;
            exchange.Close();
            return;
        }
        ASSERT_EQ(message.payloadHeader.opcode, 0x31);
        sigma2.assign(message.payload.data(), message.payload.data() + message.payload.size());
        OnSigma2(exchange);
    }

    // Fields are read by position, not by tag: random, device session id, responder key, then the
    // encrypted TBE.
    void OnSigma2(ExchangeContext& exchange) {
        TLVReader reader;
        reader.Init(ByteSpan(sigma2.data(), sigma2.size()));
        TLVType outer;
        ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
        ASSERT_EQ(reader.EnterContainer(outer), CHIP_NO_ERROR);
        ByteSpan random, responderKey, encrypted;
        ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
        reader.Get(random);
        ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
        reader.Get(deviceSessionId);
        ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
        reader.Get(responderKey);
        ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
        reader.Get(encrypted);
        ASSERT_EQ(responderKey.size(), 65u);
        // secret is ECDH of our ephemeral key with the responder's key, the same 32 bytes the
        // device derives from the key in our Sigma1.
        chip::Crypto::P256ECDHDerivedSecret shared;
        ASSERT_EQ(ephemeral.ECDH_derive_secret(chip::Crypto::P256PublicKey(responderKey), shared),
                  CHIP_NO_ERROR);
        std::memcpy(secret, shared.ConstBytes(), sizeof(secret));
        // The Sigma2 salt tail is the responder random, then the responder key, then
        // SHA-256(Sigma1).
        Bytes tail(random.data(), random.data() + random.size());
        tail.insert(tail.end(), responderKey.data(), responderKey.data() + 65);
        const Bytes h1 = hash({&sigma1});
        tail.insert(tail.end(), h1.begin(), h1.end());
        uint8_t s2k[16];
        Key("Sigma2", tail, s2k, sizeof(s2k));
        // The last 16 bytes of the encrypted field are the CCM tag; the rest is ciphertext as long
        // as the plaintext.
        const size_t plainLength = encrypted.size() - 16;
        Bytes plain(plainLength);
        ASSERT_EQ(chip::Crypto::AES_CCM_decrypt(
                      encrypted.data(), plainLength, nullptr, 0, encrypted.data() + plainLength, 16,
                      s2k, 16, reinterpret_cast<const uint8_t*>("NCASE_Sigma2N"), 13, plain.data()),
                  CHIP_NO_ERROR);
        // TBEData2: {1: NOC, 3: signature, 4: resumption id}.
        TLVReader tbe;
        tbe.Init(ByteSpan(plain.data(), plain.size()));
        TLVType tbeOuter;
        ASSERT_EQ(tbe.Next(), CHIP_NO_ERROR);
        ASSERT_EQ(tbe.EnterContainer(tbeOuter), CHIP_NO_ERROR);
        ByteSpan noc, signatureBytes;
        ASSERT_EQ(tbe.Next(), CHIP_NO_ERROR);
        tbe.Get(noc);
        ASSERT_EQ(tbe.Next(), CHIP_NO_ERROR);
        ASSERT_EQ(tbe.GetTag(), ContextTag(3));
        tbe.Get(signatureBytes);
        EXPECT_TRUE(noc.data_equal(ByteSpan(kDeviceNoc.data(), kDeviceNoc.size())));
        chip::Crypto::P256ECDSASignature signature;
        // The signature is the 64 raw bytes taken from tag 3.
        std::memcpy(signature.Bytes(), signatureBytes.data(), 64);
        signature.SetLength(64);
        // The device signed its NOC, then its own ephemeral key, then ours.
        const Bytes signed2 = tbs(kDeviceNoc, responderKey.data(), ephemeral.Pubkey().ConstBytes());
        deviceSignatureValid = deviceKey.ECDSA_validate_msg_signature(
                                   signed2.data(), signed2.size(), signature) == CHIP_NO_ERROR;
        // Sigma3 is sent even if the device's signature failed; the test checks
        // deviceSignatureValid afterwards.
        SendSigma3(exchange, responderKey.data());
    }

    void SendSigma3(ExchangeContext& exchange, const uint8_t* responderKey) {
        Bytes signed3 = tbs(kControllerNoc, ephemeral.Pubkey().ConstBytes(), responderKey);
        // Flipping a bit of the signed bytes still gives a well-formed signature from the real
        // identity key, but over data the device will not rebuild. Only the device's signature
        // check can refuse it, which is what the second test expects.
        if (forgeSignature) {
            signed3.back() ^= 1;
        }
        chip::Crypto::P256ECDSASignature signature;
        identity.ECDSA_sign_msg(signed3.data(), signed3.size(), signature);
        uint8_t plain[256];
        TLVWriter writer;
        writer.Init(plain, sizeof(plain));
        TLVType outer;
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, outer);
        writer.Put(ContextTag(1), ByteSpan(kControllerNoc.data(), kControllerNoc.size()));
        writer.Put(ContextTag(3), ByteSpan(signature.ConstBytes(), 64));
        writer.EndContainer(outer);
        writer.Finalize();
        const size_t length = writer.GetLengthWritten();
        uint8_t s3k[16];
        // The Sigma3 salt tail is SHA-256(Sigma1 || Sigma2).
        Key("Sigma3", hash({&sigma1, &sigma2}), s3k, sizeof(s3k));
        uint8_t encrypted[256 + 16];
        // The ciphertext goes into encrypted and the 16-byte tag right after it, so tag 1 carries
        // length + 16 bytes.
        chip::Crypto::AES_CCM_encrypt(plain, length, nullptr, 0, s3k, 16,
                                      reinterpret_cast<const uint8_t*>("NCASE_Sigma3N"), 13,
                                      encrypted, encrypted + length, 16);
        uint8_t buffer[400];
        writer.Init(buffer, sizeof(buffer));
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, outer);
        writer.Put(ContextTag(1), ByteSpan(encrypted, length + 16));
        writer.EndContainer(outer);
        writer.Finalize();
        sigma3.assign(buffer, buffer + writer.GetLengthWritten());
        // Session keys are derived before sending, from the hash of all three messages; the device
        // must hash these same Sigma3 bytes.
        Key("SessionKeys", hash({&sigma1, &sigma2, &sigma3}), keys, sizeof(keys));
        ASSERT_EQ(
            exchange.Send(kProtocolSecureChannel, 0x32, ByteSpan(sigma3.data(), sigma3.size())),
            CHIP_NO_ERROR);
    }
};

struct CaseTest : ::testing::Test {
    CaseTest() {
        // tinycrypt's ECC draws from a generator seeded with 11. Because it is static, it is
        // seeded once per process and continues across tests rather than restarting.
        uECC_set_rng([](uint8_t* dest, unsigned size) {
            static std::mt19937 generator(11);
            for (unsigned i = 0; i < size; ++i) {
                dest[i] = static_cast<uint8_t>(generator());
            }
            return 1;
        });
        net.sides[0] = &client;
        net.sides[1] = &device;
        client.Start(random_client);
        device.Start(random_device);
        fabric.deviceKey.Initialize(chip::Crypto::ECPKeyTarget::ECDSA);
        initiator.identity.Initialize(chip::Crypto::ECPKeyTarget::ECDSA);
        // Each side trusts the other's key: FakeFabric checks Sigma3 with the controller
        // identity's public key, and Initiator checks Sigma2 with the device key.
        fabric.controllerKey = initiator.identity.Pubkey();
        initiator.deviceKey = fabric.deviceKey.Pubkey();
        std::memcpy(initiator.destination, kDestination, sizeof(kDestination));
        responder.Init(device.exchanges, &fabric, &established, MrpIntervals());
        device.exchanges.RegisterUnsolicitedHandler(kProtocolSecureChannel, &responder);
        // The echo handler answers interaction-model messages, which the first test sends over the
        // new CASE session.
        device.exchanges.RegisterUnsolicitedHandler(kProtocolInteractionModel, &echo);
        // Sigma1 travels on this unsecured session from client to device.
        session = client.sessions.UnsecuredSessionFor(0xC0FFEE, device.self);
    }
    void Run() {
        initiator.Start(client.exchanges, *session);
        // Advances the simulated network to time 30'000, which covers all four messages.
        net.RunUntil(30'000);
    }
    Net net;
    Side client{net, 1};
    Side device{net, 2};
    FakeFabric fabric;
    Established established;
    CaseResponder responder;
    matter_test::Echo echo;
    Initiator initiator;
    UnsecuredSession* session = nullptr;
};

TEST_F(CaseTest, BothSidesProveTheirFabricIdentityAndShareTheSessionKeys) {
    Run();
    EXPECT_TRUE(initiator.deviceSignatureValid);
    ASSERT_TRUE(initiator.status.has_value());
    EXPECT_TRUE(initiator.status->IsSuccess());
    ASSERT_NE(established.session, nullptr);
    EXPECT_EQ(established.session->kind, SecureSessionKind::kCase);
    EXPECT_EQ(established.session->fabricIndex, 3);
    EXPECT_EQ(established.session->peerNodeId, kControllerNode);
    EXPECT_EQ(established.session->localNodeId, kDeviceNode);
    EXPECT_EQ(established.session->peerSessionId, 0x0CA5);
    // The attestation challenge is the last 16 of the 48 derived bytes.
    EXPECT_EQ(std::memcmp(established.session->attestationChallenge, initiator.keys + 32, 16), 0);
    // The controller's session: I2R to send, R2I to receive, its node ids in the nonces.
    SecureSession* mine = client.sessions.AllocateSecureSession(SecureSessionKind::kCase, 0x0CA5);
    ASSERT_NE(mine, nullptr);
    mine->peerSessionId = initiator.deviceSessionId;
    mine->peer = device.self;
    mine->localNodeId = kControllerNode;
    mine->peerNodeId = kDeviceNode;
    // The controller encrypts with I2R and decrypts with R2I, the reverse of the device.
    std::memcpy(mine->encryptKey, initiator.keys, 16);
    std::memcpy(mine->decryptKey, initiator.keys + 16, 16);
    matter_test::EchoClient echoClient;
    ExchangeContext* exchange = client.exchanges.NewExchange(*mine, &echoClient);
    const uint8_t hello[] = {'r', 'e', 'a', 'd'};
    ASSERT_EQ(exchange->Send(kProtocolInteractionModel, 2, ByteSpan(hello)), CHIP_NO_ERROR);
    net.RunUntil(60'000);
    EXPECT_EQ(echoClient.reply, Bytes(hello, hello + sizeof(hello)));
    // No message reached the device with a failed authentication, so both key directions agree.
    EXPECT_EQ(device.sessions.Drops().authentication, 0u);
}

TEST_F(CaseTest, AStrangerOrAForgerGetsNoSession) {
    struct Case {
        const char* what;
        bool otherFabric;
        bool forge;
        uint16_t protocolCode;
    } cases[] = {{"unknown destination", true, false, kNoSharedTrustRoots},
                 {"forged Sigma3 signature", false, true, kInvalidParameter}};
    // Time keeps running across cases, so each case runs until 30'000 past the current time. The
    // second case also needs the responder to accept a new Sigma1 after it refused the first.
    for (const Case& c : cases) {
        Initiator attempt;
        attempt.identity.Initialize(chip::Crypto::ECPKeyTarget::ECDSA);
        // Each attempt gets a new identity that the fabric trusts, so only the forged signature
        // separates the cases.
        fabric.controllerKey = attempt.identity.Pubkey();
        attempt.deviceKey = fabric.deviceKey.Pubkey();
        std::memcpy(attempt.destination, kDestination, sizeof(kDestination));
        // Flipping the last byte makes FindFabric miss, which is expected to be answered with
        // kNoSharedTrustRoots before any Sigma2.
        attempt.destination[31] ^= c.otherFabric ? 1 : 0;
        attempt.forgeSignature = c.forge;
        attempt.Start(client.exchanges, *session);
        net.RunUntil(net.now + 30'000);
        ASSERT_TRUE(attempt.status.has_value()) << c.what;
        EXPECT_FALSE(attempt.status->IsSuccess()) << c.what;
        EXPECT_EQ(attempt.status->protocolCode, c.protocolCode) << c.what;
        // Each test gets a new fixture, so null here means neither attempt produced a session.
        EXPECT_EQ(established.session, nullptr) << c.what;
    }
}

}  // namespace
}  // namespace matter_net
