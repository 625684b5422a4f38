/*
 * Checks the credentials code against a fixed three-certificate chain. VerifyChain must accept the
 * chain and report the node and fabric ids, and must refuse tampered, truncated, missing or
 * misplaced certificates with the expected error. BuildTbsDer is checked for its DER prefix and
 * for both ids appearing as hex text. The CSR test makes a key from a seeded generator, walks
 * BuildCsr's DER by hand to find the request info and signature, and verifies that signature with
 * the key's public half.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "credentials/csr.h"
#include "credentials/matter_cert.h"
#include "tinycrypt/ecc.h"

namespace {

using namespace matter_net::credentials;
using Bytes = std::vector<uint8_t>;

// Reads two hex digits at a time. A trailing odd digit is dropped, and a non-hex pair makes stoul
// throw.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// A chain made by an independent controller: root, intermediate, node 0x8FC7772401CD0696 of
// fabric 0x2906C908D115D362.
const Bytes kRcac = from_hex(
    "15300101002402013703241400182604bc5cd33026053c9380453706241400182407012408013009410425f26e"
    "390b698e690f51f57226f10545908f147ca318952ae93614e4ae9c1038be3a3b5c595b21bb641b8d416d495dae"
    "3bafa761b2e46246e7eec00243975b62370a35012901182402603004142295461a687d857158e63f47b80cb2c8"
    "5acc6c0f3005142295461a687d857158e63f47b80cb2c85acc6c0f18300b4081734ab175a72056077481128aa8"
    "41f55492cd6e8e5c27dacc1fccc563b273c08edc3d726b5d5cec9268fb3230f048b86fc2a30f2e94363691e277"
    "8d81c5fda018");
const Bytes kIcac = from_hex(
    "15300101012402013703241400182604bc5cd33026053c9380453706241301182407012408013009410490f476"
    "6f5d4b35c4df32758d89d41f2a79b525ce7eeac61ac0102bb8f6a146b31b83e0efa91c54cbcc2f203aa3bed9b3"
    "aabde88e640c888f96d540957585a8c9370a3501290118240260300414673d347463b0e0d1a6372720b9792df7"
    "7a74b7fa3005142295461a687d857158e63f47b80cb2c85acc6c0f18300b403dd62e0349281c432483305b3a93"
    "c953378f2690a5f0fa436db46f8dd3e4f5b041980bad23ac1c44f83a42ad023a4d794f15f4ceb3817f63919e44"
    "1c349281b318");
const Bytes kNoc = from_hex(
    "15300101022402013703241301182604bc5cd33026053c9380453706271562d315d108c9062927119606cd0124"
    "77c78f18240701240801300941040f6dc2f024a304a5d7ba705974af2a70a21062230bcf1c6ab8813dd55cabd5"
    "4b08666fe659116a5a66d5596aa06a57a12268043c690bec12951f877daddd5ce3370a35012801182402013603"
    "0402040118300414ce566ab4f4ef3ef5d3be7e041e9bb0e7a3564132300514673d347463b0e0d1a6372720b979"
    "2df77a74b7fa18300b407537035f8dcf9af18bac91f13c6c066e62b92737a1b8491aeab9eeff268de23e47b61b"
    "a885665d04efabf30ad6485e8d6c9a597b3eb66dea6359872f3126778818");

// Views the vector without copying, so the vector must outlive the span.
chip::ByteSpan span(const Bytes& bytes) {
    return chip::ByteSpan(bytes.data(), bytes.size());
}

TEST(CredentialsTest, ControllerChainVerifiesAndNamesTheNode) {
    MatterCertificate noc;
    ASSERT_EQ(VerifyChain(span(kRcac), span(kIcac), span(kNoc), noc), CHIP_NO_ERROR);
    EXPECT_EQ(noc.subject.nodeId, 0x8FC7772401CD0696u);
    EXPECT_EQ(noc.subject.fabricId, 0x2906C908D115D362u);
    EXPECT_FALSE(noc.isCa);
    // 0x04 is the SEC1 marker of an uncompressed point.
    EXPECT_EQ(noc.publicKey[0], 0x04);
}

TEST(CredentialsTest, BrokenChainsAreRefused) {
    Bytes badSignature = kNoc;
    // Flips one bit five bytes from the end without changing the length, so the expected failure
    // is the signature check rather than a parse error.
    badSignature[badSignature.size() - 5] ^= 0x01;
    Bytes otherKey = kNoc;
    otherKey[60] ^= 0x01;  // inside the public key: the signature no longer covers it
    struct Case {
        const char* what;
        Bytes rcac, icac, noc;
        CHIP_ERROR expected;
    };
    // Each row carries a label that is streamed into the failure message, so a broken row names
    // itself. An empty vector is passed as an empty span.
    const Case cases[] = {
        {"tampered signature", kRcac, kIcac, badSignature, CHIP_ERROR_INVALID_SIGNATURE},
        {"tampered key", kRcac, kIcac, otherKey, CHIP_ERROR_INVALID_SIGNATURE},
        {"intermediate left out", kRcac, {}, kNoc, CHIP_ERROR_INVALID_ARGUMENT},
        {"intermediate as the node", kRcac, {}, kIcac, CHIP_ERROR_INVALID_ARGUMENT},
        {"intermediate as the root", kIcac, {}, kNoc, CHIP_ERROR_INVALID_ARGUMENT},
        {"truncated node", kRcac, kIcac, Bytes(kNoc.begin(), kNoc.end() - 10),
         CHIP_ERROR_INVALID_ARGUMENT},
        {"empty node", kRcac, kIcac, {}, CHIP_ERROR_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        MatterCertificate noc;
        EXPECT_EQ(VerifyChain(span(c.rcac), span(c.icac), span(c.noc), noc), c.expected) << c.what;
    }
}

TEST(CredentialsTest, TbsDerIsTheX509Profile) {
    uint8_t der[kMaxTbsDer];
    chip::MutableByteSpan out(der);
    ASSERT_EQ(BuildTbsDer(span(kNoc), out), CHIP_NO_ERROR);
    // SEQUENCE, version 3, serial 02, ecdsa-with-SHA256.
    const Bytes start = {0xA0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x01, 0x02, 0x30, 0x0A, 0x06, 0x08};
    // The output must exceed the longest header (4) plus the 12-byte prefix before that slice is
    // read.
    ASSERT_GT(out.size(), 4u + start.size());
    EXPECT_EQ(der[0], 0x30);
    // The header size follows from the outer length form: short form is tag plus one byte (2),
    // 0x81 adds one length byte (3), and 0x82 adds two (4).
    const size_t header = der[1] == 0x81 ? 3 : (der[1] == 0x82 ? 4 : 2);
    EXPECT_EQ(Bytes(der + header, der + header + start.size()), start);
    // The node id as the operational identity attribute's 16 upper-case hex digits.
    const std::string text(reinterpret_cast<const char*>(der), out.size());
    EXPECT_NE(text.find("8FC7772401CD0696"), std::string::npos);
    EXPECT_NE(text.find("2906C908D115D362"), std::string::npos);
}

TEST(CredentialsTest, CsrIsSignedByTheOperationalKey) {
    // A seeded Mersenne Twister makes key generation repeatable. The static generator keeps its
    // state across calls, and returning 1 tells uECC the bytes were filled.
    uECC_set_rng([](uint8_t* dest, unsigned size) {
        static std::mt19937 generator(9);
        for (unsigned i = 0; i < size; ++i) {
            dest[i] = static_cast<uint8_t>(generator());
        }
        return 1;
    });
    chip::Crypto::P256Keypair key;
    ASSERT_EQ(key.Initialize(chip::Crypto::ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
    uint8_t csr[kMaxCsrDer];
    chip::MutableByteSpan out(csr);
    ASSERT_EQ(BuildCsr(key, out), CHIP_NO_ERROR);
    // SEQUENCE { info SEQUENCE, algorithm SEQUENCE, BIT STRING { 00, DER signature } }
    ASSERT_EQ(csr[0], 0x30);
    // The outer body here is about 185 to 187 bytes (100 info, 12 algorithm, 73 to 75 bit string),
    // so the one-byte long form with a 3-byte header is expected.
    const size_t outer = csr[1] == 0x81 ? 3 : 2;
    ASSERT_EQ(csr[outer], 0x30);
    // The info body is 98 bytes (version 3, empty subject 2, key info 91, empty attributes 2), so
    // its length fits in one byte and the element spans 100.
    const size_t infoLength = 2u + csr[outer + 1];
    const uint8_t* info = csr + outer;
    EXPECT_NE(std::search(info, info + infoLength, key.Pubkey().ConstBytes(),
                          key.Pubkey().ConstBytes() + 65),
              info + infoLength);
    const uint8_t* algorithm = info + infoLength;
    // Steps over the algorithm SEQUENCE (tag, length byte, body) to reach the BIT STRING.
    const uint8_t* bitString = algorithm + 2 + algorithm[1];
    ASSERT_EQ(bitString[0], 0x03);
    ASSERT_EQ(bitString[2], 0x00);
    // Skips the tag, the length and the zero unused-bits byte; the remaining bitString[1]-1 bytes
    // are the DER signature.
    const chip::ByteSpan derSignature(bitString + 3, bitString[1] - 1u);
    // The bit string must end exactly where BuildCsr's output ends.
    EXPECT_EQ(bitString + 2 + bitString[1], csr + out.size());
    chip::Crypto::P256ECDSASignature raw;
    chip::MutableByteSpan rawSpan(raw.Bytes(), 64);
    // Turns the DER back into 64-byte r||s, 32 bytes each. Verifying over the info bytes proves
    // BuildCsr signed exactly what it emitted.
    ASSERT_EQ(chip::Crypto::EcdsaAsn1SignatureToRaw(32, derSignature, rawSpan), CHIP_NO_ERROR);
    raw.SetLength(64);
    EXPECT_EQ(key.Pubkey().ECDSA_validate_msg_signature(info, infoLength, raw), CHIP_NO_ERROR);
}

}  // namespace
