// The commissioning commands of Operational Credentials with certificates made here by a test
// CA: CSR, root, NOC, the checks AddNOC makes, and what the fail-safe takes back; then an
// administrator's window for another commissioner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "credentials/matter_cert.h"
#include "matter/app-common/cluster-objects.h"
#include "matter/app/InteractionModelEngine.h"
#include "matter/app/server/CommissioningWindowManager.h"
#include "matter/app/server/Server.h"
#include "matter/credentials/DeviceAttestationCredsProvider.h"
#include "matter_sim/operations.h"
#include "teko/testing/harness.h"
#include "test_platform.h"

namespace {

using Bytes = std::vector<uint8_t>;
using chip::TLV::AnonymousTag;
using chip::TLV::ContextTag;
using matter_test::TestPlatform;
namespace OpCreds = chip::app::Clusters::OperationalCredentials;

// Passed to every command handler as the session's attestation challenge. The CSR test appends
// these same 16 bytes to the NOCSR elements to rebuild what the DAC signed.
constexpr uint8_t kChallenge[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Encodes the request fields as one anonymous TLV structure in a 1024-byte buffer. A reader is
// placed on that structure with Next(), and the command runs on endpoint 0 of Operational
// Credentials with a handler that carries kChallenge. The handler is returned so the caller can
// read its status, response id or response fields. An encoding failure only records a test
// failure; the command still runs.
template <typename Fields>
chip::app::CommandHandler invoke(uint32_t command, const Fields& fields) {
    uint8_t buffer[1024];
    chip::TLV::TLVWriter writer;
    writer.Init(buffer, sizeof(buffer));
    EXPECT_EQ(fields.Encode(writer, AnonymousTag()), CHIP_NO_ERROR);
    chip::TLV::TLVReader reader;
    reader.Init(buffer, writer.GetLengthWritten());
    reader.Next();
    chip::app::CommandHandler handler;
    handler.SetAttestationChallenge(chip::ByteSpan(kChallenge));
    chip::app::InvokeCommand(chip::app::ConcreteCommandPath(0, OpCreds::Id, command), reader,
                             handler);
    return handler;
}

// Field `tag` of a response command, as bytes or as an unsigned number.
Bytes response_bytes(const chip::app::CommandHandler& handler, uint8_t tag) {
    // Enters the response structure and returns the first field tagged `tag` that reads as a byte
    // string. An empty vector means there was no response, no such field, or a field of another
    // type.
    chip::TLV::TLVReader reader;
    reader.Init(handler.GetResponse());
    chip::TLV::TLVType outer;
    if (reader.Next() != CHIP_NO_ERROR || reader.EnterContainer(outer) != CHIP_NO_ERROR) {
        return {};
    }
    while (reader.Next() == CHIP_NO_ERROR) {
        chip::ByteSpan bytes;
        if (reader.GetTag() == ContextTag(tag) && reader.Get(bytes) == CHIP_NO_ERROR) {
            return Bytes(bytes.data(), bytes.data() + bytes.size());
        }
    }
    return {};
}

// Same walk as response_bytes, but for a field that reads as a uint8_t. The -1 differs from every
// value 0 to 255, so a missing response or field fails any comparison with an expected status.
int response_number(const chip::app::CommandHandler& handler, uint8_t tag) {
    chip::TLV::TLVReader reader;
    reader.Init(handler.GetResponse());
    chip::TLV::TLVType outer;
    if (reader.Next() != CHIP_NO_ERROR || reader.EnterContainer(outer) != CHIP_NO_ERROR) {
        return -1;
    }
    while (reader.Next() == CHIP_NO_ERROR) {
        uint8_t value = 0;
        if (reader.GetTag() == ContextTag(tag) && reader.Get(value) == CHIP_NO_ERROR) {
            return value;
        }
    }
    return -1;
}

// One attribute of an issuer or subject name: `attribute` becomes the context tag and `value` its
// 64-bit content. Attributes are written in the order given.
struct Identity {
    uint8_t attribute;  // 17 node, 20 root, 21 fabric
    uint64_t value;
};

// A certificate of the compact form signed by `signer` (itself when `signer` is null).
Bytes make_certificate(const std::vector<Identity>& issuer, const std::vector<Identity>& subject,
                       const chip::Crypto::P256PublicKey& key, bool isCa, const uint8_t* skid,
                       const uint8_t* akid, const chip::Crypto::P256Keypair& signer) {
    // Writes fixed values at tags 1, 2, 4, 5, 7 and 8, then the issuer list, the subject list, the
    // key, and extensions holding the CA flag, a usage chosen by isCa and the two key identifiers.
    // `skid` and `akid` must each point to 20 bytes.
    uint8_t buffer[600];
    chip::TLV::TLVWriter writer;
    writer.Init(buffer, sizeof(buffer));
    chip::TLV::TLVType outer, list, extensions, constraints;
    writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, outer);
    const uint8_t serial[] = {0x01};
    writer.Put(ContextTag(1), chip::ByteSpan(serial));
    writer.Put(ContextTag(2), static_cast<uint8_t>(1));
    // Issuer comes first, then subject. Tags 4 and 5 are written between the two lists, just
    // before the subject's list, so the fields stay in ascending tag order 3, 4, 5, 6.
    for (const auto* names : {&issuer, &subject}) {
        if (names == &subject) {
            writer.Put(ContextTag(4), static_cast<uint32_t>(0x30000000));
            writer.Put(ContextTag(5), static_cast<uint32_t>(0));
        }
        writer.StartContainer(ContextTag(names == &issuer ? 3 : 6), chip::TLV::kTLVType_List, list);
        for (const Identity& id : *names) {
            writer.Put(ContextTag(id.attribute), id.value);
        }
        writer.EndContainer(list);
    }
    writer.Put(ContextTag(7), static_cast<uint8_t>(1));
    writer.Put(ContextTag(8), static_cast<uint8_t>(1));
    writer.Put(ContextTag(9), chip::ByteSpan(key.ConstBytes(), 65));
    writer.StartContainer(ContextTag(10), chip::TLV::kTLVType_List, extensions);
    writer.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, constraints);
    writer.Put(ContextTag(1), isCa);
    writer.EndContainer(constraints);
    writer.Put(ContextTag(2), static_cast<uint16_t>(isCa ? 0x0060 : 0x0001));
    writer.Put(ContextTag(4), chip::ByteSpan(skid, 20));
    writer.Put(ContextTag(5), chip::ByteSpan(akid, 20));
    writer.EndContainer(extensions);
    // Sixty-four zero bytes hold the signature's place so the encoding already has its final
    // length. They are overwritten once the real signature exists.
    const uint8_t placeholder[64] = {};
    writer.Put(ContextTag(11), chip::ByteSpan(placeholder));
    writer.EndContainer(outer);
    Bytes cert(buffer, buffer + writer.GetLengthWritten());
    // BuildTbsDer turns the compact form into the bytes that get signed. The signer's ECDSA
    // signature over those bytes then replaces the placeholder.
    uint8_t tbs[matter_net::credentials::kMaxTbsDer];
    chip::MutableByteSpan tbsSpan(tbs);
    EXPECT_EQ(
        matter_net::credentials::BuildTbsDer(chip::ByteSpan(cert.data(), cert.size()), tbsSpan),
        CHIP_NO_ERROR);
    chip::Crypto::P256ECDSASignature signature;
    EXPECT_EQ(signer.ECDSA_sign_msg(tbsSpan.data(), tbsSpan.size(), signature), CHIP_NO_ERROR);
    // The 64 signature bytes sit directly before the single byte that closes the outer structure,
    // hence end() - 65. For example, a 400-byte certificate gets them at offsets 335 to 398.
    std::copy(signature.ConstBytes(), signature.ConstBytes() + 64, cert.end() - 65);
    return cert;
}

// A self-signed root made with a fresh key per instance. The 20-byte identifier is the same for
// every instance, so two TestCa objects differ only in their keys and signatures.
struct TestCa {
    chip::Crypto::P256Keypair key;
    uint8_t skid[20] = {0xCA};
    Bytes root;
    TestCa() {
        key.Initialize(chip::Crypto::ECPKeyTarget::ECDSA);
        // The root's issuer and subject are both attribute 20 with value 1. It is marked CA, and
        // its own identifier serves as both subject and authority key id.
        root = make_certificate({{20, 1}}, {{20, 1}}, key.Pubkey(), true, skid, skid, key);
    }
    // A non-CA leaf for nodeKey naming `node` and `fabric`, signed with this CA's key. Its
    // authority key id is the root's identifier.
    Bytes Noc(const chip::Crypto::P256PublicKey& nodeKey, uint64_t node, uint64_t fabric) const {
        const uint8_t nodeSkid[20] = {0x0C};
        return make_certificate({{20, 1}}, {{17, node}, {21, fabric}}, nodeKey, false, nodeSkid,
                                skid, key);
    }
};

// The operational public key inside the CSR of a CSRResponse.
chip::Crypto::P256PublicKey csr_key(const chip::app::CommandHandler& csr) {
    // Field 0 of the CSRResponse holds the NOCSR elements. The key is read as the 65 bytes
    // starting at the prefix's last byte (at + 3), so that byte is also the key's first.
    const Bytes elements = response_bytes(csr, 0);
    const uint8_t prefix[] = {0x03, 0x42, 0x00, 0x04};
    auto at = std::search(elements.begin(), elements.end(), prefix, prefix + sizeof(prefix));
    EXPECT_NE(at, elements.end());
    return chip::Crypto::P256PublicKey(chip::ByteSpan(&*(at + 3), 65));
}

// Asks for a CSR with a fixed 32-byte nonce. The tests expect a later AddNOC to be taken only for
// the key this CSR carries.
chip::app::CommandHandler request_csr() {
    OpCreds::Commands::CSRRequest::Type request;
    const uint8_t nonce[32] = {7};
    request.CSRNonce = chip::ByteSpan(nonce);
    return invoke(OpCreds::Commands::CSRRequest::Id, request);
}

// Sends the bytes exactly as given, which lets a test pass a truncated copy.
chip::app::CommandHandler add_root(const Bytes& root) {
    OpCreds::Commands::AddTrustedRootCertificate::Type request;
    request.rootCACertificate = chip::ByteSpan(root.data(), root.size());
    return invoke(OpCreds::Commands::AddTrustedRootCertificate::Id, request);
}

// Adds a NOC with a fixed IPK, CASE admin subject and admin vendor id. No ICAC is set, so the
// chain runs from the NOC straight to the root.
chip::app::CommandHandler add_noc(const Bytes& noc) {
    OpCreds::Commands::AddNOC::Type request;
    const uint8_t ipk[16] = {0x1F};
    request.NOCValue = chip::ByteSpan(noc.data(), noc.size());
    request.IPKValue = chip::ByteSpan(ipk);
    request.caseAdminSubject = 0x112233;
    request.adminVendorId = 0xFFF1;
    return invoke(OpCreds::Commands::AddNOC::Id, request);
}

// A DAC of the test's own: its signatures can be checked here.
class TestAttestation final : public chip::Credentials::DeviceAttestationCredentialsProvider {
  public:
    // Only signing works here: every certificate getter returns CHIP_ERROR_CERT_NOT_FOUND. The key
    // made here is the one the test later uses to check the CSRResponse signature.
    TestAttestation() { mKey.Initialize(chip::Crypto::ECPKeyTarget::ECDSA); }
    CHIP_ERROR GetCertificationDeclaration(chip::MutableByteSpan&) override {
        return CHIP_ERROR_CERT_NOT_FOUND;
    }
    CHIP_ERROR GetFirmwareInformation(chip::MutableByteSpan&) override {
        return CHIP_ERROR_CERT_NOT_FOUND;
    }
    CHIP_ERROR GetDeviceAttestationCert(chip::MutableByteSpan&) override {
        return CHIP_ERROR_CERT_NOT_FOUND;
    }
    CHIP_ERROR GetProductAttestationIntermediateCert(chip::MutableByteSpan&) override {
        return CHIP_ERROR_CERT_NOT_FOUND;
    }
    // Writes the raw 64-byte signature into `out` and shrinks `out` to 64, so `out` must already
    // have room for 64 bytes.
    CHIP_ERROR SignWithDeviceAttestationKey(const chip::ByteSpan& message,
                                            chip::MutableByteSpan& out) override {
        chip::Crypto::P256ECDSASignature signature;
        ReturnErrorOnFailure(mKey.ECDSA_sign_msg(message.data(), message.size(), signature));
        std::memcpy(out.data(), signature.ConstBytes(), 64);
        out.reduce_size(64);
        return CHIP_NO_ERROR;
    }
    const chip::Crypto::P256PublicKey& Key() const { return mKey.Pubkey(); }

  private:
    chip::Crypto::P256Keypair mKey;
};

// Points at the current run's provider so test bodies can reach its public key. It is null outside
// run_on_device.
TestAttestation* attestation = nullptr;

// Each body runs in its own thread on a fresh platform with this DAC provider, a started server, a
// 900-second commissioning window and a PASE session from the test passcode. The provider is unset
// afterwards. The run must stop for kCondition; otherwise its halt message and log are printed.
void run_on_device(void (*body)(TestPlatform&)) {
    const auto run = teko::testing::run_in_thread([body] {
        TestPlatform platform;
        TestAttestation dac;
        attestation = &dac;
        chip::Credentials::SetDeviceAttestationCredentialsProvider(&dac);
        platform.StartServer();
        ASSERT_TRUE(matter_sim::open_commissioning_window(900).ok);
        ASSERT_TRUE(matter_sim::establish_pase(matter_test::kPasscode).ok);
        body(platform);
        chip::Credentials::SetDeviceAttestationCredentialsProvider(nullptr);
        attestation = nullptr;
    });
    EXPECT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message << run.log;
}

// Values of field 0 of NOCResponse that these tests compare against.
constexpr int kNocOk = 0, kInvalidPublicKey = 1, kInvalidNoc = 3, kMissingCsr = 4;

TEST(OperationalCredentialsTest, CommandsNeedTheFailSafe) {
    // No fail-safe is armed, so each command is expected to be refused before its payload matters.
    // That is why add_noc can be handed the root certificate.
    run_on_device([](TestPlatform&) {
        TestCa ca;
        EXPECT_EQ(request_csr().GetStatus(),
                  chip::Protocols::InteractionModel::Status::FailsafeRequired);
        EXPECT_EQ(add_root(ca.root).GetStatus(),
                  chip::Protocols::InteractionModel::Status::FailsafeRequired);
        EXPECT_EQ(add_noc(ca.root).GetStatus(),
                  chip::Protocols::InteractionModel::Status::FailsafeRequired);
    });
}

TEST(OperationalCredentialsTest, AddNocChecksTheChainAndTheKey) {
    run_on_device([](TestPlatform& platform) {
        ASSERT_TRUE(matter_sim::arm_fail_safe(60).ok);
        TestCa ca;
        TestCa stranger;
        chip::Crypto::P256Keypair other;
        other.Initialize(chip::Crypto::ECPKeyTarget::ECDSA);
        // Before any CSRRequest there is no pending key, so even a NOC from a CA is refused with
        // kMissingCsr.
        EXPECT_EQ(response_number(add_noc(ca.Noc(other.Pubkey(), 5, 9)), 0), kMissingCsr);
        const chip::app::CommandHandler csr = request_csr();
        ASSERT_EQ(csr.GetResponseId(), OpCreds::Commands::CSRResponse::Id)
            << "status " << static_cast<int>(csr.GetStatus()) << platform.Log();
        // The DAC signs the NOCSR elements followed by the session's attestation challenge.
        Bytes signed_part = response_bytes(csr, 0);
        signed_part.insert(signed_part.end(), kChallenge, kChallenge + sizeof(kChallenge));
        chip::Crypto::P256ECDSASignature dacSignature;
        // Field 1 is the attestation signature. It must be exactly the raw 64 bytes to load into
        // the signature object.
        const Bytes raw = response_bytes(csr, 1);
        ASSERT_EQ(raw.size(), 64u);
        std::memcpy(dacSignature.Bytes(), raw.data(), 64);
        dacSignature.SetLength(64);
        EXPECT_EQ(attestation->Key().ECDSA_validate_msg_signature(signed_part.data(),
                                                                  signed_part.size(), dacSignature),
                  CHIP_NO_ERROR);
        const chip::Crypto::P256PublicKey key = csr_key(csr);
        // Dropping the last 3 bytes removes the closing byte and two signature bytes, and the root
        // must be refused as InvalidCommand.
        EXPECT_EQ(add_root(Bytes(ca.root.begin(), ca.root.end() - 3)).GetStatus(),
                  chip::Protocols::InteractionModel::Status::InvalidCommand);
        ASSERT_EQ(add_root(ca.root).GetStatus(),
                  chip::Protocols::InteractionModel::Status::Success);
        Bytes tampered = ca.Noc(key, 5, 9);
        // Offset size - 10 lies within the signature bytes, which run from size - 65 to size - 2,
        // so only the signature is spoiled.
        tampered[tampered.size() - 10] ^= 1;
        // Each case differs from the good NOC in one way: a key that is not the CSR's, a flipped
        // signature bit, or a CA whose root was never added even though its key identifiers match.
        struct Case {
            const char* what;
            Bytes noc;
            int status;
        } cases[] = {{"another key", ca.Noc(other.Pubkey(), 5, 9), kInvalidPublicKey},
                     {"bad signature", tampered, kInvalidNoc},
                     {"another CA", stranger.Noc(key, 5, 9), kInvalidNoc}};
        for (const Case& c : cases) {
            EXPECT_EQ(response_number(add_noc(c.noc), 0), c.status) << c.what;
        }
        // None of the refused NOCs may leave a fabric behind.
        EXPECT_EQ(chip::Server::GetInstance().GetFabricTable().FabricCount(), 0u);
        const chip::app::CommandHandler added = add_noc(ca.Noc(key, 5, 9));
        ASSERT_EQ(response_number(added, 0), kNocOk);
        // Field 1 of NOCResponse is the fabric index, and the first fabric added gets index 1.
        EXPECT_EQ(response_number(added, 1), 1);
        const chip::FabricInfo* fabric =
            chip::Server::GetInstance().GetFabricTable().FindFabricWithIndex(1);
        ASSERT_NE(fabric, nullptr);
        EXPECT_EQ(fabric->GetNodeId(), 5u);
        EXPECT_EQ(fabric->GetFabricId(), 9u);
        // The new fabric's entries are stored under the f/1/ prefix, one key for each listed
        // suffix.
        for (const char* stored : {"f/1/r", "f/1/n", "f/1/k", "f/1/a", "f/1/o"}) {
            EXPECT_EQ(platform.Kvs().count(stored), 1u) << stored;
        }
    });
}

TEST(OperationalCredentialsTest, AnExpiredFailSafeTakesTheFabricAndItsCredentials) {
    run_on_device([](TestPlatform& platform) {
        ASSERT_TRUE(matter_sim::arm_fail_safe(60).ok);
        TestCa ca;
        const chip::Crypto::P256PublicKey key = csr_key(request_csr());
        ASSERT_EQ(add_root(ca.root).GetStatus(),
                  chip::Protocols::InteractionModel::Status::Success);
        ASSERT_EQ(response_number(add_noc(ca.Noc(key, 5, 9)), 0), kNocOk);
        // The rollback is checked only after RunPending has run the work left pending by the
        // expiry.
        ASSERT_TRUE(matter_sim::expire_fail_safe().ok);
        platform.RunPending();
        EXPECT_EQ(chip::Server::GetInstance().GetFabricTable().FabricCount(), 0u);
        // No key with the f/1/ prefix of fabric index 1 may remain.
        for (const auto& [name, value] : platform.Kvs()) {
            EXPECT_NE(name.rfind("f/1/", 0), 0u) << name << " left behind";
        }
        // The key went with the fail-safe: a NOC for it is no longer taken.
        ASSERT_TRUE(matter_sim::establish_pase(matter_test::kPasscode).ok);
        ASSERT_TRUE(matter_sim::arm_fail_safe(60).ok);
        ASSERT_EQ(add_root(ca.root).GetStatus(),
                  chip::Protocols::InteractionModel::Status::Success);
        // The root is accepted again, yet the old key is refused as kMissingCsr because no
        // CSRRequest was made under this fail-safe.
        EXPECT_EQ(response_number(add_noc(ca.Noc(key, 5, 9)), 0), kMissingCsr);
    });
}

namespace AdminCommissioning = chip::app::Clusters::AdministratorCommissioning;

// Works like invoke, but for Administrator Commissioning, with the handler made for the accessing
// fabric index. Without window fields it sends an empty structure, which the revoke calls use.
chip::app::CommandHandler invoke_admin(
    uint32_t command, chip::FabricIndex accessing,
    const AdminCommissioning::Commands::OpenCommissioningWindow::Type* window = nullptr) {
    uint8_t buffer[512];
    chip::TLV::TLVWriter writer;
    writer.Init(buffer, sizeof(buffer));
    if (window != nullptr) {
        EXPECT_EQ(window->Encode(writer, AnonymousTag()), CHIP_NO_ERROR);
    } else {
        chip::TLV::TLVType outer;
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, outer);
        writer.EndContainer(outer);
    }
    chip::TLV::TLVReader reader;
    reader.Init(buffer, writer.GetLengthWritten());
    reader.Next();
    chip::app::CommandHandler handler(accessing);
    chip::app::InvokeCommand(chip::app::ConcreteCommandPath(0, AdminCommissioning::Id, command),
                             reader, handler);
    return handler;
}

// An administrator on its fabric's session opens a window for another commissioner with a
// verifier of its own; what it sends is checked first, and one window or fail-safe at a time.
TEST(AdministratorCommissioningTest, AnAdministratorOpensAnEnhancedWindow) {
    run_on_device([](TestPlatform& platform) {
        ASSERT_TRUE(matter_sim::arm_fail_safe(60).ok);
        // Commissioning completes on a new fabric, which gets index 1. After RunPending, the
        // window opened in run_on_device must no longer be open.
        ASSERT_TRUE(matter_sim::complete_commissioning(matter_sim::NewFabric{}).ok);
        platform.RunPending();
        chip::CommissioningWindowManager& manager =
            chip::Server::GetInstance().GetCommissioningWindowManager();
        ASSERT_FALSE(manager.IsCommissioningWindowOpen());
        using Status = chip::Protocols::InteractionModel::Status;
        constexpr uint32_t kOpen = 0x00, kRevoke = 0x02;
        // Only the first byte of each is set. Only the verifier's length is exercised here: 97
        // bytes pass and 96 do not.
        uint8_t verifier[97] = {0x11};
        uint8_t salt[32] = {0x22};
        const auto fields = [&](uint16_t timeout, size_t verifierSize) {
            AdminCommissioning::Commands::OpenCommissioningWindow::Type window;
            window.commissioningTimeout = timeout;
            window.PAKEPasscodeVerifier = chip::ByteSpan(verifier, verifierSize);
            window.discriminator = 0x123;
            window.iterations = 1000;
            window.salt = chip::ByteSpan(salt);
            return window;
        };
        // Cases run in order on the same device. The refused ones must leave the window closed so
        // that "opens" succeeds, and "already open" depends on that window. Fabric index 0 stands
        // for the PASE session. A timeout of 179 or 901 is refused, while 180 is taken.
        struct Case {
            const char* what;
            chip::FabricIndex accessing;
            uint16_t timeout;
            size_t verifierSize;
            Status status;
            std::optional<uint8_t> clusterStatus;
        } cases[] = {
            {"no fabric (PASE)", 0, 180, 97, Status::UnsupportedAccess, std::nullopt},
            {"timeout under 180 s", 1, 179, 97, Status::InvalidCommand, std::nullopt},
            {"timeout over 900 s", 1, 901, 97, Status::InvalidCommand, std::nullopt},
            {"short verifier", 1, 180, 96, Status::Failure, 3},
            {"opens", 1, 180, 97, Status::Success, std::nullopt},
            {"already open", 1, 180, 97, Status::Failure, 2},
        };
        for (const Case& c : cases) {
            const auto window = fields(c.timeout, c.verifierSize);
            const auto handler = invoke_admin(kOpen, c.accessing, &window);
            EXPECT_EQ(handler.GetStatus(), c.status) << c.what;
            EXPECT_EQ(handler.GetClusterStatus(), c.clusterStatus) << c.what;
        }
        // The window opened by "opens" keeps the discriminator that was sent and the opener's
        // fabric index.
        const auto* enhanced = manager.GetEnhancedWindow();
        ASSERT_NE(enhanced, nullptr);
        EXPECT_EQ(enhanced->discriminator, 0x123);
        EXPECT_EQ(enhanced->fabricIndex, 1);
        EXPECT_EQ(invoke_admin(kRevoke, 1).GetStatus(), Status::Success);
        // The revoke takes effect once the pending work runs. A second revoke then finds no window
        // and fails with cluster status 4.
        platform.RunPending();
        EXPECT_EQ(manager.GetEnhancedWindow(), nullptr);
        const auto again = invoke_admin(kRevoke, 1);
        EXPECT_EQ(again.GetStatus(), Status::Failure);
        EXPECT_EQ(again.GetClusterStatus(), std::optional<uint8_t>(4));  // WindowNotOpen
    });
}

}  // namespace
