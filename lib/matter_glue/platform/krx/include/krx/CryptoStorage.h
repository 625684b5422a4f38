// Factory credentials of the Matter device in the key store (partition Main), and the providers
// the Matter stack reads them through.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/credentials/DeviceAttestationCredsProvider.h"
#include "matter/platform/CommissionableDataProvider.h"
#include "matter/platform/DeviceInstanceInfoProvider.h"
#include "teko_hal/crypto_key.h"

namespace chip::DeviceLayer::KRX {

// Ids of the records of type MatterAttestation, MatterSetup and MatterDeviceInfo.
enum class AttestationId : uint32_t { kDacPrivateKey = 0, kDacCert = 1, kPaiCert = 2 };
enum class SetupId : uint32_t {
    kSpake2pSalt = 0,
    kSpake2pVerifier = 1,
    kSpake2pIterationCount = 2,
    kDiscriminator = 3,
    kPasscode = 4,
};
enum class DeviceInfoId : uint32_t {
    kVendorId = 0,
    kProductId = 1,
    kVendorName = 2,
    kProductName = 3,
    kPartNumber = 4,
    kProductUrl = 5,
    kProductLabel = 6,
    kSerialNumber = 7,
    kManufacturingDate = 8,
};

CHIP_ERROR TranslateTekoHalCryptoStatus(TekoHalCryptoStatus status);
MutableByteSpan ToMutableByteSpan(void* buffer, size_t size);
// Copies the record's data into `out` (shrunk to the data); buffer too small if it does not fit.
CHIP_ERROR LoadCryptoStorageKey(TekoHalCryptoKeyType type, uint32_t id, MutableByteSpan& out);
// Signs `message` with the stored P-256 key on the NWP; `out` receives the raw 64-byte r||s.
CHIP_ERROR SignWithECDSA256Key(TekoHalCryptoKeyType type, uint32_t id, const ByteSpan& message,
                               MutableByteSpan& out);

class CommissionableDataProviderImpl final : public CommissionableDataProvider {
  public:
    CHIP_ERROR GetSetupDiscriminator(uint16_t& discriminator) override;
    CHIP_ERROR SetSetupDiscriminator(uint16_t discriminator) override;
    CHIP_ERROR GetSpake2pIterationCount(uint32_t& iterationCount) override;
    CHIP_ERROR GetSpake2pSalt(MutableByteSpan& saltBuf) override;
    CHIP_ERROR GetSpake2pVerifier(MutableByteSpan& verifierBuf, size_t& outVerifierLen) override;
    CHIP_ERROR GetSetupPasscode(uint32_t& setupPasscode) override;
    CHIP_ERROR SetSetupPasscode(uint32_t setupPasscode) override;
};

class DeviceInstanceInfoProviderImpl final : public DeviceInstanceInfoProvider {
  public:
    static constexpr size_t kHardwareVersionStrSize = 20;

    CHIP_ERROR GetVendorName(char* buffer, size_t size) override;
    CHIP_ERROR GetVendorId(uint16_t& vendorId) override;
    CHIP_ERROR GetProductName(char* buffer, size_t size) override;
    CHIP_ERROR GetProductId(uint16_t& productId) override;
    CHIP_ERROR GetPartNumber(char* buffer, size_t size) override;
    CHIP_ERROR GetProductURL(char* buffer, size_t size) override;
    CHIP_ERROR GetProductLabel(char* buffer, size_t size) override;
    CHIP_ERROR GetSerialNumber(char* buffer, size_t size) override;
    CHIP_ERROR GetManufacturingDate(uint16_t& year, uint8_t& month, uint8_t& day) override;
    CHIP_ERROR GetHardwareVersion(uint16_t& hardwareVersion) override;
    CHIP_ERROR GetHardwareVersionString(char* buffer, size_t size) override;
    CHIP_ERROR GetRotatingDeviceIdUniqueId(MutableByteSpan& uniqueIdSpan) override;

    // From the main processor's Initialization frame; keeps at most 19 characters.
    void SetHardwareVersion(uint16_t number, const char* text);

  private:
    uint16_t m_hw_version = 0;
    char m_hw_version_str[kHardwareVersionStrSize] = {};
};

CommissionableDataProvider* GetCommissionableDataProvider();
DeviceInstanceInfoProviderImpl* GetDeviceInstanceInfoProvider();

}  // namespace chip::DeviceLayer::KRX

namespace chip::Credentials::KRX {

class KRXDACProvider final : public DeviceAttestationCredentialsProvider {
  public:
    CHIP_ERROR GetCertificationDeclaration(MutableByteSpan& outBuffer) override;
    CHIP_ERROR GetFirmwareInformation(MutableByteSpan& outBuffer) override;
    CHIP_ERROR GetDeviceAttestationCert(MutableByteSpan& outBuffer) override;
    CHIP_ERROR GetProductAttestationIntermediateCert(MutableByteSpan& outBuffer) override;
    CHIP_ERROR SignWithDeviceAttestationKey(const ByteSpan& message,
                                            MutableByteSpan& outSignatureBuffer) override;

    // From the main processor's Initialization frame. The first declaration is kept: a repeated
    // frame cannot replace what the stack may be reading.
    void SetCertificationDeclaration(const uint8_t* buffer, size_t size);

  private:
    uint8_t* m_cd_buffer = nullptr;
    size_t m_cd_size = 0;
};

KRXDACProvider* GetDeviceAttestationCredentialsProvider();

}  // namespace chip::Credentials::KRX
