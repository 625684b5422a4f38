// Onboarding data of the device: discriminator, passcode and the SPAKE2+ parameters.
#pragma once

#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/support/Span.h"

namespace chip::DeviceLayer {

// A pure interface. The platform installs its implementation with SetCommissionableDataProvider,
// and the stack reads it back through GetCommissionableDataProvider.
class CommissionableDataProvider {
  public:
    virtual ~CommissionableDataProvider() = default;

    virtual CHIP_ERROR GetSetupDiscriminator(uint16_t& discriminator) = 0;
    virtual CHIP_ERROR SetSetupDiscriminator(uint16_t discriminator) = 0;
    virtual CHIP_ERROR GetSpake2pIterationCount(uint32_t& iterationCount) = 0;
    virtual CHIP_ERROR GetSpake2pSalt(MutableByteSpan& saltBuf) = 0;
    // `outVerifierLen` receives the verifier's length.
    virtual CHIP_ERROR GetSpake2pVerifier(MutableByteSpan& verifierBuf, size_t& outVerifierLen) = 0;
    virtual CHIP_ERROR GetSetupPasscode(uint32_t& setupPasscode) = 0;
    virtual CHIP_ERROR SetSetupPasscode(uint32_t setupPasscode) = 0;
};

// Returns the provider last given to SetCommissionableDataProvider. It has no default
// implementation of its own.
CommissionableDataProvider* GetCommissionableDataProvider();
void SetCommissionableDataProvider(CommissionableDataProvider* provider);

}  // namespace chip::DeviceLayer
