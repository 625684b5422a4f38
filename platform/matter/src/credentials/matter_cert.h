// Operational certificates in their compact TLV form: decoded, rebuilt as the X.509 DER
// to-be-signed part their signature covers, and checked as a chain (root, optional
// intermediate, node).
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/support/Span.h"

namespace matter_net::credentials {

inline constexpr size_t kMaxCertificateTlv = 400;
inline constexpr size_t kMaxTbsDer = 600;
inline constexpr size_t kKeyIdLength = 20;

// The operational identities a distinguished name can carry (0 when absent).
struct MatterIdentity {
    uint64_t nodeId = 0;
    uint64_t fabricId = 0;
    uint64_t rcacId = 0;
    uint64_t icacId = 0;
    bool hasNodeId = false;
    bool hasFabricId = false;
    bool hasRcacId = false;
    bool hasIcacId = false;
};

struct MatterCertificate {
    MatterIdentity subject;
    MatterIdentity issuer;
    bool isCa = false;
    uint16_t keyUsage = 0;
    uint8_t publicKey[chip::Crypto::kP256_PublicKey_Length] = {};
    uint8_t subjectKeyId[kKeyIdLength] = {};
    uint8_t authorityKeyId[kKeyIdLength] = {};
    uint8_t signature[chip::Crypto::kP256_ECDSA_Signature_Length_Raw] = {};
    uint32_t notBefore = 0;
    uint32_t notAfter = 0;
};

// CHIP_ERROR_INVALID_ARGUMENT for anything that is not a well-formed P-256 certificate.
CHIP_ERROR DecodeCertificate(chip::ByteSpan tlv, MatterCertificate& out);

// The DER TBSCertificate that the certificate's signature covers.
CHIP_ERROR BuildTbsDer(chip::ByteSpan tlv, chip::MutableByteSpan& out);

// Checks `child` was signed by the key of `issuerKey`.
CHIP_ERROR VerifySignedBy(chip::ByteSpan child, const uint8_t* issuerKey);

// The chain: a self-signed root CA, an intermediate CA it signed (empty when none), and a
// node certificate signed by the last CA, all of one fabric. `outNoc` gets the node's
// certificate decoded. CHIP_ERROR_INVALID_SIGNATURE when a signature fails,
// CHIP_ERROR_INVALID_ARGUMENT when a certificate does not play its part.
CHIP_ERROR VerifyChain(chip::ByteSpan rcac, chip::ByteSpan icac, chip::ByteSpan noc,
                       MatterCertificate& outNoc);

// The certificate's public key only (for a root added ahead of its chain).
CHIP_ERROR VerifyRoot(chip::ByteSpan rcac, MatterCertificate& outRoot);

}  // namespace matter_net::credentials
