/*
 * Implements SPAKE2+ on P-256 with Mbed TLS for both roles. The prover, set up with InitProver, w0
 * and w1, sends X from ComputeX; RespondToY then checks the peer's cB and gives cA. The verifier,
 * set up with InitVerifier, w0 and L, answers X through RespondToX with Y and cB, and later checks
 * cA with ConfirmationMatches. Both paths compute the shared points Z and V and pass them to
 * Finish, which hashes the transcript, keeps Ke, and sets this side's own and expected
 * confirmations. Each operation builds its own Curve and temporaries; only member scalars, points
 * and confirmations carry over between calls.
 */
#include "protocols/secure_channel/spake2p.h"

#include <mbedtls/ecp.h>

#include <cstring>

#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/support/CodeUtils.h"

namespace matter_net {
namespace {

// The protocol's fixed points M and N (compressed); Mbed TLS reads only uncompressed points,
// so their y is recovered below.
constexpr uint8_t kM[33] = {0x02, 0x88, 0x6e, 0x2f, 0x97, 0xac, 0xe4, 0x6e, 0x55, 0xba, 0x9d,
                            0xd7, 0x24, 0x25, 0x79, 0xf2, 0x99, 0x3b, 0x64, 0xe1, 0x6e, 0xf3,
                            0xdc, 0xab, 0x95, 0xaf, 0xd4, 0x97, 0x33, 0x3d, 0x8f, 0xa1, 0x2f};
constexpr uint8_t kN[33] = {0x03, 0xd8, 0xbb, 0xd6, 0xc6, 0x39, 0xc6, 0x29, 0x37, 0xb0, 0x4d,
                            0x99, 0x7f, 0x38, 0xc3, 0x77, 0x07, 0x19, 0xc6, 0x29, 0xd7, 0x01,
                            0x4d, 0x49, 0xa2, 0x4b, 0x4f, 0x98, 0xba, 0xa1, 0x29, 0x2b, 0x49};

// Adapts the stack's DRBG to Mbed TLS's RNG callback signature, where 0 means success.
int random_bytes(void* /*context*/, unsigned char* out, size_t size) {
    return chip::Crypto::DRBG_get_bytes(out, size) == CHIP_NO_ERROR ? 0 : -1;
}

// Owns the Mbed TLS objects of one computation.
struct Curve {
    mbedtls_ecp_group group;
    Curve() {
        mbedtls_ecp_group_init(&group);
        // ok stays false if the curve parameters cannot be loaded; each caller checks it before
        // using group.
        ok = mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) == 0;
    }
    ~Curve() { mbedtls_ecp_group_free(&group); }
    // Copies are deleted here and in Point and Number, so each Mbed TLS object is freed exactly
    // once.
    Curve(const Curve&) = delete;
    Curve& operator=(const Curve&) = delete;
    bool ok = false;
};

struct Point {
    mbedtls_ecp_point p;
    Point() { mbedtls_ecp_point_init(&p); }
    ~Point() { mbedtls_ecp_point_free(&p); }
    Point(const Point&) = delete;
    Point& operator=(const Point&) = delete;
};

struct Number {
    mbedtls_mpi n;
    Number() { mbedtls_mpi_init(&n); }
    ~Number() { mbedtls_mpi_free(&n); }
    Number(const Number&) = delete;
    Number& operator=(const Number&) = delete;
};

// y = sqrt(x^3 - 3x + b) mod p; p = 3 mod 4, so the root is a power (p + 1) / 4.
bool decompress(const Curve& curve, const uint8_t compressed[33], Point& out) {
    // Squares x mod p, subtracts 3, multiplies by x and adds B, which gives x^3 - 3x + b mod p;
    // that value is then raised to (p + 1) >> 2.
    Number x, rhs, t, exponent, y;
    const mbedtls_mpi* p = &curve.group.P;
    bool ok =
        mbedtls_mpi_read_binary(&x.n, compressed + 1, 32) == 0 &&
        mbedtls_mpi_mul_mpi(&t.n, &x.n, &x.n) == 0 && mbedtls_mpi_mod_mpi(&t.n, &t.n, p) == 0 &&
        mbedtls_mpi_sub_int(&t.n, &t.n, 3) == 0 && mbedtls_mpi_mul_mpi(&rhs.n, &t.n, &x.n) == 0 &&
        mbedtls_mpi_add_mpi(&rhs.n, &rhs.n, &curve.group.B) == 0 &&
        mbedtls_mpi_mod_mpi(&rhs.n, &rhs.n, p) == 0 &&
        mbedtls_mpi_add_int(&exponent.n, p, 1) == 0 && mbedtls_mpi_shift_r(&exponent.n, 2) == 0 &&
        mbedtls_mpi_exp_mod(&y.n, &rhs.n, &exponent.n, p, nullptr) == 0;
    // The power yields one of the two roots. If its low bit differs from the prefix byte's low bit
    // (0x02 even, 0x03 odd), p - y is the other root.
    if (ok && mbedtls_mpi_get_bit(&y.n, 0) != (compressed[0] & 1)) {
        ok = mbedtls_mpi_sub_mpi(&y.n, p, &y.n) == 0;
    }
    ok = ok && mbedtls_mpi_copy(&out.p.X, &x.n) == 0 && mbedtls_mpi_copy(&out.p.Y, &y.n) == 0 &&
         mbedtls_mpi_lset(&out.p.Z, 1) == 0;
    // If x is not on the curve, the power is not a root, and check_pubkey rejects the point.
    return ok && mbedtls_ecp_check_pubkey(&curve.group, &out.p) == 0;
}

bool write_point(const Curve& curve, const Point& point, uint8_t out[kP256PointLength]) {
    size_t length = 0;
    // Fails unless the uncompressed encoding fills exactly kP256PointLength bytes.
    return mbedtls_ecp_point_write_binary(&curve.group, &point.p, MBEDTLS_ECP_PF_UNCOMPRESSED,
                                          &length, out, kP256PointLength) == 0 &&
           length == kP256PointLength;
}

bool read_point(const Curve& curve, const uint8_t in[kP256PointLength], Point& out) {
    // Accepts only encodings that parse and pass the public-key check, so a peer's point off the
    // curve is refused before any multiplication.
    return mbedtls_ecp_point_read_binary(&curve.group, &out.p, in, kP256PointLength) == 0 &&
           mbedtls_ecp_check_pubkey(&curve.group, &out.p) == 0;
}

// a*P + b*Q, with a and b big-endian scalars (b may be negated: b -> n - b).
bool mul_add(const Curve& curve, const uint8_t a[32], const mbedtls_ecp_point& P,
             const uint8_t b[32], bool negateB, const mbedtls_ecp_point& Q, Point& out) {
    Number na, nb;
    bool ok =
        mbedtls_mpi_read_binary(&na.n, a, 32) == 0 && mbedtls_mpi_read_binary(&nb.n, b, 32) == 0;
    if (ok && negateB) {
        // n - b is -b modulo the group order, so X - w0*M is computed as 1*X + (n - w0)*M in one
        // muladd.
        ok = mbedtls_mpi_sub_mpi(&nb.n, &curve.group.N, &nb.n) == 0;
    }
    // A result at infinity is treated as a failure.
    return ok &&
           mbedtls_ecp_muladd(const_cast<mbedtls_ecp_group*>(&curve.group), &out.p, &na.n, &P,
                              &nb.n, &Q) == 0 &&
           mbedtls_ecp_is_zero(&out.p) == 0;
}

bool mul(const Curve& curve, const uint8_t k[32], const mbedtls_ecp_point& P, Point& out) {
    Number nk;
    // The RNG is passed for Mbed TLS's countermeasures during the multiplication; as in mul_add, a
    // result at infinity is refused.
    return mbedtls_mpi_read_binary(&nk.n, k, 32) == 0 &&
           mbedtls_ecp_mul(const_cast<mbedtls_ecp_group*>(&curve.group), &out.p, &nk.n, &P,
                           random_bytes, nullptr) == 0 &&
           mbedtls_ecp_is_zero(&out.p) == 0;
}

// A random scalar in [1, n - 1].
bool random_scalar(const Curve& curve, uint8_t out[32]) {
    Number k;
    const bool ok = mbedtls_ecp_gen_privkey(const_cast<mbedtls_ecp_group*>(&curve.group), &k.n,
                                            random_bytes, nullptr) == 0;
    // Written as 32 big-endian bytes, padded with leading zeros.
    return ok && mbedtls_mpi_write_binary(&k.n, out, 32) == 0;
}

// The scalar 1, which lets mul_add compute P - w0*Q.
const uint8_t kOne[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

void add_transcript(chip::Crypto::Hash_SHA256_stream& hash, const uint8_t* data, size_t length) {
    uint8_t prefix[8];
    // The length goes first as eight little-endian bytes: 32 gives 20 00 00 00 00 00 00 00, and an
    // empty entry adds only eight zero bytes.
    for (size_t i = 0; i < 8; ++i) {
        prefix[i] = static_cast<uint8_t>(static_cast<uint64_t>(length) >> (8 * i));
    }
    hash.AddData(chip::ByteSpan(prefix));
    hash.AddData(chip::ByteSpan(data, length));
}

}  // namespace

Spake2p::~Spake2p() {
    // Clears the secret scalars, Ke and both confirmations.
    std::memset(mW0, 0, sizeof(mW0));
    std::memset(mW1, 0, sizeof(mW1));
    std::memset(mRandom, 0, sizeof(mRandom));
    std::memset(mKe, 0, sizeof(mKe));
    std::memset(mExpectedPeerConfirm, 0, sizeof(mExpectedPeerConfirm));
    std::memset(mOwnConfirm, 0, sizeof(mOwnConfirm));
}

CHIP_ERROR Spake2p::InitVerifier(chip::ByteSpan context, const uint8_t w0[kP256ScalarLength],
                                 const uint8_t L[kP256PointLength]) {
    // Anything other than exactly sizeof(mContext) bytes is refused before any state changes.
    VerifyOrReturnError(context.size() == sizeof(mContext), CHIP_ERROR_INVALID_ARGUMENT);
    std::memcpy(mContext, context.data(), sizeof(mContext));
    std::memcpy(mW0, w0, kP256ScalarLength);
    std::memcpy(mL, L, kP256PointLength);
    // mProver gates the role methods: ComputeX and RespondToY need it true, RespondToX needs it
    // false, and Finish uses it to pick which confirmation is this side's own.
    mProver = false;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p::InitProver(chip::ByteSpan context, const uint8_t w0[kP256ScalarLength],
                               const uint8_t w1[kP256ScalarLength]) {
    VerifyOrReturnError(context.size() == sizeof(mContext), CHIP_ERROR_INVALID_ARGUMENT);
    std::memcpy(mContext, context.data(), sizeof(mContext));
    std::memcpy(mW0, w0, kP256ScalarLength);
    std::memcpy(mW1, w1, kP256ScalarLength);
    mProver = true;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p::ComputeX(uint8_t X[kP256PointLength]) {
    Curve curve;
    Point M, out;
    VerifyOrReturnError(curve.ok && mProver && decompress(curve, kM, M), CHIP_ERROR_INTERNAL);
    // mRandom keeps x for RespondToY.
    VerifyOrReturnError(random_scalar(curve, mRandom), CHIP_ERROR_INTERNAL);
    // X = x*G + w0*M.
    VerifyOrReturnError(
        mul_add(curve, mRandom, curve.group.G, mW0, false, M.p, out) && write_point(curve, out, X),
        CHIP_ERROR_INTERNAL);
    // RespondToY hashes this stored X into the transcript, so ComputeX must run first on the same
    // object.
    std::memcpy(mX, X, kP256PointLength);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p::RespondToX(const uint8_t X[kP256PointLength], uint8_t Y[kP256PointLength],
                               uint8_t cB[kSpakeConfirmLength]) {
    Curve curve;
    Point M, N, peer, Yp, unblinded, Z, L, V;
    VerifyOrReturnError(
        curve.ok && !mProver && decompress(curve, kM, M) && decompress(curve, kN, N),
        CHIP_ERROR_INTERNAL);
    // Bad peer input and a bad stored L both yield INVALID_PASE_PARAMETER, kept apart from
    // INTERNAL failures of the curve setup.
    VerifyOrReturnError(read_point(curve, X, peer) && read_point(curve, mL, L),
                        CHIP_ERROR_INVALID_PASE_PARAMETER);
    VerifyOrReturnError(random_scalar(curve, mRandom), CHIP_ERROR_INTERNAL);
    uint8_t Zb[kP256PointLength], Vb[kP256PointLength];
    // Y = y*G + w0*N; Z = y*(X - w0*M); V = y*L.
    const bool ok = mul_add(curve, mRandom, curve.group.G, mW0, false, N.p, Yp) &&
                    write_point(curve, Yp, Y) &&
                    mul_add(curve, kOne, peer.p, mW0, true, M.p, unblinded) &&
                    mul(curve, mRandom, unblinded.p, Z) && write_point(curve, Z, Zb) &&
                    mul(curve, mRandom, L.p, V) && write_point(curve, V, Vb);
    // A point at infinity or a failed write, including one caused by the peer's X, is reported as
    // a bad parameter.
    VerifyOrReturnError(ok, CHIP_ERROR_INVALID_PASE_PARAMETER);
    // The verifier's Finish leaves cB as its own confirmation and cA as the value
    // ConfirmationMatches expects.
    ReturnErrorOnFailure(Finish(X, Y, Zb, Vb));
    std::memcpy(cB, mOwnConfirm, kSpakeConfirmLength);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p::RespondToY(const uint8_t Y[kP256PointLength],
                               const uint8_t cB[kSpakeConfirmLength],
                               uint8_t cA[kSpakeConfirmLength]) {
    Curve curve;
    Point N, peer, unblinded, Z, V;
    VerifyOrReturnError(curve.ok && mProver && decompress(curve, kN, N), CHIP_ERROR_INTERNAL);
    VerifyOrReturnError(read_point(curve, Y, peer), CHIP_ERROR_INVALID_PASE_PARAMETER);
    uint8_t Zb[kP256PointLength], Vb[kP256PointLength];
    // Z = x*(Y - w0*N); V = w1*(Y - w0*N).
    const bool ok = mul_add(curve, kOne, peer.p, mW0, true, N.p, unblinded) &&
                    mul(curve, mRandom, unblinded.p, Z) && write_point(curve, Z, Zb) &&
                    mul(curve, mW1, unblinded.p, V) && write_point(curve, V, Vb);
    // Z uses x from ComputeX and V uses w1, where the verifier used L = w1*G, so both sides reach
    // the same Z and V only with matching w0 and w1.
    VerifyOrReturnError(ok, CHIP_ERROR_INVALID_PASE_PARAMETER);
    ReturnErrorOnFailure(Finish(mX, Y, Zb, Vb));
    // The check runs after Finish, which needs Z and V; on a mismatch cA is never written and the
    // error is returned.
    VerifyOrReturnError(chip::Crypto::IsBufferContentEqualConstantTime(cB, mExpectedPeerConfirm,
                                                                       kSpakeConfirmLength),
                        CHIP_ERROR_INVALID_PASE_PARAMETER);
    std::memcpy(cA, mOwnConfirm, kSpakeConfirmLength);
    return CHIP_NO_ERROR;
}

// Meaningful only after RespondToX has run Finish; like the prover's check, the comparison is
// constant-time.
bool Spake2p::ConfirmationMatches(const uint8_t cA[kSpakeConfirmLength]) const {
    return chip::Crypto::IsBufferContentEqualConstantTime(cA, mExpectedPeerConfirm,
                                                          kSpakeConfirmLength);
}

CHIP_ERROR Spake2p::Finish(const uint8_t X[kP256PointLength], const uint8_t Y[kP256PointLength],
                           const uint8_t Z[kP256PointLength], const uint8_t V[kP256PointLength]) {
    Curve curve;
    Point M, N;
    uint8_t Mb[kP256PointLength], Nb[kP256PointLength];
    // M and N go into the transcript uncompressed, the same encoding on both sides.
    VerifyOrReturnError(curve.ok && decompress(curve, kM, M) && decompress(curve, kN, N) &&
                            write_point(curve, M, Mb) && write_point(curve, N, Nb),
                        CHIP_ERROR_INTERNAL);
    // TT: context, the two (empty) identities, M, N, X, Y, Z, V, w0, each after its length.
    chip::Crypto::Hash_SHA256_stream hash;
    ReturnErrorOnFailure(hash.Begin());
    add_transcript(hash, mContext, sizeof(mContext));
    // The two identities are empty, so each adds only its eight-byte zero length.
    add_transcript(hash, nullptr, 0);
    add_transcript(hash, nullptr, 0);
    add_transcript(hash, Mb, sizeof(Mb));
    add_transcript(hash, Nb, sizeof(Nb));
    add_transcript(hash, X, kP256PointLength);
    add_transcript(hash, Y, kP256PointLength);
    add_transcript(hash, Z, kP256PointLength);
    add_transcript(hash, V, kP256PointLength);
    add_transcript(hash, mW0, sizeof(mW0));
    uint8_t digest[32];
    chip::MutableByteSpan digestSpan(digest);
    ReturnErrorOnFailure(hash.Finish(digestSpan));
    // Ka || Ke = Hash(TT); KcA || KcB = HKDF(Ka, "ConfirmationKeys").
    const uint8_t* ka = digest;
    // Ke, the second half of the digest, is kept as the shared key; Ka, the first half, only feeds
    // the confirmation keys.
    std::memcpy(mKe, digest + 16, sizeof(mKe));
    uint8_t kc[32];
    static constexpr char kInfo[] = "ConfirmationKeys";
    chip::Crypto::HKDF_sha hkdf;
    ReturnErrorOnFailure(hkdf.HKDF_SHA256(ka, 16, nullptr, 0,
                                          reinterpret_cast<const uint8_t*>(kInfo),
                                          sizeof(kInfo) - 1, kc, sizeof(kc)));
    // cA = HMAC(KcA, Y) is the prover's, cB = HMAC(KcB, X) the verifier's.
    uint8_t cA[kSpakeConfirmLength], cB[kSpakeConfirmLength];
    chip::Crypto::HMAC_sha hmac;
    // KcA is the first 16 bytes of kc and KcB the last 16.
    ReturnErrorOnFailure(hmac.HMAC_SHA256(kc, 16, Y, kP256PointLength, cA, sizeof(cA)));
    ReturnErrorOnFailure(hmac.HMAC_SHA256(kc + 16, 16, X, kP256PointLength, cB, sizeof(cB)));
    // Identical transcripts give both sides the same cA and cB; the prover sends cA and expects
    // cB, and the verifier does the reverse.
    std::memcpy(mOwnConfirm, mProver ? cA : cB, kSpakeConfirmLength);
    std::memcpy(mExpectedPeerConfirm, mProver ? cB : cA, kSpakeConfirmLength);
    // The confirmation keys and the digest are wiped; Ke survives in mKe.
    std::memset(kc, 0, sizeof(kc));
    std::memset(digest, 0, sizeof(digest));
    return CHIP_NO_ERROR;
}

}  // namespace matter_net
