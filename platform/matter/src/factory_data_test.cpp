// The default world's Matter factory data: an attestation chain whose device key matches its
// certificate, and onboarding data whose verifier belongs to its passcode.
#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/setup_payload/SetupPayload.h"
#include "tinycrypt/ecc.h"

namespace {

using Bytes = std::vector<uint8_t>;
using KeyStore = std::map<std::pair<int, int>, Bytes>;

// Reads two hex digits per byte, so "0a1f" gives {0x0a, 0x1f}. A trailing odd digit is dropped,
// because the loop needs i + 1 < size.
Bytes from_hex(const std::string& text) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Builds the store from the world file's key_store entries whose partition is 0 or absent, keyed
// by (type, id). A later entry with the same key replaces the earlier data.
KeyStore load_key_store() {
    std::ifstream file(OSTREL_DEFAULT_WORLD);
    nlohmann::json world = nlohmann::json::parse(file);
    KeyStore store;
    size_t used = 0;
    for (const auto& entry : world.at("keys").at("key_store")) {
        if (entry.value("partition", 0) != 0) {
            continue;
        }
        Bytes data = from_hex(entry.at("data").get<std::string>());
        // Each kept entry is charged 28 bytes on top of its data, and the total must stay below
        // 0x4000.
        used += 28 + data.size();
        store[{entry.at("type").get<int>(), entry.at("id").get<int>()}] = data;
    }
    EXPECT_LT(used, 0x4000u) << "the Main partition holds 16 KiB";
    return store;
}

// operator[] inserts an empty value for an absent key, so a missing entry shows up as a failed
// size check rather than an exception. References handed out stay valid while later lookups
// insert, since std::map never moves its nodes.
const Bytes& entry(KeyStore& store, int type, int id) {
    return store[{type, id}];
}

// Reads little-endian over at most the first four bytes: {0x34, 0x12} gives 0x1234, and a shorter
// input fills only the low bytes.
uint32_t le(const Bytes& bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes.size() && i < 4; ++i) {
        value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    }
    return value;
}

TEST(FactoryDataTest, AttestationChainHoldsTogether) {
    KeyStore store = load_key_store();
    const Bytes& key = entry(store, 13, 0);
    const Bytes& dac = entry(store, 13, 1);
    const Bytes& pai = entry(store, 13, 2);
    ASSERT_EQ(key.size(), 32u);

    mbedtls_x509_crt dac_crt;
    mbedtls_x509_crt pai_crt;
    mbedtls_x509_crt_init(&dac_crt);
    mbedtls_x509_crt_init(&pai_crt);
    ASSERT_EQ(mbedtls_x509_crt_parse_der(&dac_crt, dac.data(), dac.size()), 0);
    ASSERT_EQ(mbedtls_x509_crt_parse_der(&pai_crt, pai.data(), pai.size()), 0);
    uint32_t flags = 0;
    // The PAI is passed as the only trust anchor, so this checks that the DAC is signed by it. On
    // failure the verify flags are printed in hex.
    EXPECT_EQ(
        mbedtls_x509_crt_verify(&dac_crt, &pai_crt, nullptr, nullptr, &flags, nullptr, nullptr), 0)
        << std::hex << flags;
    EXPECT_EQ(pai_crt.ca_istrue, 1);
    EXPECT_EQ(dac_crt.ca_istrue, 0);

    // The certificate's public key is the private key's.
    uint8_t computed[64];
    ASSERT_EQ(uECC_compute_public_key(key.data(), computed, uECC_secp256r1()), TC_CRYPTO_SUCCESS);
    // Tinycrypt yields the raw 64-byte X||Y point, while the uncompressed mbedTLS form adds one
    // leading format byte. That is why this buffer has 65 bytes and the comparison starts at
    // offset 1.
    uint8_t certified[65];
    size_t length = 0;
    const mbedtls_ecp_keypair* ec = mbedtls_pk_ec(dac_crt.pk);
    ASSERT_NE(ec, nullptr);
    ASSERT_EQ(mbedtls_ecp_point_write_binary(&ec->grp, &ec->Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &length,
                                             certified, sizeof(certified)),
              0);
    ASSERT_EQ(length, 65u);
    EXPECT_EQ(Bytes(certified + 1, certified + 65), Bytes(computed, computed + 64));
    mbedtls_x509_crt_free(&dac_crt);
    mbedtls_x509_crt_free(&pai_crt);
}

TEST(FactoryDataTest, OnboardingDataIsConsistent) {
    KeyStore store = load_key_store();
    const Bytes& salt = entry(store, 14, 0);
    const Bytes& verifier = entry(store, 14, 1);
    // The fixed sizes are checked before le reads these entries, so a short value cannot silently
    // read as a smaller number.
    ASSERT_EQ(entry(store, 14, 2).size(), 4u);
    ASSERT_EQ(entry(store, 14, 3).size(), 2u);
    ASSERT_EQ(entry(store, 14, 4).size(), 4u);
    ASSERT_EQ(entry(store, 15, 0).size(), 2u);
    ASSERT_EQ(entry(store, 15, 1).size(), 2u);
    ASSERT_EQ(entry(store, 15, 8).size(), 4u);
    ASSERT_EQ(entry(store, 15, 7).back(), 0) << "strings keep their terminator";
    const uint32_t iterations = le(entry(store, 14, 2));
    const uint32_t passcode = le(entry(store, 14, 4));
    const uint16_t discriminator = static_cast<uint16_t>(le(entry(store, 14, 3)));

    // A captureless lambda converts to tinycrypt's RNG function pointer. Its static fixed-seed
    // generator keeps any random draws during verifier generation repeatable across runs, and
    // returning 1 reports success.
    uECC_set_rng([](uint8_t* dest, unsigned size) {
        static std::mt19937 generator(3);
        for (unsigned i = 0; i < size; ++i) {
            dest[i] = static_cast<uint8_t>(generator());
        }
        return 1;
    });
    chip::Crypto::Spake2pVerifier expected;
    ASSERT_EQ(expected.Generate(iterations, chip::ByteSpan(salt.data(), salt.size()), passcode),
              CHIP_NO_ERROR);
    chip::Crypto::Spake2pVerifier stored;
    ASSERT_EQ(stored.Deserialize(chip::ByteSpan(verifier.data(), verifier.size())), CHIP_NO_ERROR);
    // Regenerating the verifier from the stored iterations, salt and passcode must give exactly
    // the stored verifier.
    EXPECT_TRUE(stored.Matches(expected));

    chip::SetupPayload payload;
    payload.discriminator = discriminator;
    payload.setUpPINCode = passcode;
    payload.vendorID = static_cast<uint16_t>(le(entry(store, 15, 0)));
    payload.productID = static_cast<uint16_t>(le(entry(store, 15, 1)));
    payload.rendezvousInformation = 4;
    EXPECT_TRUE(payload.isValidQRCodePayload());
    char code[chip::kManualCodeBufferSize];
    chip::MutableCharSpan span(code);
    ASSERT_EQ(chip::GenerateManualPairingCode(payload, span), CHIP_NO_ERROR);
    // The expected code is a fixed string, so it has to change together with the world's
    // onboarding entries.
    EXPECT_EQ(std::string(span.data(), span.size()), "34970112332");
}

}  // namespace
