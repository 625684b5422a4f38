/*
 * Gives the CASE responder what it needs from the fabric table and stored credentials: it finds
 * the fabric a session request names, signs with that fabric's operational key, and checks a
 * peer's certificate chain. FindFabric goes through each fabric, derives its operational group key
 * from the stored epoch key and the compressed fabric id, and checks the request's destination id
 * against an HMAC built from that key. When one fabric matches it returns the fabric's index, node
 * id, key and certificates. VerifyPeer checks the peer's NOC and ICAC against the fabric's stored
 * root.
 */
#include "fabric_credentials.h"

#include <cstring>

#include "credentials/matter_cert.h"
#include "matter/app/server/Server.h"
#include "matter/support/CodeUtils.h"
#include "reset.h"

namespace chip::internal {
namespace {

constexpr size_t kIdLength = 8;
constexpr size_t kIpkLength = matter_net::kCaseIpkLength;

void put_big_endian(uint64_t value, uint8_t* out) {
    for (size_t i = 0; i < kIdLength; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * (kIdLength - 1 - i)));
    }
}

void put_little_endian(uint64_t value, uint8_t* out) {
    for (size_t i = 0; i < kIdLength; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The epoch key the commissioner gave, turned into the fabric's operational group key.
CHIP_ERROR operational_ipk(const FabricInfo& fabric, uint8_t out[kIpkLength]) {
    // The stored epoch key must be exactly kIpkLength bytes; any other length counts as no key.
    uint8_t epochKey[kIpkLength];
    MutableByteSpan epochSpan(epochKey);
    ReturnErrorOnFailure(ReadFabricEpochKey(fabric.GetFabricIndex(), epochSpan));
    VerifyOrReturnError(epochSpan.size() == kIpkLength, CHIP_ERROR_KEY_NOT_FOUND);
    uint8_t compressed[kIdLength];
    ReturnErrorOnFailure(
        CompressedFabricId(fabric.GetRootPublicKey(), fabric.GetFabricId(), compressed));
    // HKDF uses the epoch key as input, the 8-byte compressed fabric id as salt and this label as
    // info; sizeof minus 1 leaves out the terminating NUL.
    static constexpr char kInfo[] = "GroupKey v1.0";
    Crypto::HKDF_sha hkdf;
    return hkdf.HKDF_SHA256(epochKey, sizeof(epochKey), compressed, sizeof(compressed),
                            reinterpret_cast<const uint8_t*>(kInfo), sizeof(kInfo) - 1, out,
                            kIpkLength);
}

bool destination_matches(const FabricInfo& fabric, const uint8_t* ipk, const uint8_t* destinationId,
                         const uint8_t* initiatorRandom) {
    // The HMAC message is the initiator random, the full root public key, and then the fabric id
    // and node id, each 8 bytes little-endian.
    uint8_t message[matter_net::kCaseRandomLength + Crypto::kP256_PublicKey_Length + 2 * kIdLength];
    std::memcpy(message, initiatorRandom, matter_net::kCaseRandomLength);
    std::memcpy(message + matter_net::kCaseRandomLength, fabric.GetRootPublicKey().ConstBytes(),
                Crypto::kP256_PublicKey_Length);
    uint8_t* ids = message + matter_net::kCaseRandomLength + Crypto::kP256_PublicKey_Length;
    put_little_endian(fabric.GetFabricId(), ids);
    put_little_endian(fabric.GetNodeId(), ids + kIdLength);
    uint8_t expected[32];
    Crypto::HMAC_sha hmac;
    if (hmac.HMAC_SHA256(ipk, kIpkLength, message, sizeof(message), expected, sizeof(expected)) !=
        CHIP_NO_ERROR) {
        return false;
    }
    // The comparison takes the same time wherever the first differing byte is.
    return Crypto::IsBufferContentEqualConstantTime(expected, destinationId, sizeof(expected));
}

CHIP_ERROR read_certificate(FabricIndex index, FabricCertificate which, uint8_t* out,
                            size_t& length) {
    // `out` must hold kCaseMaxCertificate bytes; `length` changes only when the read succeeds.
    MutableByteSpan span(out, matter_net::kCaseMaxCertificate);
    ReturnErrorOnFailure(ReadFabricCertificate(index, which, span));
    length = span.size();
    return CHIP_NO_ERROR;
}

}  // namespace

CHIP_ERROR CompressedFabricId(const Crypto::P256PublicKey& root, uint64_t fabricId,
                              uint8_t out[8]) {
    uint8_t salt[kIdLength];
    // The fabric id becomes the salt in big-endian order: fabric id 1 gives seven zero bytes
    // followed by 0x01.
    put_big_endian(fabricId, salt);
    static constexpr char kInfo[] = "CompressedFabric";
    Crypto::HKDF_sha hkdf;
    // The key without its uncompressed-point prefix.
    return hkdf.HKDF_SHA256(root.ConstBytes() + 1, Crypto::kP256_PublicKey_Length - 1, salt,
                            sizeof(salt), reinterpret_cast<const uint8_t*>(kInfo),
                            sizeof(kInfo) - 1, out, kIdLength);
}

bool FabricCredentials::FindFabric(const uint8_t* destinationId, const uint8_t* initiatorRandom,
                                   matter_net::CaseFabric& out) {
    // Fabrics are tried in table order, and the first one whose destination id matches is used.
    for (const FabricInfo& fabric : Server::GetInstance().GetFabricTable()) {
        uint8_t ipk[kIpkLength];
        if (!fabric.IsInitialized() || operational_ipk(fabric, ipk) != CHIP_NO_ERROR ||
            !destination_matches(fabric, ipk, destinationId, initiatorRandom)) {
            continue;
        }
        out.fabricIndex = fabric.GetFabricIndex();
        out.nodeId = fabric.GetNodeId();
        std::memcpy(out.operationalIpk, ipk, kIpkLength);
        // Once a fabric matches, the result depends only on its certificates and no later fabric
        // is tried. The NOC must be present and non-empty, while an ICAC read only has to succeed,
        // so an empty ICAC is accepted.
        return read_certificate(out.fabricIndex, FabricCertificate::kNoc, out.noc, out.nocLength) ==
                   CHIP_NO_ERROR &&
               out.nocLength > 0 &&
               read_certificate(out.fabricIndex, FabricCertificate::kIcac, out.icac,
                                out.icacLength) == CHIP_NO_ERROR;
    }
    return false;
}

bool FabricCredentials::HasCertificates(FabricIndex fabricIndex) const {
    uint8_t noc[matter_net::kCaseMaxCertificate];
    size_t length = 0;
    return read_certificate(fabricIndex, FabricCertificate::kNoc, noc, length) == CHIP_NO_ERROR &&
           length > 0;
}

CHIP_ERROR FabricCredentials::Sign(uint8_t fabricIndex, ByteSpan message,
                                   Crypto::P256ECDSASignature& out) {
    PersistentStorageOperationalKeystore* keystore = Server::GetInstance().GetOperationalKeystore();
    // With no operational keystore there is no key to sign with, so this returns
    // CHIP_ERROR_INCORRECT_STATE.
    VerifyOrReturnError(keystore != nullptr, CHIP_ERROR_INCORRECT_STATE);
    return keystore->SignWithOpKeypair(fabricIndex, message, out);
}

CHIP_ERROR FabricCredentials::VerifyPeer(uint8_t fabricIndex, ByteSpan noc, ByteSpan icac,
                                         uint64_t& peerNodeId, Crypto::P256PublicKey& peerKey) {
    const FabricInfo* fabric =
        Server::GetInstance().GetFabricTable().FindFabricWithIndex(fabricIndex);
    VerifyOrReturnError(fabric != nullptr, CHIP_ERROR_INVALID_FABRIC_INDEX);
    uint8_t root[matter_net::kCaseMaxCertificate];
    size_t rootLength = 0;
    // The chain is checked against the root stored for this fabric, not one the peer sent.
    ReturnErrorOnFailure(read_certificate(fabricIndex, FabricCertificate::kRoot, root, rootLength));
    matter_net::credentials::MatterCertificate cert;
    ReturnErrorOnFailure(
        matter_net::credentials::VerifyChain(ByteSpan(root, rootLength), icac, noc, cert));
    // A chain that verifies but was issued for another fabric id is rejected.
    VerifyOrReturnError(cert.subject.fabricId == fabric->GetFabricId(),
                        CHIP_ERROR_CERT_NOT_TRUSTED);
    peerNodeId = cert.subject.nodeId;
    peerKey = Crypto::P256PublicKey(ByteSpan(cert.publicKey, sizeof(cert.publicKey)));
    return CHIP_NO_ERROR;
}

}  // namespace chip::internal
