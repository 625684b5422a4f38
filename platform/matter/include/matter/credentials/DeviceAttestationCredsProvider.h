// Factory attestation credentials: the Certification Declaration, the device attestation
// certificate and its intermediate, and signing with the device attestation key.
#pragma once

#include "matter/core/CHIPError.h"
#include "matter/support/Span.h"

namespace chip::Credentials {

class DeviceAttestationCredentialsProvider {
  public:
    virtual ~DeviceAttestationCredentialsProvider() = default;

    virtual CHIP_ERROR GetCertificationDeclaration(MutableByteSpan& outBuffer) = 0;
    virtual CHIP_ERROR GetFirmwareInformation(MutableByteSpan& outBuffer) = 0;
    virtual CHIP_ERROR GetDeviceAttestationCert(MutableByteSpan& outBuffer) = 0;
    virtual CHIP_ERROR GetProductAttestationIntermediateCert(MutableByteSpan& outBuffer) = 0;
    // Raw 64-byte r||s ECDSA-P256-SHA256 signature of `message`.
    virtual CHIP_ERROR SignWithDeviceAttestationKey(const ByteSpan& message,
                                                    MutableByteSpan& outSignatureBuffer) = 0;
};

DeviceAttestationCredentialsProvider* GetDeviceAttestationCredentialsProvider();
void SetDeviceAttestationCredentialsProvider(DeviceAttestationCredentialsProvider* provider);

}  // namespace chip::Credentials
