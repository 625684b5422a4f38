// Operational Credentials' commissioning commands: the device makes its operational key and
// the request for its certificate, takes the commissioner's root, and joins the fabric its node
// certificate names once the chain checks out. Everything is held under the fail-safe until
// AddNOC, and the fabric itself until CommissioningComplete.
#include <cstdio>
#include <cstring>

#include "credentials/csr.h"
#include "credentials/matter_cert.h"
#include "matter/app-common/cluster-objects.h"
#include "matter/app/clusters/command-callbacks.h"
#include "matter/app/server/Server.h"
#include "matter/credentials/DeviceAttestationCredsProvider.h"
#include "matter/support/CodeUtils.h"
#include "matter/support/logging/CHIPLogging.h"
#include "reset.h"
#include "server_network.h"

using chip::app::CommandHandler;
using chip::app::ConcreteCommandPath;
using chip::Protocols::InteractionModel::Status;
namespace Clusters = chip::app::Clusters;
namespace OpCreds = Clusters::OperationalCredentials;
namespace creds = matter_net::credentials;

namespace {

// These values go out unchanged as the NOCResponse statusCode; codes not listed are never produced
// here.
enum NocStatus : uint8_t {
    kOk = 0,
    kInvalidPublicKey = 1,
    kInvalidNoc = 3,
    kMissingCsr = 4,
    kTableFull = 5,
    kInvalidAdminSubject = 6,
    kFabricConflict = 9,
};

// CSRRequest refuses any nonce that is not exactly this long.
constexpr size_t kNonceLength = 32;
// AddNOC refuses an IPK of any other length with ConstraintError.
constexpr size_t kIpkLength = 16;

// What the commissioner has handed over under the current fail-safe.
struct PendingCredentials {
    // Set only once a CSRResponse has been fully built, so AddNOC answers kMissingCsr until then.
    bool hasKey = false;
    chip::Crypto::P256Keypair key;
    uint8_t root[creds::kMaxCertificateTlv] = {};
    // Zero means no root has been taken under this fail-safe.
    size_t rootLength = 0;
};
// One set for the whole device; DiscardPendingCredentials empties it.
PendingCredentials pending;

struct FabricKey {
    // Builds the storage key "f/<index in hex>/<kind>"; index 10 and kind 'n' give "f/a/n", and
    // snprintf truncates anything past the storage key limit.
    FabricKey(chip::FabricIndex index, char kind) {
        std::snprintf(text, sizeof(text), "f/%x/%c", static_cast<unsigned>(index), kind);
    }
    char text[chip::PersistentStorageDelegate::kKeyLengthMax + 1];
};

// Stored per fabric beside its metadata and operational key.
constexpr char kRootKind = 'r';
constexpr char kIcacKind = 'i';
constexpr char kNocKind = 'n';
constexpr char kIpkKind = 'k';
constexpr char kAdminKind = 'a';
// Every kind store_credentials can write, so RemoveFabricCredentials walks this list to delete all
// of a fabric's entries.
constexpr char kCredentialKinds[] = {kRootKind, kIcacKind, kNocKind, kIpkKind, kAdminKind};

CHIP_ERROR read_stored(chip::FabricIndex index, char kind, chip::MutableByteSpan& out);

bool fail_safe_armed() {
    return chip::Server::GetInstance().GetFailSafeContext().IsFailSafeArmed();
}

void answer_noc(CommandHandler* handler, const ConcreteCommandPath& path, uint8_t status,
                chip::FabricIndex index = chip::kUndefinedFabricIndex) {
    OpCreds::Commands::NOCResponse::Type response;
    response.statusCode = status;
    // Failure answers leave fabricIndex absent; only a joined fabric's index is sent.
    if (index != chip::kUndefinedFabricIndex) {
        response.fabricIndex = index;
    }
    handler->AddResponse(path, OpCreds::Commands::NOCResponse::Id, response);
}

// {1: csr, 2: nonce}, the structure the DAC signs with the session's challenge after it.
CHIP_ERROR write_nocsr_elements(chip::ByteSpan csr, chip::ByteSpan nonce,
                                chip::MutableByteSpan& out) {
    // Writes an anonymous structure with the CSR under tag 1 and the nonce under tag 2, then
    // shrinks out to the encoded length so the caller sends only those bytes.
    chip::TLV::TLVWriter writer;
    writer.Init(out);
    chip::TLV::TLVType outer;
    ReturnErrorOnFailure(
        writer.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, outer));
    ReturnErrorOnFailure(writer.Put(chip::TLV::ContextTag(1), csr));
    ReturnErrorOnFailure(writer.Put(chip::TLV::ContextTag(2), nonce));
    ReturnErrorOnFailure(writer.EndContainer(outer));
    ReturnErrorOnFailure(writer.Finalize());
    out.reduce_size(writer.GetLengthWritten());
    return CHIP_NO_ERROR;
}

CHIP_ERROR sign_with_challenge(chip::ByteSpan elements, chip::ByteSpan challenge,
                               chip::MutableByteSpan& signature) {
    auto* provider = chip::Credentials::GetDeviceAttestationCredentialsProvider();
    VerifyOrReturnError(provider != nullptr, CHIP_ERROR_INCORRECT_STATE);
    // Signs the elements followed directly by the challenge; if both together exceed this buffer
    // the call fails with CHIP_ERROR_BUFFER_TOO_SMALL before the key is used.
    uint8_t message[creds::kMaxCsrDer + 64];
    VerifyOrReturnError(elements.size() + challenge.size() <= sizeof(message),
                        CHIP_ERROR_BUFFER_TOO_SMALL);
    std::memcpy(message, elements.data(), elements.size());
    // Skipped for an empty challenge so memcpy is never handed the data pointer of an empty span.
    if (!challenge.empty()) {
        std::memcpy(message + elements.size(), challenge.data(), challenge.size());
    }
    return provider->SignWithDeviceAttestationKey(
        chip::ByteSpan(message, elements.size() + challenge.size()), signature);
}

CHIP_ERROR store(chip::FabricIndex index, char kind, chip::ByteSpan value) {
    // Writes synchronously under the fabric's key for that kind; the length is cast to the
    // uint16_t the storage call takes.
    return chip::Server::GetInstance().GetPersistentStorage().SyncSetKeyValue(
        FabricKey(index, kind).text, value.data(), static_cast<uint16_t>(value.size()));
}

CHIP_ERROR store_credentials(chip::FabricIndex index,
                             const OpCreds::Commands::AddNOC::DecodableType& c) {
    // Stops at the first failed write and returns its error, which makes AddNOC remove the fabric
    // again.
    ReturnErrorOnFailure(store(index, kRootKind, chip::ByteSpan(pending.root, pending.rootLength)));
    // No ICAC entry is written when the chain goes straight from root to NOC, so reading it later
    // yields an empty span.
    if (c.ICACValue.has_value() && !c.ICACValue->empty()) {
        ReturnErrorOnFailure(store(index, kIcacKind, *c.ICACValue));
    }
    ReturnErrorOnFailure(store(index, kNocKind, c.NOCValue));
    ReturnErrorOnFailure(store(index, kIpkKind, c.IPKValue));
    uint8_t admin[8];
    // Little-endian: subject 0x0102 is stored as 02 01 00 00 00 00 00 00, the order
    // ReadFabricAdmin reassembles.
    for (size_t i = 0; i < sizeof(admin); ++i) {
        admin[i] = static_cast<uint8_t>(c.caseAdminSubject >> (8 * i));
    }
    return store(index, kAdminKind, chip::ByteSpan(admin));
}

// A conflict needs both the same fabric ID and the same root key; the same fabric ID under another
// root is accepted.
bool fabric_already_joined(const chip::Crypto::P256PublicKey& root, chip::FabricId fabricId) {
    for (const chip::FabricInfo& fabric : chip::Server::GetInstance().GetFabricTable()) {
        if (fabric.IsInitialized() && fabric.GetFabricId() == fabricId &&
            fabric.GetRootPublicKey().Matches(root)) {
            return true;
        }
    }
    return false;
}

// The NOCResponse status for the offered node certificate; on kOk `noc` and `root` are filled.
uint8_t check_noc(const OpCreds::Commands::AddNOC::DecodableType& c, creds::MatterCertificate& noc,
                  creds::MatterCertificate& root) {
    // Checks run in a fixed order and the first failure decides the status, so a missing CSR hides
    // every certificate problem.
    if (!pending.hasKey) {
        return kMissingCsr;
    }
    const chip::ByteSpan rootTlv(pending.root, pending.rootLength);
    const chip::ByteSpan icac = c.ICACValue.has_value() ? *c.ICACValue : chip::ByteSpan();
    // A root never added gives kInvalidNoc; otherwise the root is parsed into root and the ICAC,
    // empty when absent, and the NOC are checked against it.
    if (pending.rootLength == 0 || creds::VerifyRoot(rootTlv, root) != CHIP_NO_ERROR ||
        creds::VerifyChain(rootTlv, icac, c.NOCValue, noc) != CHIP_NO_ERROR) {
        return kInvalidNoc;
    }
    // The NOC must carry the public key made by the latest CSRRequest, the key AddNOC installs
    // with the fabric.
    if (std::memcmp(noc.publicKey, pending.key.Pubkey().ConstBytes(), sizeof(noc.publicKey)) != 0) {
        return kInvalidPublicKey;
    }
    if (c.caseAdminSubject == 0) {
        return kInvalidAdminSubject;
    }
    const chip::Crypto::P256PublicKey rootKey(
        chip::ByteSpan(root.publicKey, sizeof(root.publicKey)));
    // Checked last, so the fabric ID and root key compared come from certificates that already
    // verified.
    if (fabric_already_joined(rootKey, noc.subject.fabricId)) {
        return kFabricConflict;
    }
    return kOk;
}

}  // namespace

namespace chip::internal {

void DiscardPendingCredentials() {
    // Clears the key and the root together, so a later AddNOC answers kMissingCsr until a new
    // CSRRequest succeeds.
    pending.key.Clear();
    pending.hasKey = false;
    std::memset(pending.root, 0, sizeof(pending.root));
    pending.rootLength = 0;
}

void RemoveFabricCredentials(PersistentStorageDelegate* storage, FabricIndex fabricIndex) {
    // A null storage does nothing; each kind's delete is attempted and its result ignored, so one
    // missing entry does not stop the rest.
    VerifyOrReturn(storage != nullptr);
    for (char kind : kCredentialKinds) {
        storage->SyncDeleteKeyValue(FabricKey(fabricIndex, kind).text);
    }
}

}  // namespace chip::internal

bool emberAfOperationalCredentialsClusterCSRRequestCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const OpCreds::Commands::CSRRequest::DecodableType& commandData) {
    // Refused with FailsafeRequired before any state changes.
    if (!fail_safe_armed()) {
        commandObj->AddStatus(path, Status::FailsafeRequired);
        return true;
    }
    // Only a 32-byte nonce is accepted, and requests for an updated NOC are refused here.
    if (commandData.CSRNonce.size() != kNonceLength || commandData.isForUpdateNOC.value_or(false)) {
        commandObj->AddStatus(path, Status::InvalidCommand);
        return true;
    }
    // A repeated request replaces the key: the certificate must answer the latest one.
    chip::internal::DiscardPendingCredentials();
    uint8_t csr[creds::kMaxCsrDer];
    chip::MutableByteSpan csrSpan(csr);
    uint8_t elements[creds::kMaxCsrDer + 48];
    chip::MutableByteSpan elementsSpan(elements);
    uint8_t signature[chip::Crypto::kP256_ECDSA_Signature_Length_Raw];
    chip::MutableByteSpan signatureSpan(signature);
    // Each step runs only if the previous one succeeded: new key pair, CSR signed by it, the {csr,
    // nonce} elements, then the attestation signature over elements and challenge.
    CHIP_ERROR err = pending.key.Initialize(chip::Crypto::ECPKeyTarget::ECDSA);
    if (err == CHIP_NO_ERROR) {
        err = creds::BuildCsr(pending.key, csrSpan);
    }
    if (err == CHIP_NO_ERROR) {
        err = write_nocsr_elements(csrSpan, commandData.CSRNonce, elementsSpan);
    }
    if (err == CHIP_NO_ERROR) {
        err =
            sign_with_challenge(elementsSpan, commandObj->GetAttestationChallenge(), signatureSpan);
    }
    if (err != CHIP_NO_ERROR) {
        ChipLogError(Zcl, "CSR not made: %s", chip::ErrorStr(err));
        // Drops the half-made key so hasKey stays false and no certificate can be matched to it.
        chip::internal::DiscardPendingCredentials();
        commandObj->AddStatus(path, Status::Failure);
        return true;
    }
    pending.hasKey = true;
    OpCreds::Commands::CSRResponse::Type response;
    response.NOCSRElements = elementsSpan;
    response.attestationSignature = signatureSpan;
    commandObj->AddResponse(path, OpCreds::Commands::CSRResponse::Id, response);
    return true;
}

bool emberAfOperationalCredentialsClusterAddTrustedRootCertificateCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const OpCreds::Commands::AddTrustedRootCertificate::DecodableType& commandData) {
    if (!fail_safe_armed()) {
        commandObj->AddStatus(path, Status::FailsafeRequired);
        return true;
    }
    // Also refused once AddNOC has run under the same fail-safe.
    if (pending.rootLength != 0 ||
        chip::Server::GetInstance().GetFailSafeContext().AddNocCommandHasBeenInvoked()) {
        commandObj->AddStatus(path, Status::ConstraintError);  // one root per fail-safe
        return true;
    }
    creds::MatterCertificate root;
    // The root is parsed and checked before anything is kept, so a bad one leaves pending.root
    // empty.
    if (creds::VerifyRoot(commandData.rootCACertificate, root) != CHIP_NO_ERROR) {
        commandObj->AddStatus(path, Status::InvalidCommand);
        return true;
    }
    std::memcpy(pending.root, commandData.rootCACertificate.data(),
                commandData.rootCACertificate.size());
    pending.rootLength = commandData.rootCACertificate.size();
    commandObj->AddStatus(path, Status::Success);
    return true;
}

bool emberAfOperationalCredentialsClusterAddNOCCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const OpCreds::Commands::AddNOC::DecodableType& commandData) {
    chip::Server& server = chip::Server::GetInstance();
    if (!fail_safe_armed()) {
        commandObj->AddStatus(path, Status::FailsafeRequired);
        return true;
    }
    // A second AddNOC in the same fail-safe, or an IPK not 16 bytes long, gets ConstraintError
    // rather than an NOCResponse.
    if (server.GetFailSafeContext().AddNocCommandHasBeenInvoked() ||
        commandData.IPKValue.size() != kIpkLength) {
        commandObj->AddStatus(path, Status::ConstraintError);
        return true;
    }
    creds::MatterCertificate noc;
    creds::MatterCertificate root;
    const uint8_t status = check_noc(commandData, noc, root);
    if (status != kOk) {
        answer_noc(commandObj, path, status);
        return true;
    }
    // Checked only after the certificates pass, so an invalid NOC reports its own status even when
    // the table is full.
    if (server.GetFabricTable().FabricCount() >= chip::FabricTable::kMaxFabrics) {
        answer_noc(commandObj, path, kTableFull);
        return true;
    }
    chip::FabricTable::NewFabric fabric;
    fabric.fabricId = noc.subject.fabricId;
    fabric.nodeId = noc.subject.nodeId;
    fabric.vendorId = commandData.adminVendorId;
    fabric.rootPublicKey =
        chip::Crypto::P256PublicKey(chip::ByteSpan(root.publicKey, sizeof(root.publicKey)));
    chip::FabricIndex index = chip::kUndefinedFabricIndex;
    // The fabric is added with the key from CSRRequest; its certificates are stored only once an
    // index exists.
    CHIP_ERROR err = server.AddFabricUnderFailSafe(fabric, pending.key, &index);
    if (err == CHIP_NO_ERROR) {
        err = store_credentials(index, commandData);
        if (err != CHIP_NO_ERROR) {
            // A fabric whose credentials could not all be stored is taken out again.
            server.RemoveFabric(index);
        }
    }
    if (err != CHIP_NO_ERROR) {
        ChipLogError(Zcl, "AddNOC failed: %s", chip::ErrorStr(err));
        // Out of memory is reported as a full table; any other failure as an invalid NOC.
        answer_noc(commandObj, path, err == CHIP_ERROR_NO_MEMORY ? kTableFull : kInvalidNoc);
        return true;
    }
    ChipLogProgress(Zcl, "Fabric 0x%x added: node 0x%016llx of fabric 0x%016llx",
                    static_cast<unsigned>(index),
                    static_cast<unsigned long long>(noc.subject.nodeId),
                    static_cast<unsigned long long>(noc.subject.fabricId));
    // Networking is told of the change only after the fabric and all its credentials are in place.
    chip::internal::NetworkFabricsChanged();
    answer_noc(commandObj, path, kOk, index);
    return true;
}

namespace {

CHIP_ERROR read_stored(chip::FabricIndex index, char kind, chip::MutableByteSpan& out) {
    // size goes in as the buffer's capacity and comes back as the stored length, which out is then
    // cut to.
    uint16_t size = static_cast<uint16_t>(out.size());
    const CHIP_ERROR err = chip::Server::GetInstance().GetPersistentStorage().SyncGetKeyValue(
        FabricKey(index, kind).text, out.data(), size);
    // A missing entry is not an error: it reads as an empty span, as for a fabric without an ICAC.
    if (err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) {
        out.reduce_size(0);
        return CHIP_NO_ERROR;
    }
    ReturnErrorOnFailure(err);
    out.reduce_size(size);
    return CHIP_NO_ERROR;
}

}  // namespace

namespace chip::internal {

CHIP_ERROR ReadFabricCertificate(FabricIndex index, FabricCertificate which, MutableByteSpan& out) {
    // Any value other than kRoot or kIcac reads the NOC.
    const char kind = which == FabricCertificate::kRoot   ? kRootKind
                      : which == FabricCertificate::kIcac ? kIcacKind
                                                          : kNocKind;
    return read_stored(index, kind, out);
}

CHIP_ERROR ReadFabricEpochKey(FabricIndex index, MutableByteSpan& out) {
    return read_stored(index, kIpkKind, out);
}

// False on a read error and on any length other than 8, which includes an absent entry read as
// empty; otherwise the bytes are reassembled little-endian, inverting store_credentials.
bool ReadFabricAdmin(FabricIndex index, uint64_t& subject) {
    uint8_t bytes[8];
    MutableByteSpan span(bytes);
    if (read_stored(index, kAdminKind, span) != CHIP_NO_ERROR || span.size() != sizeof(bytes)) {
        return false;
    }
    subject = 0;
    for (size_t i = 0; i < sizeof(bytes); ++i) {
        subject |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    }
    return true;
}

}  // namespace chip::internal
