/*
 * Serves Matter's commissionable data, device instance information, attestation credentials and
 * random bytes from the teko HAL's crypto key storage. Each stored item is a key record, found by
 * key type and numeric id in the main partition. LoadCryptoStorageKey reads a record, copies its
 * bytes into the caller's span and frees the record. Signing reads the private-key record, retypes
 * it as a P-256 key, signs with ECDSA over SHA-256 and converts the DER signature to raw form.
 * Every HAL status becomes a CHIP error through a single translation switch.
 */
#include "krx/CryptoStorage.h"

#include <cstdlib>
#include <cstring>

#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/support/CodeUtils.h"
#include "matter/support/logging/CHIPLogging.h"
#include "teko_hal/crypto.h"
#include "teko_hal/key_storage.h"
#include "teko_hal/random.h"

namespace chip::DeviceLayer::KRX {
namespace {

// A P-256 private scalar is 32 bytes; a record of any other length is refused before signing.
constexpr size_t kEcdsa256PrivateKeyLength = 32;

TekoHalCryptoStatus read_key(TekoHalCryptoKeyType type, uint32_t id, TekoHalCryptoKey** key) {
    // Every read goes to the main partition; on success the caller owns *key and must free it.
    return teko_hal_crypto_storage_read(key, TekoHalCryptoPartitionMain, type, id);
}

template <typename T>
CHIP_ERROR load_fixed(TekoHalCryptoKeyType type, uint32_t id, T& value) {
    MutableByteSpan span(reinterpret_cast<uint8_t*>(&value), sizeof(T));
    return LoadCryptoStorageKey(type, id, span);
}

CHIP_ERROR load_string(DeviceInfoId id, char* buffer, size_t size) {
    // Strings are copied as the stored bytes, and the caller's buffer size limits the copy.
    MutableByteSpan span = ToMutableByteSpan(buffer, size);
    return LoadCryptoStorageKey(TekoHalCryptoKeyTypeMatterDeviceInfo, static_cast<uint32_t>(id),
                                span);
}

}  // namespace

CHIP_ERROR TranslateTekoHalCryptoStatus(TekoHalCryptoStatus status) {
    // Fail and Unavailable both map to a storage failure, so callers cannot tell them apart.
    switch (status) {
        case TekoHalCryptoStatusOk:
            return CHIP_NO_ERROR;
        case TekoHalCryptoStatusFail:
        case TekoHalCryptoStatusUnavailable:
            return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
        case TekoHalCryptoStatusFailWrite:
            return CHIP_ERROR_WRITE_FAILED;
        case TekoHalCryptoStatusStorageFull:
            return CHIP_ERROR_NO_MEMORY;
        case TekoHalCryptoStatusDuplicate:
            return CHIP_ERROR_DUPLICATE_KEY_ID;
        case TekoHalCryptoStatusNotFound:
            return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        case TekoHalCryptoStatusErrorCrc:
            return CHIP_ERROR_INTEGRITY_CHECK_FAILED;
        case TekoHalCryptoStatusInvalidParameter:
            return CHIP_ERROR_INVALID_ARGUMENT;
        // Any status not listed above maps to CHIP_ERROR_INTERNAL.
        default:
            return CHIP_ERROR_INTERNAL;
    }
}

MutableByteSpan ToMutableByteSpan(void* buffer, size_t size) {
    return MutableByteSpan(static_cast<uint8_t*>(buffer), size);
}

CHIP_ERROR LoadCryptoStorageKey(TekoHalCryptoKeyType type, uint32_t id, MutableByteSpan& out) {
    TekoHalCryptoKey* key = nullptr;
    // If the read fails, nothing was allocated and the translated error returns at once.
    ReturnErrorOnFailure(TranslateTekoHalCryptoStatus(read_key(type, id, &key)));
    // On success, out shrinks to the record length; a record larger than out gives a
    // buffer-too-small error instead.
    const CHIP_ERROR err = CopySpanToMutableSpan(ByteSpan(key->data, key->length), out);
    // The record is freed whether or not the copy succeeded.
    teko_hal_crypto_key_free(key);
    return err;
}

CHIP_ERROR SignWithECDSA256Key(TekoHalCryptoKeyType type, uint32_t id, const ByteSpan& message,
                               MutableByteSpan& out) {
    TekoHalCryptoKey* key = nullptr;
    ReturnErrorOnFailure(TranslateTekoHalCryptoStatus(read_key(type, id, &key)));
    CHIP_ERROR err = CHIP_NO_ERROR;
    TekoHalCryptoEcdsaSign* sign = nullptr;
    uint8_t der[Crypto::kMax_ECDSA_Signature_Length_Der] = {};
    size_t der_length = 0;
    TekoHalCryptoStatus status = TekoHalCryptoStatusOk;
    // Checked before the type is rewritten, so a wrong-size record is never treated as a P-256
    // key.
    if (key->length != kEcdsa256PrivateKeyLength) {
        ChipLogError(Crypto, "Wrong ECDSA-256 private key length");
        err = CHIP_ERROR_INVALID_KEY_LENGTH;
        goto exit;
    }
    // The record's own type names what it is for; the engine signs only with P-256 keys.
    key->type = TekoHalCryptoKeyTypeEcdsaPriv256;
    // An unwrapped key still signs; only a log line marks it.
    if (!teko_hal_crypto_key_is_wrapped(key)) {
        ChipLogDetail(Crypto, "WARNING: Using unwrapped private key");
    }
    status = teko_hal_crypto_ecdsa_sign_init(&sign, TekoHalCryptoEcdsaModeSha256, key);
    if (status != TekoHalCryptoStatusOk) {
        err = TranslateTekoHalCryptoStatus(status);
        goto exit;
    }
    // The HAL takes a 16-bit length, so longer messages are refused; the signer is released here
    // because the exit path frees only the key.
    if (message.size() > UINT16_MAX) {
        teko_hal_crypto_ecdsa_sign_deinit(sign);
        err = CHIP_ERROR_INVALID_ARGUMENT;
        goto exit;
    }
    // der_length goes in as the buffer capacity and comes back as the length of the DER signature.
    der_length = sizeof(der);
    status = teko_hal_crypto_ecdsa_sign(sign, message.data(), static_cast<uint16_t>(message.size()),
                                        der, &der_length);
    // The signer is released right after signing, whether or not signing succeeded.
    teko_hal_crypto_ecdsa_sign_deinit(sign);
    if (status != TekoHalCryptoStatusOk) {
        ChipLogError(Crypto, "Failed to sign message with device private key");
        err = TranslateTekoHalCryptoStatus(status);
        goto exit;
    }
    // Turns the DER signature into raw r and s, 32 bytes each and 64 in total, written into out.
    err = Crypto::EcdsaAsn1SignatureToRaw(Crypto::kP256_FE_Length, ByteSpan(der, der_length), out);
// Every path after a successful read reaches this label, so the key record is freed exactly once.
exit:
    teko_hal_crypto_key_free(key);
    return err;
}

// ---- commissionable data ----

CHIP_ERROR CommissionableDataProviderImpl::GetSetupDiscriminator(uint16_t& discriminator) {
    // The discriminator is stored as two raw bytes read straight into a uint16_t.
    return load_fixed(TekoHalCryptoKeyTypeMatterSetup,
                      static_cast<uint32_t>(SetupId::kDiscriminator), discriminator);
}

CHIP_ERROR CommissionableDataProviderImpl::SetSetupDiscriminator(uint16_t /*discriminator*/) {
    // Setup values come only from storage; setting them is refused.
    return CHIP_ERROR_NOT_IMPLEMENTED;
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pIterationCount(uint32_t& iterationCount) {
    return load_fixed(TekoHalCryptoKeyTypeMatterSetup,
                      static_cast<uint32_t>(SetupId::kSpake2pIterationCount), iterationCount);
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pSalt(MutableByteSpan& saltBuf) {
    return LoadCryptoStorageKey(TekoHalCryptoKeyTypeMatterSetup,
                                static_cast<uint32_t>(SetupId::kSpake2pSalt), saltBuf);
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pVerifier(MutableByteSpan& verifierBuf,
                                                              size_t& outVerifierLen) {
    ReturnErrorOnFailure(LoadCryptoStorageKey(TekoHalCryptoKeyTypeMatterSetup,
                                              static_cast<uint32_t>(SetupId::kSpake2pVerifier),
                                              verifierBuf));
    // The load has already shrunk verifierBuf to the stored length, so its size is the verifier
    // length.
    outVerifierLen = verifierBuf.size();
    return CHIP_NO_ERROR;
}

CHIP_ERROR CommissionableDataProviderImpl::GetSetupPasscode(uint32_t& setupPasscode) {
    return load_fixed(TekoHalCryptoKeyTypeMatterSetup, static_cast<uint32_t>(SetupId::kPasscode),
                      setupPasscode);
}

CHIP_ERROR CommissionableDataProviderImpl::SetSetupPasscode(uint32_t /*setupPasscode*/) {
    return CHIP_ERROR_NOT_IMPLEMENTED;
}

CommissionableDataProvider* GetCommissionableDataProvider() {
    // One instance for the program's lifetime, returned by pointer.
    static CommissionableDataProviderImpl instance;
    return &instance;
}

// ---- device instance information ----

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetVendorName(char* buffer, size_t size) {
    return load_string(DeviceInfoId::kVendorName, buffer, size);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetVendorId(uint16_t& vendorId) {
    return load_fixed(TekoHalCryptoKeyTypeMatterDeviceInfo,
                      static_cast<uint32_t>(DeviceInfoId::kVendorId), vendorId);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductName(char* buffer, size_t size) {
    return load_string(DeviceInfoId::kProductName, buffer, size);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductId(uint16_t& productId) {
    return load_fixed(TekoHalCryptoKeyTypeMatterDeviceInfo,
                      static_cast<uint32_t>(DeviceInfoId::kProductId), productId);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetPartNumber(char* buffer, size_t size) {
    return load_string(DeviceInfoId::kPartNumber, buffer, size);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductURL(char* buffer, size_t size) {
    return load_string(DeviceInfoId::kProductUrl, buffer, size);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductLabel(char* buffer, size_t size) {
    return load_string(DeviceInfoId::kProductLabel, buffer, size);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetSerialNumber(char* buffer, size_t size) {
    return load_string(DeviceInfoId::kSerialNumber, buffer, size);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetManufacturingDate(uint16_t& year, uint8_t& month,
                                                                uint8_t& day) {
    // Four bytes: the year with its low byte first, then month, then day; bytes 0x34, 0x12 give
    // year 0x1234. A shorter record leaves the remaining bytes zero.
    uint8_t date[4] = {};
    MutableByteSpan span(date, sizeof(date));
    ReturnErrorOnFailure(
        LoadCryptoStorageKey(TekoHalCryptoKeyTypeMatterDeviceInfo,
                             static_cast<uint32_t>(DeviceInfoId::kManufacturingDate), span));
    year = static_cast<uint16_t>(date[0] | (date[1] << 8));
    month = date[2];
    day = date[3];
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetHardwareVersion(uint16_t& hardwareVersion) {
    // The hardware version counts as unset until SetHardwareVersion stores non-empty text; the
    // number alone does not make it available.
    VerifyOrReturnError(m_hw_version_str[0] != '\0', CHIP_ERROR_INCORRECT_STATE);
    hardwareVersion = m_hw_version;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetHardwareVersionString(char* buffer, size_t size) {
    VerifyOrReturnError(m_hw_version_str[0] != '\0', CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(buffer != nullptr && size > 0, CHIP_ERROR_BUFFER_TOO_SMALL);
    // Copies at most size-1 characters and always adds a NUL, so a small buffer gets a cut-off
    // string rather than an error.
    const size_t length = strnlen(m_hw_version_str, size - 1);
    std::memcpy(buffer, m_hw_version_str, length);
    buffer[length] = '\0';
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetRotatingDeviceIdUniqueId(
    MutableByteSpan& uniqueIdSpan) {
    // Reports an empty unique id with success.
    uniqueIdSpan.reduce_size(0);
    return CHIP_NO_ERROR;
}

void DeviceInstanceInfoProviderImpl::SetHardwareVersion(uint16_t number, const char* text) {
    m_hw_version = number;
    // Clears the text first and copies at most one less than the field size, so it always ends in
    // a NUL; a null text leaves it empty, and the getters then return CHIP_ERROR_INCORRECT_STATE.
    std::memset(m_hw_version_str, 0, sizeof(m_hw_version_str));
    if (text != nullptr) {
        std::strncpy(m_hw_version_str, text, sizeof(m_hw_version_str) - 1);
    }
}

DeviceInstanceInfoProviderImpl* GetDeviceInstanceInfoProvider() {
    // The boot reset rebuilds this static in place through the returned pointer.
    static DeviceInstanceInfoProviderImpl instance;
    return &instance;
}

}  // namespace chip::DeviceLayer::KRX

namespace chip::Credentials::KRX {

using DeviceLayer::KRX::AttestationId;
using DeviceLayer::KRX::LoadCryptoStorageKey;

CHIP_ERROR KRXDACProvider::GetCertificationDeclaration(MutableByteSpan& outBuffer) {
    // Unset until SetCertificationDeclaration stores a copy.
    VerifyOrReturnError(m_cd_buffer != nullptr, CHIP_ERROR_CERT_NOT_FOUND);
    return CopySpanToMutableSpan(ByteSpan(m_cd_buffer, m_cd_size), outBuffer);
}

CHIP_ERROR KRXDACProvider::GetFirmwareInformation(MutableByteSpan& outBuffer) {
    // No firmware information is kept, so an empty span is returned with success.
    outBuffer.reduce_size(0);
    return CHIP_NO_ERROR;
}

CHIP_ERROR KRXDACProvider::GetDeviceAttestationCert(MutableByteSpan& outBuffer) {
    return LoadCryptoStorageKey(TekoHalCryptoKeyTypeMatterAttestation,
                                static_cast<uint32_t>(AttestationId::kDacCert), outBuffer);
}

CHIP_ERROR KRXDACProvider::GetProductAttestationIntermediateCert(MutableByteSpan& outBuffer) {
    return LoadCryptoStorageKey(TekoHalCryptoKeyTypeMatterAttestation,
                                static_cast<uint32_t>(AttestationId::kPaiCert), outBuffer);
}

CHIP_ERROR KRXDACProvider::SignWithDeviceAttestationKey(const ByteSpan& message,
                                                        MutableByteSpan& outSignatureBuffer) {
    // Signs with the DAC private key through the shared P-256 path, giving a raw 64-byte
    // signature.
    return DeviceLayer::KRX::SignWithECDSA256Key(
        TekoHalCryptoKeyTypeMatterAttestation, static_cast<uint32_t>(AttestationId::kDacPrivateKey),
        message, outSignatureBuffer);
}

void KRXDACProvider::SetCertificationDeclaration(const uint8_t* buffer, size_t size) {
    // The first declaration stored wins; later calls only log and change nothing.
    if (m_cd_buffer != nullptr) {
        ChipLogError(Crypto, "Certification Declaration already set; the new one is ignored");
        return;
    }
    // A null or empty declaration is ignored without a log line, and a later call can still set
    // one.
    if (buffer == nullptr || size == 0) {
        return;
    }
    // The provider keeps its own heap copy, so the caller's buffer is not needed after the call.
    m_cd_buffer = static_cast<uint8_t*>(malloc(size));
    std::memcpy(m_cd_buffer, buffer, size);
    m_cd_size = size;
}

KRXDACProvider* GetDeviceAttestationCredentialsProvider() {
    static KRXDACProvider instance;
    return &instance;
}

}  // namespace chip::Credentials::KRX

namespace chip::Crypto {

CHIP_ERROR DRBG_get_bytes(uint8_t* out_buffer, size_t out_length) {
    // A null buffer or a zero length is rejected before the random source is used.
    VerifyOrReturnError(out_buffer != nullptr && out_length > 0, CHIP_ERROR_INVALID_ARGUMENT);
    teko_hal_random_fill_buf(out_buffer, out_length);
    return CHIP_NO_ERROR;
}

}  // namespace chip::Crypto
