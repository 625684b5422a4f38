/*
 * Implements the toolbox functions and the P-256 key pair over Mbed TLS while callers keep
 * least-significant-first order. Each function reverses its inputs into the most-significant-first
 * order that AES-CMAC and the bignum routines expect, then reverses the results back. f4 and f6
 * MAC a concatenated message under a key. f5 first derives a key T from the shared coordinate and
 * then two keys from T with counters 0 and 1. P256 generates its secret at construction and
 * combines it with a peer's public key in dhkey.
 */
#include "crypto_toolbox.h"

#include <mbedtls/bignum.h>
#include <mbedtls/cipher.h>
#include <mbedtls/cmac.h>
#include <mbedtls/ecp.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace nwp::ble {
namespace {

// The toolbox is written most significant byte first; the PDUs carry the opposite order.
template <size_t N>
std::array<uint8_t, N> swapped(const std::array<uint8_t, N>& in) {
    std::array<uint8_t, N> out;
    std::reverse_copy(in.begin(), in.end(), out.begin());
    return out;
}

// Appends a little-endian array reversed, so the message is built most significant byte first.
template <size_t N>
void append_be(std::vector<uint8_t>& out, const std::array<uint8_t, N>& little) {
    out.insert(out.end(), little.rbegin(), little.rend());
}

// Writes the address type byte, then the six address bytes reversed, for 7 bytes per address.
void append_address(std::vector<uint8_t>& out, const TypedAddress& a) {
    out.push_back(a.type);
    out.insert(out.end(), a.address.rbegin(), a.address.rend());
}

// Swaps the key to big-endian for aes_cmac and swaps the MAC back to PDU order; the message must
// already be big-endian.
Key128 cmac_le(const Key128& key_le, const std::vector<uint8_t>& message) {
    return swapped(aes_cmac(swapped(key_le), message.data(), message.size()));
}

// Adapts the Mbed TLS RNG callback to the stored P256::Random; context must point at a Random, and
// the function always returns 0, which signals success.
int rng(void* context, unsigned char* out, size_t length) {
    (*static_cast<P256::Random*>(context))(out, length);
    return 0;
}

}  // namespace

// Key and result are both big-endian; the 128-bit key selects AES-128 for the CMAC.
Key128 aes_cmac(const Key128& key, const uint8_t* message, size_t length) {
    Key128 out{};
    const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_ECB);
    mbedtls_cipher_cmac(info, key.data(), 128, message, length, out.data());
    return out;
}

// The message is U, V, then Z: 32 + 32 + 1 = 65 bytes.
Key128 f4(const Coordinate& u, const Coordinate& v, const Key128& x, uint8_t z) {
    std::vector<uint8_t> m;
    append_be(m, u);
    append_be(m, v);
    m.push_back(z);
    return cmac_le(x, m);
}

// T is the CMAC of W, reversed to big-endian, under the fixed salt. derive then MACs counter, the
// four tag bytes, N1, N2, A1, A2 and the two length bytes, which is 1 + 4 + 16 + 16 + 7 + 7 + 2 =
// 53 bytes. Counter 0 gives the first result and counter 1 the second.
std::pair<Key128, Key128> f5(const Coordinate& w, const Key128& n1, const Key128& n2,
                             const TypedAddress& a1, const TypedAddress& a2) {
    static constexpr Key128 kSalt = {0x6C, 0x88, 0x83, 0x91, 0xAA, 0xF5, 0xA5, 0x38,
                                     0x60, 0x37, 0x0B, 0xDB, 0x5A, 0x60, 0x83, 0xBE};
    const std::array<uint8_t, 32> w_be = swapped(w);
    const Key128 t = aes_cmac(kSalt, w_be.data(), w_be.size());
    auto derive = [&](uint8_t counter) {
        std::vector<uint8_t> m = {counter, 0x62, 0x74, 0x6C, 0x65};  // "btle"
        append_be(m, n1);
        append_be(m, n2);
        append_address(m, a1);
        append_address(m, a2);
        m.push_back(0x01);  // length 256
        m.push_back(0x00);
        return swapped(aes_cmac(t, m.data(), m.size()));
    };
    return {derive(0), derive(1)};
}

// MACs N1, N2, R, IOcap, A1 and A2 under W, which is 16 * 3 + 3 + 7 + 7 = 65 bytes.
Key128 f6(const Key128& w, const Key128& n1, const Key128& n2, const Key128& r,
          const std::array<uint8_t, 3>& io_cap, const TypedAddress& a1, const TypedAddress& a2) {
    std::vector<uint8_t> m;
    append_be(m, n1);
    append_be(m, n2);
    append_be(m, r);
    append_be(m, io_cap);
    append_address(m, a1);
    append_address(m, a2);
    return cmac_le(w, m);
}

// Generates the key pair on secp256r1 with the supplied randomness. The secret stays big-endian as
// Mbed TLS writes it, and the public coordinates are reversed into PDU order. All Mbed TLS objects
// are local and freed before return, so only byte arrays outlive the constructor.
P256::P256(Random random) : random_(std::move(random)) {
    mbedtls_ecp_group group;
    mbedtls_mpi d;
    mbedtls_ecp_point q;
    mbedtls_ecp_group_init(&group);
    mbedtls_mpi_init(&d);
    mbedtls_ecp_point_init(&q);
    mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1);
    mbedtls_ecp_gen_keypair(&group, &d, &q, rng, &random_);
    mbedtls_mpi_write_binary(&d, secret_.data(), secret_.size());
    std::array<uint8_t, 32> be{};
    mbedtls_mpi_write_binary(&q.X, be.data(), be.size());
    x_ = swapped(be);
    mbedtls_mpi_write_binary(&q.Y, be.data(), be.size());
    y_ = swapped(be);
    mbedtls_ecp_point_free(&q);
    mbedtls_mpi_free(&d);
    mbedtls_ecp_group_free(&group);
}

// Rebuilds the secret and the peer point from bytes on each call; Z is set to 1 so X and Y form a
// point in the library's form. The point is checked against the curve before multiplying, and only
// the shared point's X is returned, reversed.
std::optional<Coordinate> P256::dhkey(const Coordinate& peer_x, const Coordinate& peer_y) const {
    mbedtls_ecp_group group;
    mbedtls_mpi d;
    mbedtls_ecp_point peer;
    mbedtls_ecp_point shared;
    mbedtls_ecp_group_init(&group);
    mbedtls_mpi_init(&d);
    mbedtls_ecp_point_init(&peer);
    mbedtls_ecp_point_init(&shared);
    mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1);
    mbedtls_mpi_read_binary(&d, secret_.data(), secret_.size());
    const auto x = swapped(peer_x);
    const auto y = swapped(peer_y);
    mbedtls_mpi_read_binary(&peer.X, x.data(), x.size());
    mbedtls_mpi_read_binary(&peer.Y, y.data(), y.size());
    mbedtls_mpi_lset(&peer.Z, 1);
    std::optional<Coordinate> result;
    // A copy is needed because this method is const, and the callback context must be a non-const
    // pointer to a Random.
    Random random = random_;
    if (mbedtls_ecp_check_pubkey(&group, &peer) == 0 &&
        mbedtls_ecp_mul(&group, &shared, &d, &peer, rng, &random) == 0) {
        std::array<uint8_t, 32> be{};
        mbedtls_mpi_write_binary(&shared.X, be.data(), be.size());
        result = swapped(be);
    }
    mbedtls_ecp_point_free(&shared);
    mbedtls_ecp_point_free(&peer);
    mbedtls_mpi_free(&d);
    mbedtls_ecp_group_free(&group);
    return result;
}

}  // namespace nwp::ble
