// The credentials providers over the simulated key store, and attestation signing on the NWP.
#include "krx/CryptoStorage.h"

#include <gtest/gtest.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/sha256.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "flash_world.h"
#include "glue_test_support.h"

namespace {

using chip::ByteSpan;
using chip::MutableByteSpan;
using chip::Credentials::KRX::GetDeviceAttestationCredentialsProvider;
using chip::DeviceLayer::KRX::GetCommissionableDataProvider;
using chip::DeviceLayer::KRX::GetDeviceInstanceInfoProvider;

// Record types in the simulated key store that the attestation key, setup data and device-info
// reads come from in these tests.
constexpr uint32_t kAttestation = 13;
constexpr uint32_t kSetup = 14;
constexpr uint32_t kDeviceInfo = 15;

// Gives lowercase hex with two digits per byte, high nibble first, so {0x0F, 0xA0} becomes "0fa0".
// This is the form the key store's data field takes here.
std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// A P-256 private key and its uncompressed public key.
struct KeyPair {
    std::vector<uint8_t> priv;
    std::vector<uint8_t> pub;
};

// Builds the same key on every run. The private scalar is the bytes 0x20, 0x21 … 0x3F. The public
// key is d·G in 65-byte uncompressed form: one prefix byte, then X and Y of 32 bytes each. A
// failing signature check can therefore be replayed exactly.
KeyPair make_key() {
    mbedtls_ecp_group group;
    mbedtls_ecp_group_init(&group);
    mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1);
    KeyPair pair;
    pair.priv.assign(32, 0);
    for (int i = 0; i < 32; ++i) {
        pair.priv[i] = static_cast<uint8_t>(0x20 + i);
    }
    mbedtls_mpi d;
    mbedtls_ecp_point q;
    mbedtls_mpi_init(&d);
    mbedtls_ecp_point_init(&q);
    mbedtls_mpi_read_binary(&d, pair.priv.data(), 32);
    mbedtls_ecp_mul(&group, &q, &d, &group.G, nullptr, nullptr);
    pair.pub.assign(65, 0);
    size_t length = 0;
    mbedtls_ecp_point_write_binary(&group, &q, MBEDTLS_ECP_PF_UNCOMPRESSED, &length,
                                   pair.pub.data(), pair.pub.size());
    mbedtls_mpi_free(&d);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_group_free(&group);
    return pair;
}

// Seeds the key store, then runs `body` in the firmware.
teko::testing::FirmwareRun with_keys(const nlohmann::json& keys,
                                     const std::function<void()>& body) {
    // Starts from empty storage and loads the key store before the firmware runs, so the providers
    // see only the records in `keys`. A world that fails to apply is reported with its error text,
    // but the run still goes ahead.
    nwp::storage_start("");
    std::string error;
    EXPECT_TRUE(nwp::storage_apply_world({{"key_store", keys}}, &error)) << error;
    return krx_test::run_with_records(body, true);
}

// Builds one key-store record in partition 0. For example, key(kSetup, 3, {0x00, 0x0F}) gives data
// "000f".
nlohmann::json key(uint32_t type, uint32_t id, const std::vector<uint8_t>& data) {
    return {{"partition", 0}, {"type", type}, {"id", id}, {"data", hex(data)}};
}

// Checks how values are copied little-endian into fixed-size outputs. A record longer than the
// output is refused, a shorter one overwrites only its leading bytes, and an absent record reports
// not found.
TEST(MatterCredentials, FixedSizeValuesAndMissingRecords) {
    auto keys = nlohmann::json::array({
        key(kDeviceInfo, 0, {0x34, 0x12, 0x00}),  // vendor id stored with 3 bytes
        key(kDeviceInfo, 1, {0x78}),              // product id shorter than its variable
        key(kDeviceInfo, 7, {'S', 'N', '1', 0}),
        key(kDeviceInfo, 8, {0xE8, 0x07, 5, 17}),
        key(kSetup, 3, {0x00, 0x0F}),
    });
    auto run = with_keys(keys, [] {
        auto* info = GetDeviceInstanceInfoProvider();
        uint16_t vendor = 0;
        // Three stored bytes against a two-byte vendor id are too long, so the read is refused
        // rather than truncated.
        EXPECT_EQ(info->GetVendorId(vendor), CHIP_ERROR_BUFFER_TOO_SMALL);
        uint16_t product = 0xAB00;
        EXPECT_EQ(info->GetProductId(product), CHIP_NO_ERROR);
        // The one byte 0x78 lands in the low byte of 0xAB00, giving 0xAB78.
        EXPECT_EQ(product, 0xAB78);  // the rest of the variable is left as it was
        char serial[8] = {};
        EXPECT_EQ(info->GetSerialNumber(serial, sizeof(serial)), CHIP_NO_ERROR);
        EXPECT_STREQ(serial, "SN1");
        // The stored serial takes four bytes with its NUL, so a three-byte buffer is too small.
        EXPECT_EQ(info->GetSerialNumber(serial, 3), CHIP_ERROR_BUFFER_TOO_SMALL);
        uint16_t year = 0;
        uint8_t month = 0;
        uint8_t day = 0;
        // The bytes E8 07 05 11 decode as year 0x07E8 = 2024 (little-endian), then month 5 and day
        // 17.
        EXPECT_EQ(info->GetManufacturingDate(year, month, day), CHIP_NO_ERROR);
        EXPECT_EQ(year, 2024);
        EXPECT_EQ(month, 5);
        EXPECT_EQ(day, 17);
        char name[8] = {};
        EXPECT_EQ(info->GetVendorName(name, sizeof(name)),
                  CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        uint16_t discriminator = 0;
        EXPECT_EQ(GetCommissionableDataProvider()->GetSetupDiscriminator(discriminator),
                  CHIP_NO_ERROR);
        // The bytes 00 0F read little-endian give 0x0F00.
        EXPECT_EQ(discriminator, 0x0F00);
        uint32_t passcode = 0;
        EXPECT_EQ(GetCommissionableDataProvider()->GetSetupPasscode(passcode),
                  CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        EXPECT_EQ(GetCommissionableDataProvider()->SetSetupPasscode(1), CHIP_ERROR_NOT_IMPLEMENTED);
    });
    EXPECT_EQ(run.halt_message, "") << run.log;
}

// Hardware version and certification declaration come from runtime setters, not the key store, so
// every read fails until they are set.
TEST(MatterCredentials, InitializationDataBeforeAndAfter) {
    auto run = with_keys(nlohmann::json::array(), [] {
        auto* info = GetDeviceInstanceInfoProvider();
        auto* dac = GetDeviceAttestationCredentialsProvider();
        uint16_t version = 0;
        char text[32] = {};
        uint8_t cd[16] = {};
        MutableByteSpan cd_span(cd);
        EXPECT_EQ(info->GetHardwareVersion(version), CHIP_ERROR_INCORRECT_STATE);
        EXPECT_EQ(info->GetHardwareVersionString(text, sizeof(text)), CHIP_ERROR_INCORRECT_STATE);
        EXPECT_EQ(dac->GetCertificationDeclaration(cd_span), CHIP_ERROR_CERT_NOT_FOUND);

        info->SetHardwareVersion(3, "revision C of the board");
        EXPECT_EQ(info->GetHardwareVersion(version), CHIP_NO_ERROR);
        EXPECT_EQ(version, 3);
        EXPECT_EQ(info->GetHardwareVersionString(text, sizeof(text)), CHIP_NO_ERROR);
        // The stored text keeps 19 characters even though the 32-byte buffer could hold the whole
        // string.
        EXPECT_STREQ(text, "revision C of the b");  // 19 characters kept
        // Here a smaller buffer truncates instead of failing: five bytes hold four characters plus
        // the NUL.
        EXPECT_EQ(info->GetHardwareVersionString(text, 5), CHIP_NO_ERROR);
        EXPECT_STREQ(text, "revi");

        const uint8_t first[4] = {1, 2, 3, 4};
        const uint8_t second[2] = {9, 9};
        dac->SetCertificationDeclaration(first, sizeof(first));
        dac->SetCertificationDeclaration(second, sizeof(second));  // kept: the first one
        EXPECT_EQ(dac->GetCertificationDeclaration(cd_span), CHIP_NO_ERROR);
        ASSERT_EQ(cd_span.size(), 4u);
        EXPECT_EQ(cd_span[3], 4);
        MutableByteSpan small(cd, 3);
        // The declaration is not truncated: a three-byte span for a four-byte declaration is
        // refused.
        EXPECT_EQ(dac->GetCertificationDeclaration(small), CHIP_ERROR_BUFFER_TOO_SMALL);
    });
    EXPECT_EQ(run.halt_message, "") << run.log;
}

// The raw signature verifies against the key's public half.
bool verifies(const KeyPair& pair, const std::vector<uint8_t>& message, const uint8_t* raw) {
    // The first 32 bytes are r and the last 32 are s, both big-endian. They are checked against
    // the SHA-256 of the message and the public point from make_key.
    uint8_t hash[32];
    mbedtls_sha256_ret(message.data(), message.size(), hash, 0);
    mbedtls_ecp_group group;
    mbedtls_ecp_point q;
    mbedtls_mpi r;
    mbedtls_mpi s;
    mbedtls_ecp_group_init(&group);
    mbedtls_ecp_point_init(&q);
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1);
    mbedtls_ecp_point_read_binary(&group, &q, pair.pub.data(), pair.pub.size());
    mbedtls_mpi_read_binary(&r, raw, 32);
    mbedtls_mpi_read_binary(&s, raw + 32, 32);
    const bool ok = mbedtls_ecdsa_verify(&group, hash, sizeof(hash), &q, &r, &s) == 0;
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_group_free(&group);
    return ok;
}

// Eight messages of 20 to 27 bytes, each filled with its round number, must all yield exactly 64
// bytes that verify. The log must also show that the key was used unwrapped.
TEST(MatterCredentials, AttestationSignatureIsRaw) {
    const KeyPair pair = make_key();
    auto run = with_keys(nlohmann::json::array({key(kAttestation, 0, pair.priv)}), [&pair] {
        for (int round = 0; round < 8; ++round) {
            std::vector<uint8_t> message(20 + round, static_cast<uint8_t>(round));
            uint8_t signature[64] = {};
            MutableByteSpan out(signature);
            ASSERT_EQ(GetDeviceAttestationCredentialsProvider()->SignWithDeviceAttestationKey(
                          ByteSpan(message.data(), message.size()), out),
                      CHIP_NO_ERROR);
            EXPECT_EQ(out.size(), 64u);
            EXPECT_TRUE(verifies(pair, message, signature)) << round;
        }
    });
    EXPECT_EQ(run.halt_message, "") << run.log;
    EXPECT_NE(run.log.find("WARNING: Using unwrapped private key"), std::string::npos);
}

// A 31-byte attestation key is one byte short of a P-256 scalar. Signing must fail with the exact
// error integer below and log the length complaint.
TEST(MatterCredentials, ShortAttestationKeyIsRefused) {
    auto run =
        with_keys(nlohmann::json::array({key(kAttestation, 0, std::vector<uint8_t>(31, 7))}), [] {
            uint8_t signature[64] = {};
            MutableByteSpan out(signature);
            const uint8_t message[4] = {1, 2, 3, 4};
            EXPECT_EQ(GetDeviceAttestationCredentialsProvider()
                          ->SignWithDeviceAttestationKey(ByteSpan(message), out)
                          .AsInteger(),
                      0x0Fu);
        });
    EXPECT_EQ(run.halt_message, "") << run.log;
    EXPECT_NE(run.log.find("Wrong ECDSA-256 private key length"), std::string::npos);
}

}  // namespace
