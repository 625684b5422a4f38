/*
 * Builds a PKCS#10 request in two passes. The request info is written into a stack buffer and
 * signed with the key, and the raw r||s signature is converted to DER. Info, algorithm and
 * signature are then wrapped into the caller's span. DerWriter folds overflow into its status, so
 * each writer is checked once after its last element, and out is shrunk to the bytes written only
 * on success.
 */
#include "credentials/csr.h"

#include "credentials/der_writer.h"
#include "matter/support/CodeUtils.h"

namespace matter_net::credentials {
namespace {
constexpr uint8_t kOidEcdsaWithSha256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kOidPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kBitString = 0x03;
// Two INTEGERs of at most 35 bytes each (tag, length, sign byte, 32) make a 70-byte body. With the
// tag and three reserved length bytes, the writer peaks at 74 before End shrinks it to 72.
constexpr size_t kMaxDerSignature = 80;  // 72, and the room a writer reserves

// Nesting reaches three levels of the writer's eight. The public key goes into a BIT STRING after
// a zero unused-bits byte.
void write_request_info(DerWriter& der, const chip::Crypto::P256PublicKey& key) {
    der.Begin(kSequence);
    der.SmallInteger(0);
    der.Begin(kSequence);  // the subject says nothing: the commissioner names the node
    der.End();
    der.Begin(kSequence);
    der.Begin(kSequence);
    der.Oid(kOidEcPublicKey, sizeof(kOidEcPublicKey));
    der.Oid(kOidPrime256v1, sizeof(kOidPrime256v1));
    der.End();
    der.Begin(kBitString);
    const uint8_t noUnusedBits = 0;
    der.Raw(&noUnusedBits, 1);
    der.Raw(key.ConstBytes(), key.Length());
    der.End();
    der.End();
    der.Begin(0xA0);  // no attributes
    der.End();
    der.End();
}
}  // namespace

// raw must hold 64 bytes, r then s; UnsignedInteger trims and sign-pads each half. On failure out
// keeps its size.
CHIP_ERROR RawSignatureToDer(const uint8_t* raw, chip::MutableByteSpan& out) {
    DerWriter der(out.data(), out.size());
    der.Begin(kSequence);
    der.UnsignedInteger(raw, chip::Crypto::kP256_FE_Length);
    der.UnsignedInteger(raw + chip::Crypto::kP256_FE_Length, chip::Crypto::kP256_FE_Length);
    der.End();
    VerifyOrReturnError(der.Ok(), CHIP_ERROR_BUFFER_TOO_SMALL);
    out.reduce_size(der.Length());
    return CHIP_NO_ERROR;
}

CHIP_ERROR BuildCsr(const chip::Crypto::P256Keypair& key, chip::MutableByteSpan& out) {
    uint8_t info[kMaxCsrDer];
    DerWriter infoDer(info, sizeof(info));
    write_request_info(infoDer, key.Pubkey());
    VerifyOrReturnError(infoDer.Ok(), CHIP_ERROR_BUFFER_TOO_SMALL);
    chip::Crypto::P256ECDSASignature signature;
    // The signature covers exactly the infoDer.Length() bytes that are copied verbatim into the
    // outer SEQUENCE below, so both must come from the same buffer.
    ReturnErrorOnFailure(key.ECDSA_sign_msg(info, infoDer.Length(), signature));
    uint8_t derSignature[kMaxDerSignature];
    chip::MutableByteSpan derSpan(derSignature);
    ReturnErrorOnFailure(RawSignatureToDer(signature.ConstBytes(), derSpan));

    DerWriter der(out.data(), out.size());
    der.Begin(kSequence);
    der.Raw(info, infoDer.Length());
    der.Begin(kSequence);
    der.Oid(kOidEcdsaWithSha256, sizeof(kOidEcdsaWithSha256));
    der.End();
    der.Begin(kBitString);
    const uint8_t noUnusedBits = 0;
    der.Raw(&noUnusedBits, 1);
    der.Raw(derSpan.data(), derSpan.size());
    der.End();
    der.End();
    VerifyOrReturnError(der.Ok(), CHIP_ERROR_BUFFER_TOO_SMALL);
    out.reduce_size(der.Length());
    return CHIP_NO_ERROR;
}

}  // namespace matter_net::credentials
